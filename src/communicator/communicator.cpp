// CCommunicator: construction, payload exchange with the peers and the
// local queues, and finalisation.
#include "communicator/communicator.h"

#include <algorithm>

#include "communicator/session.h"
#include "config/config.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"

namespace {
constexpr std::size_t Max_Queue_Length = 10;
// How long finalisation lets its finalise units leave the outgoing buffers
// before it waits for the peers: a peer that takes nothing costs this long
// at most, however many there are.
constexpr std::chrono::milliseconds Finalize_Send_Limit{5000};
// A peer whose connection dropped while this node finalises is waited for
// this long after the drop: it may reconnect with its last units.
constexpr std::chrono::seconds Reconnect_Window{5};
// Twice the largest unit: every pass over a stream of the largest units
// holds at least one of them whole, wherever the pass begins, while a pass
// over a flood of small units stays short enough for the other sessions.
constexpr std::size_t Read_Ahead_Size = 2 * Receive_Buffer_Size;
}  // namespace

CCommunicator::CCommunicator()
    : mIntermediate_Candidates(Max_Queue_Length),
      mBest_Solutions(Max_Queue_Length),
      mRead_Ahead(Read_Ahead_Size) {}

CCommunicator::~CCommunicator() {
    // An optimiser may exit without quorvel_deinit: stop the reactor and the
    // connect tasks here, or the thread objects would end the process in
    // std::terminate and the tasks would outlive the sessions they use.
    Stop_Reactor();
    gReactor_Role.Assert_Held();
    Read_Tables_As_Reactor();
    for (auto& [id, session] : mOutbound_Sessions) session.Shutdown_Quietly();
    for (auto& [id, session] : mInbound_Sessions) session.Shutdown_Quietly();
    Close_Node_Sockets();
}

void CCommunicator::Broadcast_Candidate(std::span<const double> values, std::uint64_t generation,
                                        const GUID& source) {
    Broadcast(NOpcode::Intermediate_Candidate, values, generation, source,
              mIntermediate_Candidates);
}

void CCommunicator::Broadcast_Best_Solution(std::span<const double> values,
                                            std::uint64_t generation, const GUID& source) {
    Broadcast(NOpcode::Best_Solution, values, generation, source, mBest_Solutions);
}

void CCommunicator::Broadcast(NOpcode opcode, std::span<const double> values,
                              std::uint64_t generation, const GUID& source,
                              CCandidate_Queue& loopback) {
    // Encoded once for all operating outbound peers; the values go out
    // straight from the caller's array.
    pdu::TEncoded_Unit encoded;
    pdu::Encode_Values_Unit(generation, values, source, opcode, encoded);
    Send_To_Operating_Outbound(encoded, true);
    // Looped back exactly as a payload received from a peer would be pushed.
    if (gConfig.Is_Loopback_Candidates()) {
        loopback.Push(std::vector<double>(values.begin(), values.end()), generation, source);
    }
}

void CCommunicator::Add_Intermediate_Candidate(const std::vector<double>& values,
                                               std::uint64_t generation, const GUID& source) {
    mIntermediate_Candidates.Push(values, generation, source);
}

void CCommunicator::Add_Best_Solution(const std::vector<double>& values, std::uint64_t generation,
                                      const GUID& source) {
    mBest_Solutions.Push(values, generation, source);
}

void CCommunicator::Add_Intermediate_Candidate(std::vector<double>&& values,
                                               std::uint64_t generation, const GUID& source,
                                               CCandidate_Queue::TConnection connection) {
    mIntermediate_Candidates.Push(std::move(values), generation, source, connection);
}

void CCommunicator::Add_Best_Solution(std::vector<double>&& values, std::uint64_t generation,
                                      const GUID& source,
                                      CCandidate_Queue::TConnection connection) {
    mBest_Solutions.Push(std::move(values), generation, source, connection);
}

bool CCommunicator::Has_Intermediate_Candidate() const { return !mIntermediate_Candidates.Empty(); }

bool CCommunicator::Has_Foreign_Best() const { return !mBest_Solutions.Empty(); }

bool CCommunicator::Pop_Intermediate_Candidate(std::vector<double>& values,
                                               std::uint64_t& generation, GUID& source) {
    return mIntermediate_Candidates.Pop(values, generation, source);
}

bool CCommunicator::Pop_Foreign_Best(std::vector<double>& values, std::uint64_t& generation,
                                     GUID& source) {
    return mBest_Solutions.Pop(values, generation, source);
}

const GUID& CCommunicator::Get_Local_ID() const { return mLocal_ID; }

void CCommunicator::Finalize_Communication() { Finalize_Until(std::nullopt); }

bool CCommunicator::Finalize_Communication_For(std::chrono::milliseconds timeout) {
    return Finalize_Until(std::chrono::steady_clock::now() + timeout);
}

bool CCommunicator::Finalize_Until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
        CLock lock(mFinalize_Mutex);
        mFinalizing = true;
        pdu::CFinalize unit(true);
        pdu::TEncoded_Unit encoded;
        if (pdu::Encode(unit, encoded)) Send_To_Operating_Outbound(encoded, false);
    }
    // The finalise units leave before the wait, within the caller's bound.
    // Not under mFinalize_Mutex: the reactor, which writes what waits in the
    // outgoing buffers, takes it to notify, and would stall every session
    // behind this wait.
    std::chrono::milliseconds send_limit = Finalize_Send_Limit;
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        send_limit = std::clamp(left, std::chrono::milliseconds(0), Finalize_Send_Limit);
    }
    Wait_For_Outboxes(send_limit);
    CUnique_Lock lock(mFinalize_Mutex);
    const auto finished = [this] {
        if (!mRunning) return true;
        CShared_Lock tables(mInbound_Mutex);
        return All_Inbound_Finished();
    };
    if (!deadline) {
        mFinalize_Condition.wait(lock.Native(), finished);
        return true;
    }
    return mFinalize_Condition.wait_until(lock.Native(), *deadline, finished);
}

bool CCommunicator::All_Inbound_Finished() const {
    // Each peer counts once, by its GUID, however many sessions it has. It
    // has finished when one of them announced finalisation (Terminated), or
    // when none is connected and it lost no connection within the reconnect
    // window: a lost inbound connection never carries anything again, and
    // waiting for the inactivity sweep to retire it would hold the
    // finalising caller for a minute, but a peer whose connection dropped a
    // moment ago may reconnect with its last units and its finalise unit.
    CLock peers(mPeers_Mutex);
    std::unordered_set<GUID> finalised, open;
    for (const auto& [id, session] : mInbound_Sessions) {
        const bool ended = session.Get_Session_State() == NSession_State::Terminated;
        const GUID& guid = session.Get_Counted_GUID();
        if (guid == Invalid_GUID) {
            // Not shaken hands yet: a peer on its way in.
            if (!ended && !session.Is_Lost()) return false;
        } else if (ended) {
            finalised.insert(guid);
        } else if (!session.Is_Lost()) {
            open.insert(guid);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [guid, lost] : mInbound_Losses) {
        if (now - lost < Reconnect_Window) open.insert(guid);
    }
    for (const GUID& guid : open) {
        if (finalised.count(guid) == 0) return false;
    }
    return true;
}

bool CCommunicator::Is_Finalizing() const { return mFinalizing.load(); }

void CCommunicator::Notify_Finalization() {
    CLock lock(mFinalize_Mutex);
    ++mFinalize_Notices;
    mFinalize_Condition.notify_all();
}
