// The reactor: one loop that waits on the listening socket and every
// registered session socket (CSock_Set and its backend do the waiting). It
// accepts inbound connections, hands readable sockets to their sessions, and
// once a second sweeps the sessions (sweeps.cpp). It also owns the socket
// registry. The restarts it performs between passes are in restarts.cpp, the
// claims of GUIDs that the handshakes make in identity.cpp.
#include <algorithm>
#include <cerrno>
#include <new>

#include "communicator/backoff.h"
#include "communicator/communicator.h"
#include "communicator/low_memory.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "support/errno_name.h"

namespace {
constexpr std::chrono::seconds Sweep_Period{1};
constexpr std::chrono::microseconds Wait_Timeout{1'000'001};
// How soon a pass tries again to erase a session whose table a broadcast
// held.
constexpr std::chrono::milliseconds Removal_Retry{10};
// Pause of the listening socket after accept ran out of descriptors: it
// grows while the shortage lasts, so a full table costs a line and an
// accept attempt per pause instead of a spinning reactor.
constexpr TBackoff_Ladder Accept_Backoff{std::chrono::milliseconds{50},
                                         std::chrono::milliseconds{1000}};

bool Is_Resource_Shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

void CCommunicator::Reactor_Thread_Fnc() {
    // This thread is the reactor: what only the reactor touches is its own
    // from here on.
    gReactor_Role.Assert_Held();
    int statistics_countdown = Statistics_Period;
    auto last_sweep = std::chrono::steady_clock::now();
    while (mRunning) {
        try {
            Reactor_Pass(statistics_countdown, last_sweep);
        } catch (const std::bad_alloc&) {
            // Whatever the pass was doing is given up; the thread, and the
            // node, go on. The registry must not stay in its deferring mode.
            Leave_Deferring_Mode();
            Log_Error_Quietly("Out of memory in the reactor thread; the pass was abandoned");
        }
    }
}

void CCommunicator::Reactor_Pass(int& statistics_countdown,
                                 std::chrono::steady_clock::time_point& last_sweep) {
    Finish_Removals();
    Perform_Invalidations();
    Perform_Restarts();
    Resume_Accepting_When_Due();
    const int result = mSock_Set_Waiter.Wait(Next_Wait_Timeout(), mReady, mWritable);
    if (result < 0) {
        if (Get_Last_Socket_Error() != EINTR)
            Log::Error("Error on select():", Get_Last_Socket_Error());
    } else if (result > 0) {
        Dispatch_Ready_Sockets(mReady);
        Flush_Writable(mWritable);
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
    if (!mUnfinished_Removals.empty()) wait_until(now + Removal_Retry);
    for (const TDelayed_Restart& delayed : mDelayed_Restarts) wait_until(delayed.mDue);
    return wait;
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
    Read_Tables_As_Reactor();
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
        Log::Peer_Info(session->Get_Target_Address(), "Connection lost in session",
                       item.mSession_ID, ";", session->Take_Loss_Reason());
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

// The two steps of the handlers above, out of them: the analysis does not
// look into exception handlers.
void CCommunicator::Leave_Deferring_Mode() {
    CLock registry(mRegistry_Mutex);
    mDefer_Socket_Changes = false;
}

void CCommunicator::Forget_Deferred_Registration(int fd, std::size_t id) {
    CLock registry(mRegistry_Mutex);
    mDeferred_Register.remove(std::pair<int, std::size_t>(fd, id));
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
        if (!Watch(fd, id)) {
            // Nobody would ever read it: the session is lost.
            mInvalidations.push_back(id);
            continue;
        }
        mSocket_Map[fd] = id;
    }
    mDeferred_Register.clear();
    for (int fd : mDeferred_Writers) {
        if (mSock_Set.Contains(fd)) mSock_Set.Watch_Writes(fd, true);
    }
    mDeferred_Writers.clear();
}

void CCommunicator::Pause_Accepting(int error) {
    mAccept_Pause = Accept_Backoff.Next(mAccept_Pause);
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
    if (!mSock_Set.Add(mListen_Socket)) {
        // Still short of memory, say: try again after the next pause.
        mAccept_Pause = Accept_Backoff.Next(mAccept_Pause);
        Log::Error("Unable to watch the listening socket again, error:", Errno_Name(errno),
                   "; not accepting for", mAccept_Pause.count(), "ms");
        mAccept_Resume = std::chrono::steady_clock::now() + mAccept_Pause;
        return;
    }
    mAccept_Paused = false;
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
            // ECONNABORTED and the like: the connection went before it
            // was taken; the others wait in the queue.
            Log::Error("Unspecified error when accepting a remote connection", Errno_Name(error));
        }
        return;
    }
    mAccept_Pause = std::chrono::milliseconds{0};
    if (!Admit_Connection(fd, address)) return;
    Limit_Unshaken_Connections();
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
            Forget_Deferred_Registration(fd, id);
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
    Read_Tables_As_Reactor();
    if (auto it = mOutbound_Sessions.find(id); it != mOutbound_Sessions.end()) return &it->second;
    if (auto it = mInbound_Sessions.find(id); it != mInbound_Sessions.end()) return &it->second;
    return nullptr;
}

bool CCommunicator::Register_Socket(int socket, std::size_t id) {
    {
        CLock registry(mRegistry_Mutex);
        if (mDefer_Socket_Changes) {
            Log::Debug("Registering (defered) session id", id);
            mDeferred_Register.emplace_back(socket, id);
        } else {
            Log::Debug("Registering session id", id);
            if (!Watch(socket, id)) return false;
            mSocket_Map[socket] = id;
        }
    }
    // The reactor may be waiting on the old set.
    Wake_Reactor();
    return true;
}

bool CCommunicator::Watch(int socket, std::size_t id) {
    if (mSock_Set.Add(socket)) return true;
    Log::Error("Unable to watch the socket of session", id, "for input, error:", Errno_Name(errno));
    return false;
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
        mDeferred_Writers.remove(socket);
        mDeferred_Unregister.push_back(socket);
    } else {
        Log::Debug("Unregistering session id", id);
        mSock_Set.Remove(socket);
        mSocket_Map.erase(socket);
    }
}

void CCommunicator::Wake_Reactor() {
    if (mWake_Pipe[1] < 0) return;
    const char byte = 0;
    // A full pipe already guarantees a wake-up; the result does not matter.
    [[maybe_unused]] const auto written = ::write(mWake_Pipe[1], &byte, 1);
}
