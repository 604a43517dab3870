// CCommunicator::CSession: one TCP connection to a peer, outbound (to a
// node-list entry, made by a connect task) or inbound (accepted by the
// reactor). Which thread may touch which field is said beside each; the
// communicator's locking design is in communicator.h.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "communicator/communicator.h"
#include "communicator/outbox.h"
#include "guid/guid.h"
#include "support/thread_safety.h"

class CCommunicator::CSession {
  public:
    // Outbound session to a configured peer.
    CSession(CCommunicator& communicator, std::size_t id, const std::string& address,
             std::uint16_t port);
    // Inbound session for a socket just returned by accept.
    CSession(CCommunicator& communicator, std::size_t id, int socket);
    ~CSession();

    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    bool Start();  // outbound only (session_connect.cpp)
    bool Send(pdu::ISerializable& unit);
    // Queues an encoded unit (session_outbox.cpp): written at once when the
    // socket takes it, else kept whole in the outgoing buffer; never waits
    // for the peer. A write that fails ends the session (false).
    bool Send_Encoded(const pdu::TEncoded_Unit& encoded, bool droppable = false);
    // A broadcast's payload for this session, if it still operates; `flat`
    // is the broadcast's one copy of the unit, made by the first session
    // that has to keep it.
    void Send_Payload(const pdu::TEncoded_Unit& encoded, COutbox::TBytes& flat);
    // For the reactor thread, which must never wait: replies and keepalive
    // requests are queued like any unit. When a caller holds the socket
    // just then, the reply is left out: the caller's unit is traffic for
    // the peer as well.
    bool Send_Without_Waiting(pdu::ISerializable& unit);
    // Writes what waits in the outgoing buffer while the socket takes it
    // (reactor thread, when the socket has room).
    void Flush_Outbox() REQUIRES(gReactor_Role);
    // This operating session has units waiting in its outgoing buffer.
    bool Has_Waiting_Units();
    // Why the receive path ended the connection, for the reactor's
    // "Connection lost" line (reactor thread).
    std::string Take_Loss_Reason() REQUIRES(gReactor_Role);
    // The reason text for the errno of a failed socket call.
    static std::string Errno_Loss_Reason(int error);
    // The sweep's look at the peer (liveness.cpp): asks a silent peer for a
    // word, and tells whether it has been silent for longer than `timeout`.
    enum class NLiveness { Alive, Dead };
    NLiveness Check_Peer(std::chrono::milliseconds timeout) REQUIRES(gReactor_Role);
    // Asks the peer for a word at once (another session claimed its GUID,
    // and a dead holder must be found soon); reactor thread.
    void Probe() REQUIRES(gReactor_Role);
    bool Process_Incoming_Data() REQUIRES(gReactor_Role);  // the receive path
    // The same framing and decoding over any byte source (tests, fuzzing).
    bool Process_Incoming_Data(IByte_Source& source) REQUIRES(gReactor_Role);
    bool Keepalive() REQUIRES(gReactor_Role);
    bool Invalidate_Session();
    // The same for the reactor thread, which must not wait for a caller's
    // write: when one holds the socket, the session stops being read at
    // once and is invalidated once the write is over.
    bool Invalidate_Session_Without_Waiting() REQUIRES(gReactor_Role);
    bool Terminate();
    void Set_State(NSession_State state);
    // Milliseconds since bytes last arrived on the connection (or since the
    // session was made, before any did).
    std::int64_t Get_Idle_Time() const;
    // Milliseconds since the session was made.
    std::int64_t Get_Age() const;
    void Supercede_Session(const CSession& superseded) const REQUIRES(gReactor_Role);

    const std::string& Get_Target_Address() const { return mTarget_Address; }
    std::uint16_t Get_Target_Port() const { return mTarget_Port; }
    NSession_State Get_Session_State() const { return mState.load(); }
    const GUID& Get_Remote_GUID() const REQUIRES(gReactor_Role) { return mRemote_GUID; }
    bool Is_Outbound() const { return mOutbound; }
    // The connection was given up (invalidated); an inbound session never
    // reconnects, so nothing more arrives on it.
    bool Is_Lost() const { return mLost.load(); }
    // Handshake done and connection not given up: the session carries
    // payloads. A session lost while the node finalises keeps its Operating
    // state (it is not restarted) but does not count.
    bool Is_Operating() const {
        return mState.load() == NSession_State::Operating && !mLost.load();
    }
    // Nothing more will come over this session's connection, and it will not
    // be made again: lost, and not an outbound session waiting for its
    // restart.
    bool Has_Ended() const {
        return mLost.load() && (!mOutbound || mState.load() != NSession_State::Pending);
    }
    std::size_t Get_Session_ID() const { return mSession_ID; }
    int Get_Socket() const { return mSocket.load(); }
    // The GUID the session was counted under once it operated; invalid
    // before that (peer_status.cpp).
    // The caller holds its communicator's mPeers_Mutex, which the analysis
    // cannot tell from mCommunicator.mPeers_Mutex: not checked here.
    const GUID& Get_Counted_GUID() const NO_THREAD_SAFETY_ANALYSIS { return mCounted_GUID; }

