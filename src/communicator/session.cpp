// CCommunicator::CSession: one TCP connection to a peer. Construction, the
// outbound connect task, framing and sending units, keepalive requests,
// invalidation after a fault, and termination. The receive path is in
// session_receive.cpp.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <typeinfo>

#include "communicator/communicator.h"
#include "logger/logger.h"
#include "pdu/pdu.h"

namespace {

constexpr socklen_t Socket_Address_Length = sizeof(sockaddr_in);  // 16 bytes

// Pause between failed connect attempts: the first retry is immediate, then
// the pause doubles up to the cap, so an absent peer costs next to no CPU.
constexpr std::chrono::milliseconds First_Retry_Pause{5};
constexpr std::chrono::milliseconds Max_Retry_Pause{500};

// A connect attempt to a host that does not answer ends after this long, and
// is watched in short slices so that Terminate ends it promptly.
constexpr std::chrono::milliseconds Connect_Attempt_Timeout{3000};
constexpr int Connect_Poll_Slice_Ms = 100;

// A write that makes no progress for this long fails: a peer that stops
// reading must not hold the caller's thread in a broadcast forever.
constexpr int Send_Stall_Timeout_S = 5;

// A plain table, not a map built on first use: it must outlive every thread
// that logs state changes, also while the process exits.
const char* State_Name(NSession_State state) {
    static constexpr const char* stateNameMap[] = {"<none>", "<handshaking>", "<operating>",
                                                   "<terminated>", "<pending>"};
    const auto index = static_cast<std::size_t>(state);
    return index < std::size(stateNameMap) ? stateNameMap[index] : "<unknown>";
}

// Options every session socket carries: units go out at once instead of
// waiting for the peer's delayed acknowledgement, a closed peer gives an
// error instead of a process-ending signal, and a stalled write times out.
void Configure_Session_Socket(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#if defined(SO_NOSIGPIPE)
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    timeval stall{Send_Stall_Timeout_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
}

#if defined(MSG_NOSIGNAL)
constexpr int Send_Flags = MSG_NOSIGNAL;
#else
constexpr int Send_Flags = 0;  // macOS: SO_NOSIGPIPE is set on the socket
#endif

}  // namespace

CCommunicator::CSession::CSession(CCommunicator& communicator, std::size_t id,
                                  const std::string& address, std::uint16_t port)
    : mCommunicator(communicator),
      mSession_ID(id),
      mLast_Activity(std::chrono::steady_clock::now().time_since_epoch().count()),
      mTarget_Address(address),
      mTarget_Port(port),
      mOutbound(true),
      mReceive_Buffer(Receive_Buffer_Size) {}

CCommunicator::CSession::CSession(CCommunicator& communicator, std::size_t id, int socket)
    : mCommunicator(communicator),
      mSession_ID(id),
      mLast_Activity(std::chrono::steady_clock::now().time_since_epoch().count()),
      mSocket(socket),
      mOutbound(false),
      mReceive_Buffer(Receive_Buffer_Size) {
    Configure_Session_Socket(socket);
    sockaddr_in peer{};
    socklen_t length = Socket_Address_Length;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        Log::Error("Cannot retrieve inbound socket peer address and port! Outputs may contain "
                   "empty address string and port number");
    } else {
        mTarget_Port = ntohs(peer.sin_port);
        mTarget_Address.assign(16, '\0');
        if (inet_ntop(AF_INET, &peer.sin_addr, mTarget_Address.data(),
                      static_cast<socklen_t>(mTarget_Address.size())) == nullptr) {
            Log::Error("Cannot convert inbound socket address! Outputs may contain empty address "
                       "string and port number");
        }
        mTarget_Address.resize(std::strlen(mTarget_Address.c_str()));
    }
    Log::Info("Accepted new connection from", mTarget_Address, mTarget_Port);
}

CCommunicator::CSession::~CSession() {
    // Owners terminate a session before erasing it; should a connect task
    // still run, end it here, before the members it uses are destroyed.
    Stop_Connect_Task();
}

void CCommunicator::CSession::Set_State(NSession_State state) {
    Log::Verbose("Setting", mOutbound ? "outbound" : "inbound", "session", mSession_ID,
                 "state to", State_Name(state));
    mState = state;
}

void CCommunicator::CSession::Touch() {
    mLast_Activity = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::int64_t CCommunicator::CSession::Get_Idle_Time() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::chrono::steady_clock::duration idle(now - mLast_Activity.load());
    return std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
}

void CCommunicator::CSession::Supercede_Session(const CSession& superseded) {
    Log::Debug("Superceding session ID", superseded.Get_Remote_GUID());
}

bool CCommunicator::CSession::Start() {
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

    std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
    if (mState == NSession_State::Pending && mSocket != -1) Close_Socket();
    mSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (mSocket < 0) {
        Log::Error("Could not allocate socket for connection to", mTarget_Address);
        return false;
    }
    mConnect_Pending = true;
    const std::chrono::milliseconds initial_pause = mRestart_Pause;
    mConnect_Task =
        std::async(std::launch::async, [this, initial_pause] { return Connect_Task(initial_pause); });
    return true;
}

