// CCommunicator::CSession: one TCP connection to a peer. Construction,
// sending units, keepalive requests, invalidation after a fault, and
// termination. The connect side is in session_connect.cpp, the receive path
// in session_receive.cpp.
#include "communicator/session.h"

#include <cstring>

#include "communicator/communicator.h"
#include "config/config.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"
#include "support/socket_options.h"

namespace {

// A plain table, not a map built on first use: it must outlive every thread
// that logs state changes, also while the process exits.
const char* State_Name(NSession_State state) {
    static constexpr const char* stateNameMap[] = {"<none>", "<handshaking>", "<operating>",
                                                   "<terminated>", "<pending>"};
    const auto index = static_cast<std::size_t>(state);
    return index < std::size(stateNameMap) ? stateNameMap[index] : "<unknown>";
}

}  // namespace

// Units go out at once instead of waiting for the peer's delayed
// acknowledgement, a closed peer gives an error instead of a process-ending
// signal, and a connection whose data stays unacknowledged for the peer
// timeout, or whose idle peer answers no keepalive probe, fails on its own:
// the peer's host is gone.
// A failure is logged and the session goes on without the option.
void CCommunicator::CSession::Configure_Socket(int fd) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        Log::Warning("Unable to set TCP_NODELAY on session socket", fd,
                     "; units may wait for acknowledgements, error:", Get_Last_Socket_Error());
    }
#if defined(SO_NOSIGPIPE)
    if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one)) != 0) {
        Log::Error("Unable to set SO_NOSIGPIPE on session socket", fd,
                   "; a closed peer may end the process, error:", Get_Last_Socket_Error());
    }
#endif
    TLiveness_Options liveness;
    liveness.mUser_Timeout = gConfig.Get_Peer_Timeout();
    std::string failed;
    if (!Set_Liveness_Options(fd, liveness, failed)) {
        Log::Warning("Unable to set", failed, "on session socket", fd,
                     "; a dead peer may be noticed later");
    }
}

CCommunicator::CSession::CSession(CCommunicator& communicator, std::size_t id,
                                  const std::string& address, std::uint16_t port)
    : mCommunicator(communicator),
      mSession_ID(id),
      mLast_Activity(std::chrono::steady_clock::now().time_since_epoch().count()),
      mTarget_Address(address),
      mTarget_Port(port),
      mOutbound(true) {}

CCommunicator::CSession::CSession(CCommunicator& communicator, std::size_t id, int socket)
    : mCommunicator(communicator),
      mSession_ID(id),
      mLast_Activity(std::chrono::steady_clock::now().time_since_epoch().count()),
      mSocket(socket),
      mOutbound(false) {
    Configure_Socket(socket);
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        Log::Error(
            "Cannot retrieve inbound socket peer address and port! Outputs may contain "
            "empty address string and port number");
    } else {
        mTarget_Port = ntohs(peer.sin_port);
        mTarget_Address.assign(16, '\0');
        if (inet_ntop(AF_INET, &peer.sin_addr, mTarget_Address.data(),
                      static_cast<socklen_t>(mTarget_Address.size())) == nullptr) {
            Log::Error(
                "Cannot convert inbound socket address! Outputs may contain empty address "
                "string and port number");
        }
        mTarget_Address.resize(std::strlen(mTarget_Address.c_str()));
    }
    Log::Peer_Info(mTarget_Address, "Accepted new connection from", mTarget_Address, mTarget_Port);
}

CCommunicator::CSession::~CSession() {
    // Owners terminate a session before erasing it; should a connect task
    // still run, end it here, before the members it uses are destroyed.
    Stop_Connect_Task();
}

void CCommunicator::CSession::Set_State(NSession_State state) {
    Log::Verbose("Setting", mOutbound ? "outbound" : "inbound", "session", mSession_ID, "state to",
                 State_Name(state));
    mState = state;
    Recount_Operating();
}

void CCommunicator::CSession::Touch() {
    mLast_Activity = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::int64_t CCommunicator::CSession::Get_Age() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 mCreated)
        .count();
}

