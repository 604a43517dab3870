// The node's peer communicator: session tables, candidate queues, the
// listening socket, the reactor thread and the TCP sessions.
//
// Locking design
// --------------
// Locks, in the one order in which they may be nested:
//
//   mFinalize_Mutex  ->  mOutbound_Mutex / mInbound_Mutex (shared)  ->  CSession::mSend_Mutex
//                    ->  mRegistry_Mutex  ->  CCandidate_Queue's own mutex
//
//  * mFinalize_Mutex guards nothing but the finalising caller's wait; it is
//    taken by Finalize_Communication (setting mFinalizing, sending the
//    finalize units, waiting) and briefly by Notify_Finalization. mFinalizing
//    is atomic and read without it, so a thread holding a send mutex never
//    waits for it.
//  * mOutbound_Mutex guards the structure of mOutbound_Sessions,
//    mInbound_Mutex that of mInbound_Sessions. While the reactor runs it is
//    the only thread that inserts or erases sessions, and it does so under
//    the exclusive lock; its own reads need no lock. Caller threads walk the
//    tables under the shared lock: broadcasts and finalisation the outbound
//    table (for as long as their writes take, up to one deadline), the
//    finalisation predicate the inbound one (briefly). Two locks, so that
//    accepting a connection never waits behind a broadcast. Initialize,
//    Start and Terminate change the tables while no reactor exists.
//    The reactor never calls Notify_Finalization or waits for a connect task
//    while it holds the exclusive lock.
//  * CSession::mSend_Mutex guards one session's socket while it is written,
//    swapped or closed: Send holds it for the whole unit; a restart or
//    Terminate holds it while it closes and replaces mSocket, so no thread
//    writes to a descriptor that has been closed and reused. It is not
//    recursive: what runs with it held calls the _Locked variants.
//  * mRegistry_Mutex guards the reactor's registry (mSock_Set, mSocket_Map,
//    the deferred lists and their flag) and mRestart_Requests. It is held
//    only for short, non-blocking steps, never across a send or a wait.
//  * mPeers_Mutex guards the counts of operating sessions and each
//    session's mCounted_Operating (peer_status.cpp). It is a leaf, taken
//    after any of the others (a state change under a send mutex recounts),
//    and a caller waiting for peers holds it only while it looks at the
//    counts: the condition variable's wait releases it.
//
// The candidate queues' mutexes, mPeers_Mutex, the logger's line mutex and
// CSession::mRetry_Mutex are leaves: no other lock is taken while they are
// held. mRetry_Mutex guards nothing but the connect task's pause between
// attempts, which Stop_Connect_Task cuts short; it is never held together
// with mSend_Mutex.
//
// The mutexes are CMutex / CShared_Mutex (support/thread_safety.h) and the
// fields they guard are marked GUARDED_BY, so a clang build with
// -Wthread-safety checks what this comment says.
//
// Connect tasks take only mSend_Mutex of their own session and
// mRegistry_Mutex. A task registers its connection and sends its handshake
// within the hold of mSend_Mutex in which it checked the session's state, so
// a restart never comes between the two. No thread waits for a connect task
// while holding mRegistry_Mutex or that session's mSend_Mutex, so a connect
// task can always finish. A lost outbound session is never restarted on the
// thread that lost it (a caller's broadcast, a connect task, the receive
// path): the restart is queued in mRestart_Requests and performed by the
// reactor between passes, which is also the only thread that closes a
// registered socket while the node runs; it therefore never reads from a
// descriptor that another thread closed under it. Registrations write one
// byte to mWake_Pipe, so a socket registered while the reactor waits in
// select is watched at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "candidate_queue/candidate_queue.h"
#include "guid/guid.h"
#include "support/sockets.h"
#include "support/thread_safety.h"

class CByte_Serializer;
class IByte_Source;
namespace pdu {
class ISerializable;
struct TEncoded_Unit;
}  // namespace pdu
enum class NOpcode : std::uint8_t;

enum class NSession_State : std::uint32_t {
    None = 0,
    Handshaking = 1,
    Operating = 2,
    Terminated = 3,
    Pending = 4,
};

class CCommunicator {
  public:
    class CSession;

