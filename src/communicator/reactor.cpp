// The reactor: one loop that waits (CSock_Set and its backend) on the
// listening socket and every registered session socket. It accepts inbound connections, hands
// readable sockets to their sessions, and on every quiet second sweeps the sessions (keepalives,
// retiring silent inbound sessions, statistics) and wakes a finalising caller. It also owns the
// socket registry and is the one thread that restarts lost outbound sessions and removes superseded
// ones.
#include <algorithm>
#include <cerrno>
#include <new>

#include "communicator/communicator.h"
#include "communicator/low_memory.h"
#include "logger/logger.h"

namespace {
constexpr std::int64_t Keepalive_Threshold_Ms = 5000;
constexpr std::int64_t Inactivity_Threshold_Ms = 60000;
// An accepted connection has this long to complete its handshake: one that
// never does would otherwise hold a descriptor (and a finalising node) for
// as long as it likes.
constexpr std::int64_t Handshake_Deadline_Ms = 10000;
constexpr std::int64_t Active_Threshold_Ms = 10000;
constexpr int Statistics_Period = 10;  // quiet passes between statistics lines
constexpr std::chrono::seconds Sweep_Period{1};
constexpr std::chrono::microseconds Wait_Timeout{1'000'001};
// Pause of the listening socket after accept ran out of descriptors: it
// doubles while the shortage lasts, so a full table costs a line and an
// accept attempt per pause instead of a spinning reactor.
constexpr std::chrono::milliseconds First_Accept_Pause{50};
constexpr std::chrono::milliseconds Max_Accept_Pause{1000};

bool Is_Resource_Shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

void CCommunicator::Reactor_Thread_Fnc() {
    int statistics_countdown = Statistics_Period;
    auto last_sweep = std::chrono::steady_clock::now();
    while (mRunning) {
        try {
            Reactor_Pass(statistics_countdown, last_sweep);
        } catch (const std::bad_alloc&) {
            // Whatever the pass was doing is given up; the thread, and the
            // node, go on. The registry must not stay in its deferring mode.
            {
                CLock registry(mRegistry_Mutex);
                mDefer_Socket_Changes = false;
            }
            Log_Error_Quietly("Out of memory in the reactor thread; the pass was abandoned");
        }
    }
}

void CCommunicator::Reactor_Pass(int& statistics_countdown,
                                 std::chrono::steady_clock::time_point& last_sweep) {
    Perform_Invalidations();
    Perform_Restarts();
    Resume_Accepting_When_Due();
    const int result = mSock_Set.Wait(Next_Wait_Timeout(), mReady);
    if (result < 0) {
        if (Get_Last_Socket_Error() != EINTR)
            Log::Error("Error on select():", Get_Last_Socket_Error());
    } else if (result > 0) {
        Dispatch_Ready_Sockets(mReady);
    }
    Drop_Superseded_Sessions();
    Sweep_Ended_Sessions();
    // The sweep runs on every quiet second, and also once a second under
    // steady traffic: otherwise a silent but healthy inbound session would
    // get no keepalives and be retired as inactive at the first quiet pass.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep >= Sweep_Period) {
        last_sweep = now;
        Periodic_Sweep(statistics_countdown, result == 0);
    }
}

std::chrono::microseconds CCommunicator::Next_Wait_Timeout() const {
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(Wait_Timeout);
    const auto now = std::chrono::steady_clock::now();
    auto wait_until = [&](std::chrono::steady_clock::time_point due) {
        const auto until = std::chrono::duration_cast<std::chrono::microseconds>(due - now);
        wait = std::clamp(until, std::chrono::microseconds{0}, wait);
    };
    if (mAccept_Paused) wait_until(mAccept_Resume);
    for (const TDelayed_Restart& delayed : mDelayed_Restarts) wait_until(delayed.mDue);
    return wait;
}

