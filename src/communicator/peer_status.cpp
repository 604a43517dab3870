// Peer status: how many peers are operating, and a wait for outbound ones
// that wakes when a session becomes, or stops being, operating.
//
// A session counts while it is Operating and its connection is not lost, and
// a peer counts once, by its GUID, however many of its sessions do (a peer
// that reconnects while its dead connection lingers, a node listed under two
// addresses). Every change of either calls CSession::Recount_Operating,
// which compares the session's counted flag with its present condition
// under mPeers_Mutex, so the counts always match the flagged sessions
// whatever order the threads changing them come in. The losses of inbound
// sessions are noted here too, for finalisation's reconnect window. mPeers_Mutex is a leaf: the
// reactor, the connect tasks and broadcasting callers take it for a few instructions while they may
// hold a send mutex, and a waiter holds it only while it reads the counts.
#include "communicator/communicator.h"
#include "communicator/session.h"

void CCommunicator::CSession::Recount_Operating() {
    const bool operating = Is_Operating();
    {
        CLock lock(mCommunicator.mPeers_Mutex);
        if (mCounted_Operating == operating) return;
        mCounted_Operating = operating;
        // A session starts to operate on the reactor thread, which owns
        // mRemote_GUID; other threads only ever end it, under the GUID kept.
        if (operating) {
            gReactor_Role.Assert_Held();
            mCounted_GUID = mRemote_GUID;
        }
        mCommunicator.Count_Operating(mOutbound, mCounted_GUID, operating);
        if (!operating && !mOutbound && mLost && mState != NSession_State::Terminated)
            mCommunicator.Note_Inbound_Loss(mCounted_GUID);
    }
    mCommunicator.mPeers_Condition.notify_all();
}

void CCommunicator::Count_Operating(bool outbound, const GUID& guid, bool operating) {
    auto& peers = outbound ? mOperating_Outbound : mOperating_Inbound;
    if (operating) {
        ++peers[guid];
    } else if (auto it = peers.find(guid); it != peers.end() && --it->second == 0) {
        peers.erase(it);
    }
}

void CCommunicator::Note_Inbound_Loss(const GUID& guid) {
    // Only each peer's last loss matters, and only for a few seconds: older
    // entries go as new ones come.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = mInbound_Losses.begin(); it != mInbound_Losses.end();) {
        it = now - it->second > std::chrono::minutes(1) ? mInbound_Losses.erase(it) : std::next(it);
    }
    mInbound_Losses[guid] = now;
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
    outbound = mOperating_Outbound.size();
    inbound = mOperating_Inbound.size();
}

CCommunicator::NPeer_Wait CCommunicator::Wait_For_Peers(std::uint64_t outbound,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CUnique_Lock lock(mPeers_Mutex);
    const std::uint64_t terminations = mTerminations;
    // The predicate runs with the lock held, which the analysis cannot see
    // through the standard wait.
    mPeers_Condition.wait_until(lock.Native(), deadline, [&]() REQUIRES(mPeers_Mutex) {
        return mOperating_Outbound.size() >= outbound || mTerminations != terminations;
    });
    if (mTerminations != terminations) return NPeer_Wait::Terminated;
    return mOperating_Outbound.size() >= outbound ? NPeer_Wait::Reached : NPeer_Wait::Timed_Out;
}