bool CCommunicator::CSession::Restart() {
    std::future<bool> finished_task;
    bool result = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        if (mState != NSession_State::Pending) return true;  // terminated meanwhile
        // The old task has ended or is returning; collect it outside the lock.
        finished_task = std::move(mConnect_Task);
        mRestart_Pause = mReached_Operating ? std::chrono::milliseconds{0}
                         : mRestart_Pause.count() == 0
                             ? First_Retry_Pause
                             : std::min(mRestart_Pause * 2, Max_Retry_Pause);
        mReached_Operating = false;
        mReceived = 0;
        mExpected_Length = 0;
        result = Start();
    }
    return result;
}

bool CCommunicator::CSession::Connect_Task(std::chrono::milliseconds initial_pause) {
    bool failure_logged = false;
    std::chrono::milliseconds pause{0};
    if (!Wait_Before_Retry(initial_pause)) return false;
    while (mConnect_Pending) {
        if (Connect_Once()) break;
        if (!failure_logged) {
            Log::Error("Could not connect to", mTarget_Address, "port", mTarget_Port, "error =",
                       Get_Last_Socket_Error());
            failure_logged = true;
        }
        if (!Wait_Before_Retry(pause)) break;
        pause = pause.count() == 0 ? First_Retry_Pause : std::min(pause * 2, Max_Retry_Pause);

        // A socket whose connect failed is not reliably reusable (macOS
        // refuses a second connect on it): take a fresh one for each attempt.
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        Close_Socket();
        mSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (mSocket < 0) Log::Error("Could not allocate socket for connection to", mTarget_Address);
    }
    {
        // Terminate sets the state under this lock: either it comes first and
        // the task gives up, or it comes after and its Terminated stands.
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        if (!mConnect_Pending || mState == NSession_State::Terminated) return false;
        Log::Info("Established connection to", mTarget_Address, mTarget_Port);
        Configure_Session_Socket(mSocket);
        Set_State(NSession_State::Handshaking);
        mReceived = 0;
        mLost = false;
    }
    mCommunicator.Register_Socket(mSocket, mSession_ID);

    pdu::CHandshake handshake;
    handshake.Set_GUID(mCommunicator.Get_Local_ID());
    return Send(handshake);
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
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&mTarget_Sockaddr),
                           Socket_Address_Length);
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
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                break;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    if (error != 0) {
        errno = error;
        return false;
    }
    if (!CSock_Set::Fits(fd)) {
        // The reactor could not watch it: a failed connection, never put
        // into the select set.
        Log::Error("Connected socket does not fit the select set, closing descriptor", fd);
        errno = EMFILE;
        return false;
    }
    return true;
}

bool CCommunicator::CSession::Wait_Before_Retry(std::chrono::milliseconds pause) {
    if (pause.count() == 0) return mConnect_Pending;
    std::unique_lock<std::mutex> lock(mRetry_Mutex);
    mRetry_Condition.wait_for(lock, pause, [this] { return !mConnect_Pending; });
    return mConnect_Pending;
}

bool CCommunicator::CSession::Encode(pdu::ISerializable& unit, TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    encoded.mHeader.reserve(Header_Length);
    CByte_Serializer payload(encoded.mPayload);
    try {
        if (!unit.Serialize(payload)) {
            Log::Error("Cannot serialize packet of type", Get_Raw_Type_Name(typeid(unit)));
            return false;
        }
    } catch (const std::exception& e) {
        Log::Error("An excepton occurred while serializing packet of type",
                   Get_Raw_Type_Name(typeid(unit)), ":", e.what());
        return false;
    }
    pdu::CPacket_Header header(static_cast<std::uint32_t>(encoded.mPayload.size()),
                               unit.Get_Opcode());
    CByte_Serializer header_writer(encoded.mHeader);
    try {
        if (!header.Serialize(header_writer)) {
            Log::Error("Cannot serialize header of PDU of type", Get_Raw_Type_Name(typeid(unit)));
            return false;
        }
    } catch (const std::exception& e) {
        Log::Error("An excepton occurred while serializing header of PDU of type",
                   Get_Raw_Type_Name(typeid(unit)), ":", e.what());
        return false;
    }
    return true;
}