void CCommunicator::Pause_Accepting(int error) {
    mAccept_Pause = mAccept_Pause.count() == 0 ? First_Accept_Pause
                                               : std::min(mAccept_Pause * 2, Max_Accept_Pause);
    Log::Error("Out of descriptors when accepting a remote connection, error =", error,
               "; not accepting for", mAccept_Pause.count(), "ms");
    {
        CLock registry(mRegistry_Mutex);
        mSock_Set.Remove(mListen_Socket);
    }
    mAccept_Resume = std::chrono::steady_clock::now() + mAccept_Pause;
    mAccept_Paused = true;
}

void CCommunicator::Resume_Accepting_When_Due() {
    if (!mAccept_Paused || std::chrono::steady_clock::now() < mAccept_Resume) return;
    CLock registry(mRegistry_Mutex);
    mSock_Set.Add(mListen_Socket);
    mAccept_Paused = false;
}

void CCommunicator::Dispatch_Ready_Sockets(const std::vector<int>& ready) {
    for (const TReady& item : Begin_Walk(ready)) {
        try {
            Dispatch_Ready_Socket(item);
        } catch (const std::bad_alloc&) {
            // The session has dealt with its own shortage; this is what
            // came after it (its invalidation, a log line). The other ready
            // sockets are still served, and the deferred changes applied.
            Log_Error_Quietly("Out of memory while serving a ready socket");
        }
    }
    End_Walk();
}

void CCommunicator::Dispatch_Ready_Socket(const TReady& item) {
    if (item.mSocket == mWake_Pipe[0]) {
        char drain[64];
        while (::read(mWake_Pipe[0], drain, sizeof(drain)) > 0) {
        }
    } else if (item.mSocket == mListen_Socket) {
        Accept_Connection();
    } else if (!item.mMapped) {
        Log::Error("Could not find socket in session map!");
        CLock registry(mRegistry_Mutex);
        mDeferred_Unregister.push_back(item.mSocket);
    } else if (CSession* session = Find_Session(item.mSession_ID); session == nullptr) {
        Log::Error("Could not find socket in either inbound and outbound session map!");
        CLock registry(mRegistry_Mutex);
        mDeferred_Unregister.push_back(item.mSocket);
    } else if (!session->Process_Incoming_Data()) {
        Log::Info("Connection lost in session", item.mSession_ID);
    }
}

const std::vector<CCommunicator::TReady>& CCommunicator::Begin_Walk(const std::vector<int>& ready) {
    // From here until End_Walk applies the deferred changes, every
    // registration and unregistration is queued, so the walk sees the
    // registry as it is now. A descriptor unregistered since the wait
    // returned is not served.
    std::vector<TReady>& work = mWalk;
    work.clear();
    CLock registry(mRegistry_Mutex);
    mDefer_Socket_Changes = true;
    for (int fd : ready) {
        if (!mSock_Set.Contains(fd)) continue;
        const auto it = mSocket_Map.find(fd);
        work.push_back({fd, it != mSocket_Map.end(), it != mSocket_Map.end() ? it->second : 0});
    }
    return work;
}

void CCommunicator::End_Walk() {
    CLock registry(mRegistry_Mutex);
    mDefer_Socket_Changes = false;
    Apply_Deferred_Socket_Changes();
}

void CCommunicator::Apply_Deferred_Socket_Changes() {
    // Unregistrations first: a descriptor closed and reused during the walk
    // ends up registered for its new owner.
    for (int fd : mDeferred_Unregister) {
        mSock_Set.Remove(fd);
        mSocket_Map.erase(fd);
    }
    mDeferred_Unregister.clear();
    for (const auto& [fd, id] : mDeferred_Register) {
        mSock_Set.Add(fd);
        mSocket_Map[fd] = id;
    }
    mDeferred_Register.clear();
}

