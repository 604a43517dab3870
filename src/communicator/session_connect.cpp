// The connect side of an outbound session: starting and restarting it, the
// connect task that reaches the peer (retrying with a growing pause) and
// sends the handshake, and stopping that task. Sending and termination are
// in session.cpp, the receive path in session_receive.cpp.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <exception>

#include "communicator/backoff.h"
#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"

namespace {

constexpr socklen_t Socket_Address_Length = sizeof(sockaddr_in);  // 16 bytes

// Pause before a restart of a session that did not prove itself: doubling,
// since a peer that accepts and then drops every connection costs a whole
// handshake each time (the attempts within one connect task climb
// Connect_Retry_Backoff, backoff.h).
constexpr TBackoff_Ladder Restart_Backoff{std::chrono::milliseconds{5},
                                          std::chrono::milliseconds{500}};

// A connection that stayed Operating this long is reconnected to at once
// when it is lost.
constexpr std::chrono::seconds Proven_Operating_Time{5};

// A connect attempt to a host that does not answer ends after this long, and
// is watched in short slices so that Terminate ends it promptly.
constexpr std::chrono::milliseconds Connect_Attempt_Timeout{3000};
constexpr int Connect_Poll_Slice_Ms = 100;

}  // namespace

bool CCommunicator::CSession::Start() {
    CLock lock(mSend_Mutex);
    return Start_Locked();
}

bool CCommunicator::CSession::Start_Locked() {
    Log::Debug(mState == NSession_State::Pending ? "Restarting an outbound session"
                                                 : "Starting a new outbound session");
    assert(mOutbound && "Attempted to invoke Start on an inbound channel");
    if (mCommunicator.Is_Finalizing()) return true;

    mTarget_Sockaddr = sockaddr_in{};
    mTarget_Sockaddr.sin_family = AF_INET;
    mTarget_Sockaddr.sin_port = htons(mTarget_Port);
    if (inet_pton(AF_INET, mTarget_Address.c_str(), &mTarget_Sockaddr.sin_addr) != 1) {
        Log::Error("Could not convert address to sockaddr address:", mTarget_Address);
        return false;
    }

    if (mState == NSession_State::Pending && mSocket != -1) Close_Socket();
    mSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (mSocket < 0) {
        Log::Error("Could not allocate socket for connection to", mTarget_Address);
        return false;
    }
    mConnect_Pending = true;
    const std::chrono::milliseconds initial_pause = mRestart_Pause;
    try {
        mConnect_Task = std::async(std::launch::async,
                                   [this, initial_pause] { return Connect_Task(initial_pause); });
    } catch (const std::exception& e) {
        // No thread to be had (or no memory for it): a failed start, which a
        // restart tries again later.
        mConnect_Pending = false;
        Close_Socket();
        Log::Error("Could not start the connect task for", mTarget_Address, ":", e.what());
        return false;
    }
    return true;
}

bool CCommunicator::CSession::Restart() {
    std::future<bool> finished_task;
    bool result = true;
    {
        CLock lock(mSend_Mutex);
        if (mState != NSession_State::Pending) return true;  // terminated meanwhile
        // The old task has ended or is returning; collect it outside the lock.
        finished_task = std::move(mConnect_Task);
        const bool proven =
            mCarried_Payload.exchange(false) ||
            (mReached_Operating &&
             std::chrono::steady_clock::now() - mOperating_Since >= Proven_Operating_Time);
        mRestart_Pause =
            proven ? std::chrono::milliseconds{0} : Restart_Backoff.Next(mRestart_Pause);
        mReached_Operating = false;
        // The new connection names its peer afresh (a restarted peer
        // process has a new GUID).
        mRemote_GUID = Invalid_GUID;
        mReceived = 0;
        mExpected_Length = 0;
        result = Start_Locked();
    }
    return result;
}

