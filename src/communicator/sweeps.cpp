// The reactor's sweeps over the session tables: once a second the check of
// silent peers (liveness.cpp), the idle sweep (retiring inbound sessions that
// never shook hands or stayed silent after their finalisation), the
// statistics lines and the finalisation check; after every pass the removal
// of superseded and ended sessions. All run on the reactor thread, the
// tables' one writer.
#include <algorithm>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"

namespace {
constexpr std::int64_t Inactivity_Threshold_Ms = 60000;
// An accepted connection has this long to complete its handshake: one that
// never does would otherwise hold a descriptor (and a finalising node) for
// as long as it likes.
constexpr std::int64_t Handshake_Deadline_Ms = 10000;
constexpr std::int64_t Active_Threshold_Ms = 10000;
}  // namespace

void CCommunicator::Limit_Unshaken_Connections() {
    // Called before the new connection's session exists: it counts as one
    // of them. Connections that never shake hands would otherwise hold a
    // descriptor each for the whole deadline, and a stranger opening them
    // without pause would fill the node's descriptors.
    Read_Tables_As_Reactor();
    std::size_t waiting = 1;
    const CSession* oldest = nullptr;
    for (const auto& [id, session] : mInbound_Sessions) {
        if (session.Get_Remote_GUID() != Invalid_GUID ||
            session.Get_Session_State() != NSession_State::None)
            continue;
        ++waiting;
        if (oldest == nullptr || id < oldest->Get_Session_ID()) oldest = &session;
    }
    if (waiting <= Max_Unshaken_Connections || oldest == nullptr) return;
    const std::size_t id = oldest->Get_Session_ID();
    Log::Peer_Info(oldest->Get_Target_Address(), "Closing session", id, "from",
                   oldest->Get_Target_Address(), oldest->Get_Target_Port(),
                   ": too many connections wait for their handshake");
    // Removed after the walk, as a refused claimant is.
    mInbound_Sessions.at(id).Invalidate_Session();
    mSuperseded.push_back(id);
}

void CCommunicator::Periodic_Sweep(int& statistics_countdown, bool quiet) {
    Read_Tables_As_Reactor();
    Check_Peers(mOutbound_Sessions);
    Check_Peers(mInbound_Sessions);
    Idle_Sweep(mOutbound_Sessions);
    Idle_Sweep(mInbound_Sessions);

    if (quiet && --statistics_countdown == 0) {
        const auto [out_active, out_total] = Count_Sessions(mOutbound_Sessions);
        Log::Verbose("Outbound sessions: total =", out_total, " active =", out_active);
        const auto [in_active, in_total] = Count_Sessions(mInbound_Sessions);
        Log::Verbose("Inbound sessions: total =", in_total, " active =", in_active);
        if (mEarly_Payloads_Total > 0) {
            Log::Verbose("Payloads dropped before the handshake: total =", mEarly_Payloads_Total);
        }
        statistics_countdown = Statistics_Period;
    }

    if (Is_Finalizing() && All_Inbound_Finished()) Notify_Finalization();
    // Peer-caused lines held back in the last second, even when no further
    // one comes to report them.
    CLogger::Instance().Report_Suppressed();
}

void CCommunicator::Idle_Sweep(TSession_Table& table) {
    std::vector<std::size_t> inactive, unshaken;
    for (auto& [id, session] : table) {
        // Keyed on the peer's name, whatever the state: a connection that
        // has not named itself has done nothing else either.
        if (!session.Is_Outbound() && session.Get_Remote_GUID() == Invalid_GUID &&
            session.Get_Age() > Handshake_Deadline_Ms) {
            unshaken.push_back(id);
        } else if (session.Get_Idle_Time() > Inactivity_Threshold_Ms) {
            // A peer that announced finalisation and then kept its
            // connection open without a word: nothing more is expected of
            // it. (A silent peer that did not is ended much sooner, by
            // Check_Peers, which also sends the keepalive requests.)
            if (!session.Is_Outbound()) inactive.push_back(id);
        }
    }
    for (std::size_t id : unshaken) {
        Log::Peer_Info(table.at(id).Get_Target_Address(), "Terminating session", id,
                       "due to missing handshake");
        table.at(id).Invalidate_Session();
        Remove_Session(table, id);
    }
    for (std::size_t id : inactive) {
        Log::Info("Terminating session", id, "due to inactivity");
        table.at(id).Invalidate_Session();
        Remove_Session(table, id);
    }
}