    CCommunicator();
    virtual ~CCommunicator();

    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    // Lifecycle (communicator_lifecycle.cpp).
    bool Initialize();
    bool Start();
    bool Start(const std::string& address, int port);
    bool Terminate();

    // Payload exchange (communicator.cpp). A broadcast takes the values as a
    // span of the caller's array: they are written to the peers straight from
    // it and copied only for the loopback. (There is no overload for a
    // vector, which converts to the span.)
    bool Broadcast_Candidate(std::span<const double> values, std::uint64_t generation,
                             const GUID& source);
    bool Broadcast_Best_Solution(std::span<const double> values, std::uint64_t generation,
                                 const GUID& source);
    void Add_Intermediate_Candidate(const std::vector<double>& values, std::uint64_t generation,
                                    const GUID& source);
    void Add_Best_Solution(const std::vector<double>& values, std::uint64_t generation,
                           const GUID& source);
    // The same, taking the values over (the receive path hands decoded units).
    void Add_Intermediate_Candidate(std::vector<double>&& values, std::uint64_t generation,
                                    const GUID& source);
    void Add_Best_Solution(std::vector<double>&& values, std::uint64_t generation,
                           const GUID& source);
    bool Has_Intermediate_Candidate() const;
    bool Has_Foreign_Best() const;
    bool Pop_Intermediate_Candidate(std::vector<double>& values, std::uint64_t& generation,
                                    GUID& source);
    bool Pop_Foreign_Best(std::vector<double>& values, std::uint64_t& generation, GUID& source);
    const GUID& Get_Local_ID() const;

    // Finalisation (communicator.cpp). Finalize_Communication waits without
    // a limit; Finalize_Communication_For gives up after `timeout` and then
    // answers false (the units are sent and finalisation stays begun either
    // way, so a later call only waits again).
    bool Finalize_Communication();
    bool Finalize_Communication_For(std::chrono::milliseconds timeout);

    // Peer status (peer_status.cpp): operating sessions, and a wait for
    // outbound ones that wakes on every change. Any thread.
    enum class NPeer_Wait { Reached, Timed_Out, Terminated };
    void Get_Peer_Count(std::uint64_t& outbound, std::uint64_t& inbound) const;
    // Blocks until at least `outbound` outbound sessions are operating, the
    // timeout passes, or Terminate runs.
    NPeer_Wait Wait_For_Peers(std::uint64_t outbound, std::chrono::milliseconds timeout);

  private:
    // Drives the reactor's steps in tests/unit/reactor_test.cpp.
    friend class CReactor_Probe;