bool CCommunicator::CSession::Connect_Task(std::chrono::milliseconds initial_pause) {
    // Each kind of failure is logged once per task, after it first happens:
    // the task retries every half second at most, and a line per retry
    // would flood the log while a peer stays away.
    bool failure_logged = false;
    bool allocation_logged = false;
    std::chrono::milliseconds pause{0};
    if (!Wait_Before_Retry(initial_pause)) return false;
    while (mConnect_Pending) {
        if (Connect_Once()) break;
        if (!failure_logged) {
            Log::Error("Could not connect to", mTarget_Address, "port", mTarget_Port,
                       "error =", Get_Last_Socket_Error());
            failure_logged = true;
        }
        if (!Wait_Before_Retry(pause)) break;
        pause = Connect_Retry_Backoff.Next(pause);

        // A socket whose connect failed is not reliably reusable (macOS
        // refuses a second connect on it): take a fresh one for each attempt.
        CLock lock(mSend_Mutex);
        Close_Socket();
        mSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (mSocket < 0 && !allocation_logged) {
            Log::Error("Could not allocate socket for connection to", mTarget_Address);
            allocation_logged = true;
        }
    }
    // Terminate sets the state under this lock: either it comes first and
    // the task gives up, or it comes after and its Terminated stands. The
    // registration and the handshake belong to the same hold: once the
    // socket is registered the reactor may find the connection lost and
    // restart the session, which closes this socket and takes a new one for
    // the next task. Outside the hold this task would then register or greet
    // on that next task's socket.
    CLock lock(mSend_Mutex);
    if (!mConnect_Pending || mState == NSession_State::Terminated) return false;
    Log::Info("Established connection to", mTarget_Address, mTarget_Port);
    Configure_Socket(mSocket);
    Set_State(NSession_State::Handshaking);
    // The receive state was reset by Restart on the reactor thread, the
    // only thread that touches it.
    mLost = false;
    // The peer's silence counts from the connection, so that one that never
    // answers the handshake is given up as well (liveness.cpp).
    Touch();
    // Not watched, the connection would never be read: lost like any
    // other, and made again after the growing pause.
    if (!mCommunicator.Register_Socket(mSocket, mSession_ID)) {
        Invalidate_Session_Locked();
        return false;
    }
    if (mBefore_Handshake) mBefore_Handshake();

    pdu::CHandshake handshake;
    handshake.Set_GUID(mCommunicator.Get_Local_ID());
    pdu::TEncoded_Unit encoded;
    if (!pdu::Encode(handshake, encoded)) return false;
    return Queue_Unit_Locked(encoded, false, nullptr);
}

bool CCommunicator::CSession::Connect_Once() {
    const int fd = mSocket;
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // Connect without blocking and watch the attempt in slices, so that a
    // host that does not answer cannot hold Terminate for minutes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // A blocking connect could hold Terminate for minutes: count it as
        // a failed attempt, retried with a fresh socket.
        const int error = errno;
        Log::Error("Unable to make the connecting socket non-blocking, error:", error);
        errno = error;
        return false;
    }
    int result =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&mTarget_Sockaddr), Socket_Address_Length);
    int error = result == 0 ? 0 : errno;
    if (result != 0 && error == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + Connect_Attempt_Timeout;
        error = ETIMEDOUT;
        while (mConnect_Pending && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{fd, POLLOUT, 0};
            const int ready = ::poll(&watch, 1, Connect_Poll_Slice_Ms);
            if (ready < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (ready > 0) {
                socklen_t length = sizeof(error);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                break;
            }
        }
    }
    if (fcntl(fd, F_SETFL, flags) != 0 && error == 0) {
        // Left non-blocking, a full send buffer would fail a unit at once
        // instead of waiting for the peer: not a usable connection.
        error = errno;
        Log::Error("Unable to make the connected socket blocking again, error:", error);
    }
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool CCommunicator::CSession::Wait_Before_Retry(std::chrono::milliseconds pause) {
    if (pause.count() == 0) return mConnect_Pending;
    CUnique_Lock lock(mRetry_Mutex);
    const std::uint64_t stops = mStop_Notices;
    // The predicate runs with the lock held, which the analysis cannot see
    // through the standard wait.
    mRetry_Condition.wait_for(lock.Native(), pause, [&]() REQUIRES(mRetry_Mutex) {
        return mStop_Notices != stops || !mConnect_Pending;
    });
    return mConnect_Pending;
}

void CCommunicator::CSession::Stop_Connect_Task() {
    if (!mConnect_Pending.exchange(false)) return;
    {
        // Under the lock: ordered before a waiter's next check.
        CLock retry(mRetry_Mutex);
        ++mStop_Notices;
    }
    mRetry_Condition.notify_all();
    std::future<bool> task;
    {
        CLock lock(mSend_Mutex);
        task = std::move(mConnect_Task);
    }
    // Wait without holding mSend_Mutex: the task may need it to finish.
    if (task.valid()) task.wait();
}