bool CCommunicator::CSession::Encode_Candidate(std::uint64_t generation,
                                               std::span<const double> values,
                                               const GUID& source, NOpcode opcode,
                                               TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    CByte_Serializer prefix(encoded.mPayload);
    pdu::CCandidate_Payload::Write_Prefix(prefix, generation, values.size());
    if constexpr (std::endian::native == std::endian::little) {
        // The values' own bytes are the wire's.
        encoded.mValues = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
    } else {
        for (double value : values) prefix << value;
    }
    CByte_Serializer suffix(encoded.mTrailer);
    pdu::CCandidate_Payload::Write_Suffix(suffix, source);
    const std::size_t payload_size =
        encoded.mPayload.size() + encoded.mValues.size() + encoded.mTrailer.size();
    pdu::CPacket_Header header(static_cast<std::uint32_t>(payload_size), opcode);
    encoded.mHeader.reserve(Header_Length);
    CByte_Serializer header_writer(encoded.mHeader);
    header.Serialize(header_writer);
    return true;
}

bool CCommunicator::CSession::Send(pdu::ISerializable& unit) {
    TEncoded_Unit encoded;
    if (!Encode(unit, encoded)) return false;
    return Send_Encoded(encoded);
}

bool CCommunicator::CSession::Send_Encoded(const TEncoded_Unit& encoded) {
    std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
    const std::int64_t sent = Write_All(encoded);
    const std::int64_t expected = static_cast<std::int64_t>(encoded.Size());
    if (sent == expected) {
        Touch();
        return true;
    }
    Log::Debug("Unable to send payload to target node", mTarget_Address, mTarget_Port, "; sent ",
               static_cast<std::int32_t>(sent), "expected", static_cast<std::int32_t>(expected));
    return Invalidate_Session();
}

int TEncoded_Unit::Remaining(std::size_t done, iovec (&parts)[4]) const {
    const std::span<const std::uint8_t> pieces[4] = {mHeader, mPayload, mValues, mTrailer};
    int count = 0;
    for (std::span<const std::uint8_t> piece : pieces) {
        if (done >= piece.size()) {
            done -= piece.size();
            continue;
        }
        parts[count++] = {const_cast<std::uint8_t*>(piece.data()) + done, piece.size() - done};
        done = 0;
    }
    return count;
}

std::int64_t CCommunicator::CSession::Write_All(const TEncoded_Unit& encoded) {
    // The pieces of a unit leave in one call, and a partial write is
    // continued, so a unit is never split into small segments waiting for
    // acknowledgements; the bytes on the wire are the same.
    const int fd = mSocket;
    const std::size_t total = encoded.Size();
    std::size_t done = 0;
    while (done < total) {
        iovec parts[4];
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = encoded.Remaining(done, parts);
        const ssize_t n = ::sendmsg(fd, &message, Send_Flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done == 0 ? -1 : static_cast<std::int64_t>(done);
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool CCommunicator::CSession::Keepalive() {
    const NSession_State state = mState;
    if (mConnect_Pending || state == NSession_State::Pending || state == NSession_State::Terminated) {
        return true;
    }
    ++mKeepalive_Sequence_No;
    pdu::CKeepalive request(mKeepalive_Sequence_No, false);
    Log::Debug("Sending keepalive request, sequence number", mKeepalive_Sequence_No);
    if (Send(request)) return true;
    return Invalidate_Session();
}

bool CCommunicator::CSession::Invalidate_Session() {
    std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
    if (mState == NSession_State::Pending) return false;
    mCommunicator.Unregister_Socket(mSocket, mSession_ID);
    mLost = true;
    if (mState == NSession_State::Terminated) return true;
    if (mCommunicator.Is_Finalizing()) return true;
    Set_State(NSession_State::Pending);
    // The reactor restarts the session: it is the one thread that closes a
    // registered socket, so it never reads from a descriptor closed under it.
    // It also resets the receive state, which only it touches.
    if (mOutbound) mCommunicator.Request_Restart(mSession_ID);
    return false;
}

void CCommunicator::CSession::Stop_Connect_Task() {
    if (!mConnect_Pending.exchange(false)) return;
    {
        // Taking the lock orders the clearing before a waiter's next check.
        std::lock_guard<std::mutex> retry(mRetry_Mutex);
    }
    mRetry_Condition.notify_all();
    std::future<bool> task;
    {
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        task = std::move(mConnect_Task);
    }
    // Wait without holding mSend_Mutex: the task may need it to finish.
    if (task.valid()) task.wait();
}

bool CCommunicator::CSession::Terminate() {
    {
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        Set_State(NSession_State::Terminated);
    }
    Stop_Connect_Task();
    std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
    if (mSocket != -1 && !Close_Socket()) {
        if (mOutbound) {
            Log::Error("Unable to close outbound socket for node", mTarget_Address, mTarget_Port);
        } else {
            Log::Error("Unable to close inbound socket");
        }
        return false;
    }
    return true;
}

bool CCommunicator::CSession::Close_Socket() {
    const int fd = mSocket.exchange(-1);
    return fd < 0 || closesocket(fd) == 0;
}

void CCommunicator::CSession::Shutdown_Quietly() {
    {
        std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
        mState = NSession_State::Terminated;
    }
    Stop_Connect_Task();
    std::lock_guard<std::recursive_mutex> lock(mSend_Mutex);
    Close_Socket();
}