    // What only the sessions (a nested class, with access) and the reactor
    // use.
    bool Is_Finalizing() const;
    void Notify_Finalization();
    // Sends the finalize units and waits until every inbound peer has
    // finished or `deadline` (none: no limit) passes; true when they have.
    bool Finalize_Until(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Reactor and socket registry (reactor.cpp).
    void Reactor_Thread_Fnc();
    void Register_Socket(int socket, std::size_t id);
    void Unregister_Socket(int socket, std::size_t id);
    // `claimant` is completing its handshake as `guid`. An inbound claim on
    // a GUID that an operating inbound session holds is refused (false; the
    // claimant is dropped after the reactor's pass). Outbound sessions are
    // never dropped: a claim that matches another operating outbound session
    // is only logged.
    bool Supercede_Session(const GUID& guid, const CSession& claimant);

    // Asks the reactor to restart a lost outbound session (any thread).
    void Request_Restart(std::size_t id);
    // The reactor found a session lost while a caller's unit was being
    // written on its socket: it invalidates the session once that write is
    // over instead of waiting for it (reactor thread).
    void Request_Invalidation(std::size_t id);

    // One session more (or less) counted as operating (peer_status.cpp).
    void Count_Operating(bool outbound, bool operating) REQUIRES(mPeers_Mutex);
    // Ends every wait for peers: the node is going down.
    void End_Peer_Waits();

    using TSession_Table = std::unordered_map<std::size_t, CSession>;

    void Send_To_Operating_Outbound(const pdu::TEncoded_Unit& encoded);
    void Broadcast(NOpcode opcode, std::span<const double> values, std::uint64_t generation,
                   const GUID& source, CCandidate_Queue& loopback);
    // Every inbound session is Terminated or has lost its connection.
    bool All_Inbound_Finished() const;  // REQUIRES: mInbound_Mutex held (shared) or reactor
    void Wake_Reactor();
    void Stop_Reactor();
    void Reset_To_Load_State();  // REQUIRES: no reactor, no other thread in the tables
    bool Open_Wake_Pipe();
    void Close_Node_Sockets();

    // Reactor helpers (reactor.cpp); all run on the reactor thread.
    // A readable descriptor of one walk, with its session as registered
    // when select returned.
    struct TReady {
        int mSocket;
        bool mMapped;
        std::size_t mSession_ID;
    };
    void Dispatch_Ready_Sockets(const fd_set& ready);
    // The readable descriptors, in mWalk; registry changes are deferred
    // until End_Walk.
    const std::vector<TReady>& Begin_Walk(const fd_set& ready);
    void End_Walk();
    // One pass of the reactor loop.
    void Reactor_Pass(int& statistics_countdown, std::chrono::steady_clock::time_point& last_sweep);
    void Dispatch_Ready_Socket(const TReady& item);
    void Accept_Connection();
    // Allow-list (allow_list.cpp). Load_Allow_List runs in Start;
    // Admit_Connection closes (and logs, at most once a minute per address)
    // a connection the allow-list does not take, and returns false for it.
    void Load_Allow_List();
    bool Admit_Connection(int fd, const sockaddr_in& peer);
    // Stops watching the listening socket for a growing pause after accept
    // found no descriptor, and watches it again once the pause is over.
    void Pause_Accepting(int error);
    void Resume_Accepting_When_Due();
    // The select timeout: a second, or less when a pause or a delayed
    // restart ends sooner.
    timeval Next_Select_Timeout() const;
    void Apply_Deferred_Socket_Changes() REQUIRES(mRegistry_Mutex);
    // `quiet`: select timed out; only such passes count towards the
    // statistics lines.
    void Periodic_Sweep(int& statistics_countdown, bool quiet);
    void Idle_Sweep(TSession_Table& table);
    std::pair<std::size_t, std::size_t> Count_Sessions(const TSession_Table& table) const;
    void Drop_Superseded_Sessions();
    // Closes and removes every session that has ended (end of every pass).
    void Sweep_Ended_Sessions();
    // Unregisters (if still registered), terminates and erases one session.
    void Remove_Session(TSession_Table& table, std::size_t id);
    void Perform_Restarts();
    void Perform_Invalidations();
    CSession* Find_Session(std::size_t id);

    TSession_Table mOutbound_Sessions;
    TSession_Table mInbound_Sessions;
    std::unordered_map<int, std::size_t> mSocket_Map GUARDED_BY(mRegistry_Mutex);
    std::size_t mSession_ID_Counter = 0;  // reactor, or before it exists
    CCandidate_Queue mIntermediate_Candidates;
    CCandidate_Queue mBest_Solutions;
    CMutex mFinalize_Mutex ACQUIRED_BEFORE(mOutbound_Mutex, mInbound_Mutex);
    std::condition_variable mFinalize_Condition;
    sockaddr_in mListen_Address{};
    int mListen_Socket = -1;  // set by Start before the reactor exists
    CSock_Set mSock_Set GUARDED_BY(mRegistry_Mutex);
    std::unique_ptr<std::thread> mReactor_Thread;
    std::atomic<bool> mRunning{false};
    std::list<int> mDeferred_Unregister GUARDED_BY(mRegistry_Mutex);
    std::list<std::pair<int, std::size_t>> mDeferred_Register GUARDED_BY(mRegistry_Mutex);
    bool mDefer_Socket_Changes GUARDED_BY(mRegistry_Mutex) = false;
    std::atomic<bool> mFinalizing{false};
    GUID mLocal_ID = Invalid_GUID;  // written by Start before any session starts

    // The structure of each session table. Not expressed as GUARDED_BY: the
    // reactor, their one writer, reads them without it.
    mutable CShared_Mutex mOutbound_Mutex ACQUIRED_BEFORE(mRegistry_Mutex);
    mutable CShared_Mutex mInbound_Mutex ACQUIRED_BEFORE(mRegistry_Mutex);
    CShared_Mutex& Table_Mutex(const TSession_Table& table) const;
    // The reactor's registry (mSock_Set, mSocket_Map, the deferred lists and
    // their flag) and also mRestart_Requests.
    mutable CMutex mRegistry_Mutex;
    std::vector<std::size_t> mRestart_Requests GUARDED_BY(mRegistry_Mutex);
    std::vector<std::size_t> mSuperseded;  // reactor thread only
    // The walk's ready sockets, kept between passes so that a pass does
    // not allocate; reactor thread only.
    std::vector<TReady> mWalk;
    // Payloads dropped because their session had not shaken hands yet.
    std::uint64_t mEarly_Payloads_Total = 0;  // reactor thread only
    std::vector<std::size_t> mInvalidations;  // reactor thread only
    int mWake_Pipe[2] = {-1, -1};             // written to make select return early
    // Reactor thread only: one receive pass at a time. Two of the largest
    // units fit, so a stream of them is mostly decoded where it lies.
    std::vector<std::uint8_t> mRead_Ahead;
    // Restarts that failed, to be tried again when due; reactor thread only.
    struct TDelayed_Restart {
        std::size_t mSession_ID;
        std::chrono::steady_clock::time_point mDue;
    };
    std::vector<TDelayed_Restart> mDelayed_Restarts;
    bool mAccept_Paused = false;                             // reactor thread only
    std::chrono::milliseconds mAccept_Pause{0};              // reactor thread only
    std::chrono::steady_clock::time_point mAccept_Resume{};  // reactor thread only

    // The allow-list (allow_list.cpp): set by Start before the reactor
    // exists, read by the reactor afterwards.
    bool mAllow_List = false;
    std::unordered_set<in_addr_t> mAllowed_Addresses;  // network byte order
    // When each refused address was last logged; reactor thread only.
    std::unordered_map<in_addr_t, std::chrono::steady_clock::time_point> mRefusals_Logged;

    // The counts below and every session's mCounted_Operating; a leaf.
    mutable CMutex mPeers_Mutex;
    std::condition_variable mPeers_Condition;  // notified on every change of the counts
    std::uint64_t mOperating_Outbound GUARDED_BY(mPeers_Mutex) = 0;
    std::uint64_t mOperating_Inbound GUARDED_BY(mPeers_Mutex) = 0;
    // Moved by Terminate; a wait that sees it move ends.
    std::uint64_t mTerminations GUARDED_BY(mPeers_Mutex) = 0;
};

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
    // Writes an encoded unit whole; a write that fails invalidates the session.
    bool Send_Encoded(const pdu::TEncoded_Unit& encoded);
    // For the reactor thread, which must never wait: replies and keepalive
    // requests go out whole at once or end the session (a peer that does
    // not read what it asked for is as good as gone). When a caller's unit
    // is being written on the socket just then, the reply is left out: that
    // unit is traffic for the peer as well.
    bool Send_Without_Waiting(pdu::ISerializable& unit);
    bool Process_Incoming_Data();  // receive path, reactor thread only
    // The same framing and decoding over any byte source (tests, fuzzing).
    bool Process_Incoming_Data(IByte_Source& source);
    bool Keepalive();
    bool Invalidate_Session();
    // The same for the reactor thread, which must not wait for a caller's
    // write: when one holds the socket, the session stops being read at
    // once and is invalidated once the write is over.
    bool Invalidate_Session_Without_Waiting();
    bool Terminate();
    void Set_State(NSession_State state);
    // Milliseconds since bytes last arrived on the connection (or since the
    // session was made, before any did).
    std::int64_t Get_Idle_Time() const;
    // Milliseconds since the session was made.
    std::int64_t Get_Age() const;
    void Supercede_Session(const CSession& superseded) const;

