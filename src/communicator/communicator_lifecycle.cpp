// CCommunicator lifecycle: creating the outbound sessions, bringing the node
// up (listening socket, GUID, connect tasks, reactor) and down again.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "config/config.h"
#include "config/descriptor_limits.h"
#include "logger/logger.h"
#include "support/errno_name.h"

namespace {
// The system's largest accept queue (the kernel caps it at its own setting,
// net.core.somaxconn on Linux). A short queue drops the SYNs of a connection
// storm, a mesh coming up say, and each dropped peer waits for its
// retransmission (1 s, 3 s, 7 s ...); peers see nothing of the queue's size.
constexpr int Listen_Backlog = SOMAXCONN;

// Warns when the soft open-file limit is too low for the sessions the node
// list may bring (each listed peer may also connect back).
void Warn_If_Descriptors_Short(std::uint64_t records) {
    const descriptor_limits::TLimits limits = descriptor_limits::Current();
    const std::uint64_t needed = descriptor_limits::Needed_For(records);
    if (limits.mSoft >= needed) return;
    Log::Warning("Open-file limit of", limits.mSoft, "descriptors is below the", needed, "that",
                 records, "node-list peers may need; raise the soft limit (ulimit -n),",
                 "up to the hard limit of", limits.mHard);
}
}  // namespace

void CCommunicator::Initialize() {
    // Before Start: no reactor runs, and this thread builds the tables.
    gReactor_Role.Assert_Held();
    mIntermediate_Candidates.Set_Byte_Budget(gConfig.Get_Queue_Byte_Budget());
    mBest_Solutions.Set_Byte_Budget(gConfig.Get_Queue_Byte_Budget());
    const std::vector<CConfig::TNode_Record> nodes = gConfig.Get_Node_Vector();
    CExclusive_Lock outbound(mOutbound_Mutex);
    std::set<std::pair<std::string, std::uint16_t>> listed;
    for (const CConfig::TNode_Record& node : nodes) {
        // A node listed twice would get two sessions that claim one GUID
        // and every payload twice: it is connected to once.
        if (!listed.emplace(node.mAddress, node.mPort).second) {
            Log::Warning("Node", node.mAddress, node.mPort,
                         "is listed more than once in the node file; connecting to it once");
            continue;
        }
        const std::size_t id = ++mSession_ID_Counter;
        mOutbound_Sessions.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                   std::forward_as_tuple(*this, id, node.mAddress, node.mPort));
    }
}

bool CCommunicator::Start() { return Start(gConfig.Get_Bind_Address(), gConfig.Get_Bind_Port()); }

bool CCommunicator::Start(const std::string& address, int port) {
    if (mRunning) {
        // A second start would open a second listening socket and a second
        // set of connect tasks beside the running ones.
        Log::Error("Communicator already started");
        return false;
    }
    // No reactor runs until the end of Start.
    gReactor_Role.Assert_Held();
    if (port == 0) port = gConfig.Get_Bind_Port();
    if (port <= 0 || port > 65535) {
        Log::Error("Invalid bind port", port);
        return false;
    }
    const int init_error = Network_Init();
    if (init_error != 0) {
        Log::Error("Unable to initialize the networking subsystem, error:", init_error);
        return false;
    }

    mListen_Address = sockaddr_in{};
    mListen_Address.sin_family = AF_INET;
    mListen_Address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &mListen_Address.sin_addr) != 1) {
        Log::Error("Could not convert address to sockaddr address:", address);
        return false;
    }

    mListen_Socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (mListen_Socket < 0) {
        Log::Error("Could not allocate socket for connection to", address);
        return false;
    }
    const int reuse = 1;
    if (setsockopt(mListen_Socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        Log::Warning("Unable to set SO_REUSEADDR flag to the listening socket, binding may fail");
    }
    if (bind(mListen_Socket, reinterpret_cast<const sockaddr*>(&mListen_Address),
             sizeof(mListen_Address)) != 0) {
        Log::Error("Unable to bind to given address", address, port, Errno_Name(errno));
        Close_Node_Sockets();
        return false;
    }
    if (listen(mListen_Socket, Listen_Backlog) != 0) {
        Log::Error("Unable to create connection queue");
        Close_Node_Sockets();
        return false;
    }
    if (!Open_Wake_Pipe() || !Open_Sock_Set()) {  // each logs its own failure
        Close_Node_Sockets();
        return false;
    }

    Log::Debug("Starting sessions");
    mLocal_ID = Generate_GUIDv4();
    Load_Allow_List();

    {
        CExclusive_Lock outbound(mOutbound_Mutex);
        std::erase_if(mOutbound_Sessions, [&](const auto& entry) {
            return entry.second.Get_Target_Address() == address &&
                   entry.second.Get_Target_Port() == port;
        });
    }
    Read_Tables_As_Reactor();
    Warn_If_Descriptors_Short(mOutbound_Sessions.size());
    for (auto& [id, session] : mOutbound_Sessions) {
        if (!session.Start()) {
            // Nothing will accept on the socket without a reactor: close it,
            // so that a later start can bind the same address again.
            Close_Node_Sockets();
            return false;
        }
    }

    mRunning = true;
    mReactor_Thread = std::make_unique<std::thread>(&CCommunicator::Reactor_Thread_Fnc, this);
    return true;
}