    // Closes the socket of a lost outbound session and starts a new connect
    // task. Called by the reactor for queued restarts (session_connect.cpp).
    bool Restart() REQUIRES(gReactor_Role);
    // The pause before the next attempt after a failed restart.
    std::chrono::milliseconds Get_Restart_Pause() const { return mRestart_Pause; }

    // Stops a retrying connect task and closes the socket without logging:
    // for the communicator's destructor, when the logger may be gone.
    void Shutdown_Quietly();

  private:
    // Holds a connect task between its registration and its handshake
    // (tests/unit/reactor_test.cpp).
    friend class CReactor_Probe;

    // Connect side (session_connect.cpp).
    bool Start_Locked() REQUIRES(mSend_Mutex);
    bool Connect_Task(std::chrono::milliseconds initial_pause);
    // One attempt, bounded by the connect timeout; false with errno set.
    bool Connect_Once();
    bool Wait_Before_Retry(std::chrono::milliseconds pause);
    void Stop_Connect_Task();
    // Options every session socket carries (session.cpp).
    static void Configure_Socket(int fd);

    bool Invalidate_Session_Locked() REQUIRES(mSend_Mutex);
    // Brings the communicator's operating counts up to date with this
    // session's state and connection, and wakes the peer waiters
    // (peer_status.cpp). Called after every change of either; any thread,
    // any lock but mPeers_Mutex held.
    void Recount_Operating() EXCLUDES(mCommunicator.mPeers_Mutex);
    // The body of Terminate and Shutdown_Quietly; only Terminate logs.
    bool Terminate_Session(bool logging);
    // Terminated under the send mutex, so that a connect task that checks
    // the state under it either sees it or comes first.
    void Mark_Terminated(bool logging) REQUIRES(mSend_Mutex);
    // The send path (session_outbox.cpp): writes the unit at once when
    // nothing waits before it and the socket takes it, and keeps the rest
    // whole in the outgoing buffer; `flat` as for Send_Payload, or null.
    // False when the session has ended.
    bool Queue_Unit_Locked(const pdu::TEncoded_Unit& encoded, bool droppable, COutbox::TBytes* flat)
        REQUIRES(mSend_Mutex);
    // Logs the loss with its reason and invalidates the session.
    void Lose_Locked(const std::string& reason) REQUIRES(mSend_Mutex);
    // Counts payloads dropped for room, and logs them now and then.
    void Note_Dropped(std::size_t dropped) REQUIRES(mSend_Mutex);
    // Forgets what waits for a connection that is gone.
    void Clear_Outbox_Locked() REQUIRES(mSend_Mutex);
    // Sends the finalise unit at once when this node finalises: for a
    // session that completed its handshake after the node began (reactor
    // thread).
    void Send_Finalize_If_Finalizing();
    // Receive path helpers (session_receive.cpp); each returns false on a
    // fault it has logged, after which the pass invalidates the session.
    // One pass over what the source holds; Process_Incoming_Data runs it and
    // handles an allocation failure.
    bool Receive_Pass(IByte_Source& source) REQUIRES(gReactor_Role);
    bool Receive_Header_Bytes(IByte_Source& source, std::size_t& received) REQUIRES(gReactor_Role);
    // `queued`: the bytes this pass still has from the socket.
    bool Receive_Payload_Bytes(IByte_Source& source, std::uint64_t queued, std::size_t& received)
        REQUIRES(gReactor_Role);
    // The longest unit the peer may announce now.
    std::size_t Max_Unit_Length() const REQUIRES(gReactor_Role);
    void Grow_Receive_Buffer(std::size_t needed) REQUIRES(gReactor_Role);
    // Decodes a unit found whole in the source's buffer; false (nothing
    // taken) when the pass does not hold one there.
    bool Receive_Whole_Unit(IByte_Source& source, std::size_t& received, bool& ok)
        REQUIRES(gReactor_Role);
    // The unit in buffer[begin, end).
    bool Handle_Unit(std::vector<std::uint8_t>& buffer, std::size_t begin, std::size_t end)
        REQUIRES(gReactor_Role);
    bool Handle_Handshake(CByte_Serializer& reader) REQUIRES(gReactor_Role);
    bool Handle_Handshake_Reply(CByte_Serializer& reader) REQUIRES(gReactor_Role);
    template <typename TUnit>
    void Handle_Candidate(CByte_Serializer& reader) REQUIRES(gReactor_Role);
    void Handle_Keepalive(CByte_Serializer& reader) REQUIRES(gReactor_Role);
    void Handle_Finalize(CByte_Serializer& reader) REQUIRES(gReactor_Role);
    void Touch();
    bool Close_Socket() REQUIRES(mSend_Mutex);