std::pair<std::size_t, std::size_t> CCommunicator::Count_Sessions(
    const TSession_Table& table) const {
    std::size_t active = 0;
    for (const auto& [id, session] : table) {
        if (session.Get_Idle_Time() <= Active_Threshold_Ms) ++active;
    }
    return {active, table.size()};
}

void CCommunicator::Drop_Superseded_Sessions() {
    Read_Tables_As_Reactor();
    std::vector<std::size_t> dropped;
    dropped.swap(mSuperseded);
    for (std::size_t id : dropped) {
        TSession_Table& table =
            mOutbound_Sessions.count(id) != 0 ? mOutbound_Sessions : mInbound_Sessions;
        if (table.count(id) != 0) Remove_Session(table, id);  // else already dropped
    }
}

void CCommunicator::Sweep_Ended_Sessions() {
    // A session whose connection is over and will not be made again holds a
    // descriptor and its buffer for nothing: an inbound one once its socket
    // left the registry (the peer closed it, after its finalize unit or
    // not, or a fault ended it), an outbound one that is not waiting for a
    // restart (terminated, or lost while the node finalises).
    Read_Tables_As_Reactor();
    std::vector<std::size_t> ended;
    for (TSession_Table* table : {&mOutbound_Sessions, &mInbound_Sessions}) {
        ended.clear();
        for (const auto& [id, session] : *table) {
            if (session.Has_Ended()) ended.push_back(id);
        }
        for (std::size_t id : ended) {
            Log::Debug("Closing ended session id", id);
            Remove_Session(*table, id);
        }
    }
}

void CCommunicator::Remove_Session(TSession_Table& table, std::size_t id) {
    const std::pair<const TSession_Table*, std::size_t> removal{&table, id};
    if (std::find(mUnfinished_Removals.begin(), mUnfinished_Removals.end(), removal) !=
        mUnfinished_Removals.end()) {
        Erase_When_Free(table, id);  // terminated already
        return;
    }
    CSession& session = table.at(id);
    bool registered;
    {
        // Leave alone a descriptor that is no longer this session's.
        CLock registry(mRegistry_Mutex);
        const auto entry = mSocket_Map.find(session.Get_Socket());
        registered = entry != mSocket_Map.end() && entry->second == id;
    }
    if (registered) Unregister_Socket(session.Get_Socket(), id);
    // Terminate waits for a connect task that may still run: not under the
    // tables' lock.
    session.Terminate();
    Erase_When_Free(table, id);
}

bool CCommunicator::Erase_Session(const TSession_Table& table, std::size_t id) {
    // Each table under its own lock, so that the analysis sees which. The
    // lock is tried, not waited for: a broadcast holds the outbound table
    // shared up to its deadline, and the reactor must not stall behind it.
    if (&table == &mOutbound_Sessions) {
        if (!mOutbound_Mutex.Try_Lock()) return false;
        mOutbound_Sessions.erase(id);
        mOutbound_Mutex.Unlock();
    } else {
        if (!mInbound_Mutex.Try_Lock()) return false;
        mInbound_Sessions.erase(id);
        mInbound_Mutex.Unlock();
    }
    return true;
}

void CCommunicator::Erase_When_Free(const TSession_Table& table, std::size_t id) {
    // The session is terminated and no longer registered, so nothing serves
    // it while it waits: only the erasure is put off.
    if (Erase_Session(table, id)) return;
    const std::pair<const TSession_Table*, std::size_t> removal{&table, id};
    if (std::find(mUnfinished_Removals.begin(), mUnfinished_Removals.end(), removal) ==
        mUnfinished_Removals.end())
        mUnfinished_Removals.push_back(removal);
}

void CCommunicator::Finish_Removals() {
    if (mUnfinished_Removals.empty()) return;
    std::vector<std::pair<const TSession_Table*, std::size_t>> removals;
    removals.swap(mUnfinished_Removals);
    for (const auto& [table, id] : removals) {
        if (table->count(id) != 0) Erase_When_Free(*table, id);
    }
}