bool CCommunicator::Open_Wake_Pipe() {
    if (pipe(mWake_Pipe) != 0) {
        Log::Error("Unable to create the reactor's wake pipe, error:", Get_Last_Socket_Error());
        mWake_Pipe[0] = mWake_Pipe[1] = -1;
        return false;
    }
    for (int fd : mWake_Pipe) {
        // A blocking pipe would hold the reactor in its drain, or a
        // registering thread in its write once the pipe is full.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            Log::Error("Unable to make the reactor's wake pipe non-blocking, error:",
                       Get_Last_Socket_Error());
            return false;
        }
        // Only a descriptor leaked into a child process; not worth failing for.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            Log::Warning("Unable to set close-on-exec on the reactor's wake pipe, error:",
                         Get_Last_Socket_Error());
        }
    }
    return true;
}

bool CCommunicator::Open_Sock_Set() {
    CLock registry(mRegistry_Mutex);
    if (!mSock_Set.Open()) {
        Log::Error("Unable to create the reactor's descriptor set, error:", Errno_Name(errno));
        return false;
    }
    for (int fd : {mListen_Socket, mWake_Pipe[0]}) {
        if (!mSock_Set.Add(fd)) {
            Log::Error("Unable to watch descriptor", fd,
                       "in the reactor's descriptor set, error:", Errno_Name(errno));
            return false;
        }
    }
    return true;
}

void CCommunicator::Close_Node_Sockets() {
    {
        CLock registry(mRegistry_Mutex);
        mSock_Set.Close();
    }
    if (mListen_Socket >= 0) closesocket(mListen_Socket);
    mListen_Socket = -1;
    for (int& fd : mWake_Pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void CCommunicator::Stop_Reactor() {
    mRunning = false;
    Wake_Reactor();
    if (mReactor_Thread && mReactor_Thread->joinable()) mReactor_Thread->join();
    mReactor_Thread.reset();
}

void CCommunicator::Terminate() {
    mRunning = false;
    End_Peer_Waits();
    // A caller blocked in Finalize_Communication re-checks its condition,
    // which now holds.
    Notify_Finalization();
    if (mReactor_Thread && mReactor_Thread->joinable()) {
        Stop_Reactor();
    } else {
        Log::Debug("No joinable reactor thread present during Terminate call");
    }
    // The reactor has ended: this thread owns the tables now.
    gReactor_Role.Assert_Held();
    Read_Tables_As_Reactor();

    bool outbound_ok = true;
    for (auto& [id, session] : mOutbound_Sessions) outbound_ok = session.Terminate() && outbound_ok;
    if (!outbound_ok) Log::Error("Some outbound channels were unable to terminate");

    bool inbound_ok = true;
    for (auto& [id, session] : mInbound_Sessions) inbound_ok = session.Terminate() && inbound_ok;
    if (!inbound_ok) Log::Error("Some inbound channels were unable to terminate");

    Reset_To_Load_State();
}

void CCommunicator::Reset_To_Load_State() {
    // Back to the state of a freshly loaded library, so that a new init and
    // start in the same process work: the terminated sessions go, the
    // listening socket is closed and the finalising flag is cleared.
    {
        CExclusive_Lock outbound(mOutbound_Mutex);
        CExclusive_Lock inbound(mInbound_Mutex);
        mOutbound_Sessions.clear();
        mInbound_Sessions.clear();
    }
    {
        CLock registry(mRegistry_Mutex);

        mSocket_Map.clear();
        mDeferred_Unregister.clear();
        mDeferred_Register.clear();
        mDefer_Socket_Changes = false;
        mRestart_Requests.clear();
    }
    mSuperseded.clear();
    mUnfinished_Removals.clear();
    mInvalidations.clear();
    mDelayed_Restarts.clear();
    mAccept_Paused = false;
    mAccept_Pause = std::chrono::milliseconds{0};
    Close_Node_Sockets();
    mSession_ID_Counter = 0;
    mFinalizing = false;
    mLocal_ID = Invalid_GUID;
    mListen_Address = sockaddr_in{};
    mAllow_List = false;
    mAllowed_Addresses.clear();
    mRefusals_Logged.clear();
}