    const std::string& Get_Target_Address() const { return mTarget_Address; }
    std::uint16_t Get_Target_Port() const { return mTarget_Port; }
    NSession_State Get_Session_State() const { return mState.load(); }
    const GUID& Get_Remote_GUID() const { return mRemote_GUID; }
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
    // Writes one unit to every session of `sessions` within `limit`: see
    // session_broadcast.cpp. Caller threads (broadcasts, finalisation).
    static void Send_With_Deadline(const std::vector<CSession*>& sessions,
                                   const pdu::TEncoded_Unit& encoded,
                                   std::chrono::milliseconds limit);

    // Closes the socket of a lost outbound session and starts a new connect
    // task. Called by the reactor for queued restarts (session_connect.cpp).
    bool Restart();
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
    // One attempt; logs a connected descriptor the select set cannot hold
    // unless `misfit_logged` says it was logged already.
    bool Connect_Once(bool& misfit_logged);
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
    // `flags` adds MSG_DONTWAIT for a write that must not wait.
    std::int64_t Write_All(const pdu::TEncoded_Unit& encoded, int flags) REQUIRES(mSend_Mutex);
    bool Send_Encoded_Locked(const pdu::TEncoded_Unit& encoded, int flags) REQUIRES(mSend_Mutex);
    // The broadcast's steps (session_broadcast.cpp): write on from `done`
    // while the socket takes bytes; log, shut down a half-written unit's
    // connection and invalidate the session.
    enum class NWrite_Progress { Done, Blocked, Failed };
    NWrite_Progress Write_Without_Waiting(const pdu::TEncoded_Unit& encoded, std::size_t& done)
        REQUIRES(mSend_Mutex);
    void Give_Up_Unit(std::size_t done, std::size_t expected) REQUIRES(mSend_Mutex);
    // Receive path helpers (session_receive.cpp); each returns false on a
    // fault it has logged, after which the pass invalidates the session.
    // One pass over what the source holds; Process_Incoming_Data runs it and
    // handles an allocation failure.
    bool Receive_Pass(IByte_Source& source);
    bool Receive_Header_Bytes(IByte_Source& source, std::size_t& received);
    bool Receive_Payload_Bytes(IByte_Source& source, std::size_t& received);
    // Decodes a unit found whole in the source's buffer; false (nothing
    // taken) when the pass does not hold one there.
    bool Receive_Whole_Unit(IByte_Source& source, std::size_t& received, bool& ok);
    // The unit in buffer[begin, end).
    bool Handle_Unit(std::vector<std::uint8_t>& buffer, std::size_t begin, std::size_t end);
    bool Handle_Handshake(CByte_Serializer& reader);
    bool Handle_Handshake_Reply(CByte_Serializer& reader);
    template <typename TUnit>
    void Handle_Candidate(CByte_Serializer& reader);
    void Handle_Keepalive(CByte_Serializer& reader);
    void Handle_Finalize(CByte_Serializer& reader);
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
    // 64 KiB. Reactor thread only.
    std::vector<std::uint8_t> mReceive_Buffer;
    std::size_t mReceived = 0;                 // reactor thread only
    std::size_t mExpected_Length = 0;          // reactor thread only
    std::uint32_t mKeepalive_Sequence_No = 0;  // reactor thread only
    std::uint64_t mEarly_Payloads = 0;         // dropped before the handshake; reactor thread only
    std::atomic<bool> mConnect_Pending{false};
    std::atomic<bool> mLost{false};  // set when Invalidate_Session unregisters the socket
    // Whether this session is counted as operating: Operating and not lost.
    bool mCounted_Operating GUARDED_BY(mCommunicator.mPeers_Mutex) = false;
    std::future<bool> mConnect_Task GUARDED_BY(mSend_Mutex);
    GUID mRemote_GUID = Invalid_GUID;  // reactor thread only
    // A lost connection is retried after a growing pause, as a failed
    // connect is, unless it proved itself: it stayed Operating for a while
    // or carried a payload. A peer that answers the handshake and closes at
    // once (as a node does with a connection it supersedes) must not be
    // reconnected to in a busy loop. Reactor thread only, except
    // mCarried_Payload, which a broadcast sets.
    std::chrono::steady_clock::time_point mOperating_Since{};
    bool mReached_Operating = false;
    std::atomic<bool> mCarried_Payload{false};
    std::chrono::milliseconds mRestart_Pause{0};
    CMutex mSend_Mutex;

    // Called by the connect task after it has registered its connection and
    // before it sends the handshake, with mSend_Mutex held; empty but in
    // tests, which hold the task there to act on the session meanwhile.
    std::function<void()> mBefore_Handshake;

    // Lets Terminate cut short the pause between two connect attempts.
    CMutex mRetry_Mutex;
    std::condition_variable mRetry_Condition;
};