void CCommunicator::Accept_Connection() {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int fd = accept(mListen_Socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) {
        const int error = Get_Last_Socket_Error();
        if (Is_Resource_Shortage(error)) {
            // The connection waits in the backlog; trying again on every
            // pass would only spin.
            Pause_Accepting(error);
        } else {
            Log::Error("Unspecified error when accepting a remote connection");
        }
        return;
    }
    mAccept_Pause = std::chrono::milliseconds{0};
    if (!Admit_Connection(fd, address)) return;
    const std::size_t id = ++mSession_ID_Counter;
    try {
        {
            CLock registry(mRegistry_Mutex);
            mDeferred_Register.emplace_back(fd, id);
        }
        try {
            CExclusive_Lock tables(mInbound_Mutex);
            mInbound_Sessions.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                      std::forward_as_tuple(*this, id, fd));
        } catch (const std::bad_alloc&) {
            CLock registry(mRegistry_Mutex);
            mDeferred_Register.remove(std::pair<int, std::size_t>(fd, id));
            throw;
        }
    } catch (const std::bad_alloc&) {
        // No room for the session: refuse the connection rather than keep a
        // descriptor nobody serves.
        closesocket(fd);
        Log_Error_Quietly("Out of memory when accepting a remote connection; closing it");
    }
}

CCommunicator::CSession* CCommunicator::Find_Session(std::size_t id) {
    if (auto it = mOutbound_Sessions.find(id); it != mOutbound_Sessions.end()) return &it->second;
    if (auto it = mInbound_Sessions.find(id); it != mInbound_Sessions.end()) return &it->second;
    return nullptr;
}

void CCommunicator::Periodic_Sweep(int& statistics_countdown, bool quiet) {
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
}

void CCommunicator::Idle_Sweep(TSession_Table& table) {
    std::vector<std::size_t> inactive, unshaken;
    for (auto& [id, session] : table) {
        const bool terminated = session.Get_Session_State() == NSession_State::Terminated;
        if (!session.Is_Outbound() && session.Get_Session_State() == NSession_State::None &&
            session.Get_Age() > Handshake_Deadline_Ms) {
            unshaken.push_back(id);
        } else if (session.Get_Idle_Time() > Inactivity_Threshold_Ms) {
            // Also a peer that announced finalisation and then kept its
            // connection open without a word: nothing more is expected of it.
            if (!session.Is_Outbound()) inactive.push_back(id);
        } else if (session.Get_Idle_Time() > Keepalive_Threshold_Ms && !terminated) {
            session.Keepalive();
        }
    }
    for (std::size_t id : unshaken) {
        Log::Info("Terminating session", id, "due to missing handshake");
        table.at(id).Invalidate_Session();
        Remove_Session(table, id);
    }
    for (std::size_t id : inactive) {
        Log::Info("Terminating session", id, "due to inactivity");
        table.at(id).Invalidate_Session();
        Remove_Session(table, id);
    }
}

CShared_Mutex& CCommunicator::Table_Mutex(const TSession_Table& table) const {
    return &table == &mOutbound_Sessions ? mOutbound_Mutex : mInbound_Mutex;
}

std::pair<std::size_t, std::size_t> CCommunicator::Count_Sessions(
    const TSession_Table& table) const {
    std::size_t active = 0;
    for (const auto& [id, session] : table) {
        if (session.Get_Idle_Time() <= Active_Threshold_Ms) ++active;
    }
    return {active, table.size()};
}

void CCommunicator::Register_Socket(int socket, std::size_t id) {
    {
        CLock registry(mRegistry_Mutex);
        if (mDefer_Socket_Changes) {
            Log::Debug("Registering (defered) session id", id);
            mDeferred_Register.emplace_back(socket, id);
        } else {
            Log::Debug("Registering session id", id);
            mSock_Set.Add(socket);
            mSocket_Map[socket] = id;
        }
    }
    // The reactor may be waiting on the old set.
    Wake_Reactor();
}

void CCommunicator::Unregister_Socket(int socket, std::size_t id) {
    CLock registry(mRegistry_Mutex);
    if (mDefer_Socket_Changes) {
        Log::Debug("Unregistering (defered) session id", id);
        // A registration queued earlier in this walk is this socket's own (a
        // connect task whose handshake failed at once): it goes, or it would
        // be applied after the unregistration and leave a lost session's
        // descriptor watched while its next connect task closes it.
        mDeferred_Register.remove_if([socket](const auto& entry) { return entry.first == socket; });
        mDeferred_Unregister.push_back(socket);
    } else {
        Log::Debug("Unregistering session id", id);
        mSock_Set.Remove(socket);
        mSocket_Map.erase(socket);
    }
}