    CCommunicator& mCommunicator;
    const std::size_t mSession_ID;
    std::atomic<std::chrono::steady_clock::rep> mLast_Activity;  // steady-clock ticks
    const std::chrono::steady_clock::time_point mCreated = std::chrono::steady_clock::now();
    std::string mTarget_Address;
    std::uint16_t mTarget_Port = 0;
    sockaddr_in mTarget_Sockaddr{};
    std::atomic<int> mSocket{-1};
    const bool mOutbound;
    std::atomic<NSession_State> mState{NSession_State::None};
    // Holds a unit that arrives over more than one receive pass; taken
    // when the first such unit comes (a unit that a pass holds whole is
    // decoded where it lies), so a session that never needs it costs no
    // 64 KiB. This and the receive state below belong to the reactor.
    std::vector<std::uint8_t> mReceive_Buffer GUARDED_BY(gReactor_Role);
    std::size_t mReceived GUARDED_BY(gReactor_Role) = 0;
    std::size_t mExpected_Length GUARDED_BY(gReactor_Role) = 0;
    std::uint32_t mKeepalive_Sequence_No GUARDED_BY(gReactor_Role) = 0;
    std::uint64_t mEarly_Payloads GUARDED_BY(gReactor_Role) = 0;  // dropped before the handshake
    std::atomic<bool> mConnect_Pending{false};
    std::atomic<bool> mLost{false};  // set when Invalidate_Session unregisters the socket
    // Whether this session is counted as operating: Operating and not lost.
    bool mCounted_Operating GUARDED_BY(mCommunicator.mPeers_Mutex) = false;
    // The GUID it is counted under: the remote GUID when it first operated,
    // kept for threads other than the reactor.
    GUID mCounted_GUID GUARDED_BY(mCommunicator.mPeers_Mutex) = Invalid_GUID;
    std::future<bool> mConnect_Task GUARDED_BY(mSend_Mutex);
    GUID mRemote_GUID GUARDED_BY(gReactor_Role) = Invalid_GUID;
    // A lost connection is retried after a growing pause, as a failed
    // connect is, unless it proved itself: it stayed Operating for a while
    // or carried a payload. A peer that answers the handshake and closes at
    // once (as a node does with a connection it supersedes) must not be
    // reconnected to in a busy loop. The reactor's, except
    // mCarried_Payload, which a broadcast sets.
    std::chrono::steady_clock::time_point mOperating_Since GUARDED_BY(gReactor_Role){};
    bool mReached_Operating GUARDED_BY(gReactor_Role) = false;
    std::atomic<bool> mCarried_Payload{false};
    std::chrono::milliseconds mRestart_Pause{0};
    CMutex mSend_Mutex;
    // Units the socket did not take at once, and whether the reactor
    // watches the socket for room.
    COutbox mOutbox GUARDED_BY(mSend_Mutex);
    bool mWrite_Interest GUARDED_BY(mSend_Mutex) = false;
    // Dropped payloads not yet logged, and when drops were last logged.
    std::uint64_t mDrops_Unlogged GUARDED_BY(mSend_Mutex) = 0;
    std::chrono::steady_clock::time_point mDrops_Logged GUARDED_BY(mSend_Mutex){};
    // Why the receive path ended the connection; reactor thread only.
    std::string mLoss_Reason;

    // Called by the connect task after it has registered its connection and
    // before it sends the handshake, with mSend_Mutex held; empty but in
    // tests, which hold the task there to act on the session meanwhile.
    std::function<void()> mBefore_Handshake;

    // Lets Terminate cut short the pause between two connect attempts.
    CMutex mRetry_Mutex;
    // Moved by Stop_Connect_Task under mRetry_Mutex; a pause that sees it
    // move ends, so a stop cannot fall between a task's check and its wait.
    std::uint64_t mStop_Notices GUARDED_BY(mRetry_Mutex) = 0;
    std::condition_variable mRetry_Condition;
};
