// Peer status: how many sessions are operating, and a wait for outbound ones
// that wakes when a session becomes, or stops being, operating.
//
// A session counts while it is Operating and its connection is not lost.
// Every change of either calls CSession::Recount_Operating, which compares
// the session's counted flag with its present condition under mPeers_Mutex, so
// the counts always equal the number of flagged sessions whatever order the
// threads changing them come in. mPeers_Mutex is a leaf: the reactor, the
// connect tasks and broadcasting callers take it for a few instructions
// while they may hold a send mutex, and a waiter holds it only while it
// reads the counts.
#include "communicator/communicator.h"
#include "communicator/session.h"

void CCommunicator::CSession::Recount_Operating() {
    const bool operating = Is_Operating();
    {
        CLock lock(mCommunicator.mPeers_Mutex);
        if (mCounted_Operating == operating) return;
        mCounted_Operating = operating;
        mCommunicator.Count_Operating(mOutbound, operating);
    }
    mCommunicator.mPeers_Condition.notify_all();
}

void CCommunicator::Count_Operating(bool outbound, bool operating) {
    std::uint64_t& count = outbound ? mOperating_Outbound : mOperating_Inbound;
    count = operating ? count + 1 : count - 1;
}

void CCommunicator::End_Peer_Waits() {
    {
        CLock lock(mPeers_Mutex);
        ++mTerminations;
    }
    mPeers_Condition.notify_all();
}

void CCommunicator::Get_Peer_Count(std::uint64_t& outbound, std::uint64_t& inbound) const {
    CLock lock(mPeers_Mutex);
    outbound = mOperating_Outbound;
    inbound = mOperating_Inbound;
}

CCommunicator::NPeer_Wait CCommunicator::Wait_For_Peers(std::uint64_t outbound,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CUnique_Lock lock(mPeers_Mutex);
    const std::uint64_t terminations = mTerminations;
    // The predicate runs with the lock held, which the analysis cannot see
    // through the standard wait.
    mPeers_Condition.wait_until(lock.Native(), deadline, [&]() REQUIRES(mPeers_Mutex) {
        return mOperating_Outbound >= outbound || mTerminations != terminations;
    });
    if (mTerminations != terminations) return NPeer_Wait::Terminated;
    return mOperating_Outbound >= outbound ? NPeer_Wait::Reached : NPeer_Wait::Timed_Out;
}