void CCommunicator::Request_Restart(std::size_t id) {
    {
        CLock registry(mRegistry_Mutex);
        mRestart_Requests.push_back(id);
    }
    Wake_Reactor();
}

void CCommunicator::Wake_Reactor() {
    if (mWake_Pipe[1] < 0) return;
    const char byte = 0;
    // A full pipe already guarantees a wake-up; the result does not matter.
    [[maybe_unused]] const auto written = ::write(mWake_Pipe[1], &byte, 1);
}

void CCommunicator::Request_Invalidation(std::size_t id) { mInvalidations.push_back(id); }

void CCommunicator::Perform_Invalidations() {
    std::vector<std::size_t> waiting;
    waiting.swap(mInvalidations);
    for (std::size_t id : waiting) {
        // Tried again on every pass until the caller's write is over; the
        // session may have been invalidated or removed meanwhile.
        if (CSession* session = Find_Session(id); session != nullptr) {
            session->Invalidate_Session_Without_Waiting();
        }
    }
}

void CCommunicator::Perform_Restarts() {
    std::vector<std::size_t> requests;
    {
        CLock registry(mRegistry_Mutex);
        requests.swap(mRestart_Requests);
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(mDelayed_Restarts, [&](const TDelayed_Restart& delayed) {
        if (delayed.mDue > now) return false;
        requests.push_back(delayed.mSession_ID);
        return true;
    });
    for (std::size_t id : requests) {
        auto it = mOutbound_Sessions.find(id);
        if (it == mOutbound_Sessions.end()) continue;
        // A restart that fails (no descriptor, no thread for the connect
        // task) would leave the session lost for good: try it again after
        // the session's growing pause, as a failed connect is.
        if (!it->second.Restart()) {
            mDelayed_Restarts.push_back({id, now + it->second.Get_Restart_Pause()});
        }
    }
}

bool CCommunicator::Supercede_Session(const GUID& guid, const CSession& claimant) {
    // Only sessions that completed a handshake carry a GUID (the all-zero
    // GUID is refused), so a session still waiting for one is never touched.
    if (claimant.Is_Outbound()) {
        // Every outbound session is one the node list asks for: another
        // session's answer never removes it, whatever it claims. Two that
        // answer with one GUID (a node listed twice, or one that lies) are
        // both kept.
        for (const auto& [id, session] : mOutbound_Sessions) {
            if (id != claimant.Get_Session_ID() && session.Get_Remote_GUID() == guid &&
                session.Is_Operating()) {
                Log::Warning("Outbound session", claimant.Get_Session_ID(), "to",
                             claimant.Get_Target_Address(), claimant.Get_Target_Port(),
                             "answered with GUID", guid, "of outbound session", id,
                             "; keeping both apart");
            }
        }
        return true;
    }
    // The session that completed its handshake first keeps the GUID while it
    // operates; a later claim is refused, whatever the table's order.
    // Sessions of that GUID that no longer operate are left to the sweep.
    for (const auto& [id, session] : mInbound_Sessions) {
        if (id != claimant.Get_Session_ID() && session.Get_Remote_GUID() == guid &&
            session.Is_Operating()) {
            session.Supercede_Session(claimant);
            Log::Warning("Refusing session", claimant.Get_Session_ID(), "from",
                         claimant.Get_Target_Address(), claimant.Get_Target_Port(), ": GUID", guid,
                         "belongs to operating session", id);
            // Removed after the walk, with the pass that led here, and
            // closed at once, so that the peer sees the refusal.
            mSuperseded.push_back(claimant.Get_Session_ID());
            return false;
        }
    }
    return true;
}

void CCommunicator::Drop_Superseded_Sessions() {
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
    CExclusive_Lock tables(Table_Mutex(table));
    table.erase(id);
}