std::int64_t CCommunicator::CSession::Get_Idle_Time() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::chrono::steady_clock::duration idle(now - mLast_Activity.load());
    return std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
}

bool CCommunicator::CSession::Send(pdu::ISerializable& unit) {
    pdu::TEncoded_Unit encoded;
    if (!pdu::Encode(unit, encoded)) return false;
    return Send_Encoded(encoded);
}

bool CCommunicator::CSession::Send_Without_Waiting(pdu::ISerializable& unit) {
    pdu::TEncoded_Unit encoded;
    if (!pdu::Encode(unit, encoded)) return false;
    if (!mSend_Mutex.Try_Lock()) return true;
    const bool sent = Queue_Unit_Locked(encoded, false, nullptr);
    mSend_Mutex.Unlock();
    return sent;
}

bool CCommunicator::CSession::Keepalive() {
    // Outbound sessions ask as well as inbound ones: the connecting side
    // must notice a dead peer too.
    const NSession_State state = mState;
    if (state == NSession_State::Pending || state == NSession_State::Terminated) return true;
    ++mKeepalive_Sequence_No;
    pdu::CKeepalive request(mKeepalive_Sequence_No, false);
    Log::Debug("Sending keepalive request, sequence number", mKeepalive_Sequence_No);
    // A request the socket refused has ended the session already.
    return Send_Without_Waiting(request);
}

void CCommunicator::CSession::Probe() {
    if (Is_Operating()) Keepalive();
}

bool CCommunicator::CSession::Invalidate_Session_Without_Waiting() {
    if (mSend_Mutex.Try_Lock()) {
        const bool result = Invalidate_Session_Locked();
        mSend_Mutex.Unlock();
        return result;
    }
    // The socket stays open until the invalidation, so its number cannot
    // be taken by another connection meanwhile.
    mCommunicator.Unregister_Socket(mSocket, mSession_ID);
    mCommunicator.Request_Invalidation(mSession_ID);
    return false;
}

bool CCommunicator::CSession::Invalidate_Session() {
    CLock lock(mSend_Mutex);
    return Invalidate_Session_Locked();
}

bool CCommunicator::CSession::Invalidate_Session_Locked() {
    if (mState == NSession_State::Pending) return false;
    mCommunicator.Unregister_Socket(mSocket, mSession_ID);
    mLost = true;
    Clear_Outbox_Locked();
    // A lost session no longer counts as operating, also when it keeps its
    // state because the node is finalising.
    Recount_Operating();
    if (mState == NSession_State::Terminated) return true;
    if (mCommunicator.Is_Finalizing()) return true;
    Set_State(NSession_State::Pending);
    // The reactor restarts the session: it is the one thread that closes a
    // registered socket, so it never reads from a descriptor closed under it.
    // It also resets the receive state, which only it touches.
    if (mOutbound) mCommunicator.Request_Restart(mSession_ID);
    return false;
}

bool CCommunicator::CSession::Terminate() { return Terminate_Session(true); }

// For the communicator's destructor, when the logger may be gone.
void CCommunicator::CSession::Shutdown_Quietly() { Terminate_Session(false); }

bool CCommunicator::CSession::Terminate_Session(bool logging) {
    {
        CLock lock(mSend_Mutex);
        Mark_Terminated(logging);
    }
    Stop_Connect_Task();
    CLock lock(mSend_Mutex);
    if (mSocket != -1 && !Close_Socket()) {
        if (!logging) return false;
        if (mOutbound) {
            Log::Error("Unable to close outbound socket for node", mTarget_Address, mTarget_Port);
        } else {
            Log::Error("Unable to close inbound socket");
        }
        return false;
    }
    return true;
}

void CCommunicator::CSession::Mark_Terminated(bool logging) {
    if (logging) {
        Set_State(NSession_State::Terminated);
    } else {
        mState = NSession_State::Terminated;
    }
}

bool CCommunicator::CSession::Close_Socket() {
    const int fd = mSocket.exchange(-1);
    return fd < 0 || closesocket(fd) == 0;
}
