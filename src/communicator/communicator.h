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
//    taken by Finalize_Communication (setting mFinalizing and sending the
//    finalize units; then, after the outgoing buffers emptied without it,
//    waiting) and briefly by Notify_Finalization. mFinalizing
//    is atomic and read without it, so a thread holding a send mutex never
//    waits for it.
//  * mOutbound_Mutex guards the structure of mOutbound_Sessions,
//    mInbound_Mutex that of mInbound_Sessions. While the reactor runs it is
//    the only thread that inserts or erases sessions, and it does so under
//    the exclusive lock; its own reads need no lock (the tables are
//    GUARDED_BY their locks, and the reactor says it reads as their writer
//    with Read_Tables_As_Reactor, which only gReactor_Role may call). Caller threads walk the
//    tables under the shared lock: broadcasts and finalisation the outbound
//    table (for as long as their writes take, up to one deadline), the
//    finalisation predicate the inbound one (briefly). Two locks, so that
//    accepting a connection never waits behind a broadcast. Initialize,
//    Start and Terminate change the tables while no reactor exists.
//    The reactor never calls Notify_Finalization or waits for a connect task
//    while it holds the exclusive lock.
//  * CSession::mSend_Mutex guards one session's socket while it is written,
//    swapped or closed, and its outgoing buffer: a send holds it while it
//    writes what the socket takes without waiting and queues the rest; a
//    restart or Terminate holds it while it closes and replaces mSocket, so
//    no thread writes to a descriptor that has been closed and reused. No
//    thread ever waits for a peer while holding it. It is not recursive:
//    what runs with it held calls the _Locked variants.
//  * mRegistry_Mutex guards the reactor's registry (mSocket_Map, the
//    deferred lists and their flag; mSock_Set is changed under it, though
//    the set guards itself) and mRestart_Requests. It is held only for
//    short, non-blocking steps, never across a send or a wait.
//  * mPeers_Mutex guards the counts of operating sessions and each
//    session's mCounted_Operating and mCounted_GUID, and the record of
//    inbound losses that finalisation looks at (peer_status.cpp). It is a leaf, taken
//    after any of the others (a state change under a send mutex recounts),
//    and a caller waiting for peers holds it only while it looks at the
//    counts: the condition variable's wait releases it.
//
// The candidate queues' mutexes, mPeers_Mutex, the logger's line mutex,
// CSock_Set's own mutex and CSession::mRetry_Mutex are leaves: no other lock
// is taken while they are held. mRetry_Mutex guards nothing but the connect task's pause between
// attempts, which Stop_Connect_Task cuts short; it is never held together
// with mSend_Mutex.
//
// The mutexes are CMutex / CShared_Mutex (support/thread_safety.h) and the
// fields they guard are marked GUARDED_BY, so a clang build with
// -Wthread-safety checks what this comment says. State that only the reactor
// touches is GUARDED_BY(gReactor_Role), a role the reactor thread asserts
// where it starts. The one place the analysis cannot follow is the
// broadcast, which holds one send mutex per session across its loop
// (session_broadcast.cpp).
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
// byte to mWake_Pipe, so a socket registered while the reactor waits is
// watched at once, whichever backend the descriptor set waits with.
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
#include "support/sock_set.h"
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

// The reactor's role: the thread that owns the session tables' structure
// and the reactor-only state of the communicator and its sessions. The
// reactor thread asserts it where it starts; Initialize, Start and
// Terminate, which touch the same state, assert it while no reactor runs.
// One role for the process, as a node is one process.
inline CThread_Role gReactor_Role;

class CCommunicator {
  public:
    class CSession;

    CCommunicator();
    virtual ~CCommunicator();

    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    // Lifecycle (communicator_lifecycle.cpp).
    void Initialize();
    bool Start();
    bool Start(const std::string& address, int port);
    void Terminate();

    // Payload exchange (communicator.cpp). A broadcast takes the values as a
    // span of the caller's array: they are written to the peers straight from
    // it and copied only for the loopback. (There is no overload for a
    // vector, which converts to the span.)
    // A broadcast cannot fail as a whole: a peer whose unit does not go out
    // is dropped and reconnected, the others get theirs.
    void Broadcast_Candidate(std::span<const double> values, std::uint64_t generation,
                             const GUID& source);
    void Broadcast_Best_Solution(std::span<const double> values, std::uint64_t generation,
                                 const GUID& source);
    void Add_Intermediate_Candidate(const std::vector<double>& values, std::uint64_t generation,
                                    const GUID& source);
    void Add_Best_Solution(const std::vector<double>& values, std::uint64_t generation,
                           const GUID& source);
    // The same, taking the values over (the receive path hands decoded
    // units, with the id of the session they arrived on: the queues bound
    // and serve each connection's sources apart).
    void Add_Intermediate_Candidate(
        std::vector<double>&& values, std::uint64_t generation, const GUID& source,
        CCandidate_Queue::TConnection connection = CCandidate_Queue::Local_Connection);
    void Add_Best_Solution(
        std::vector<double>&& values, std::uint64_t generation, const GUID& source,
        CCandidate_Queue::TConnection connection = CCandidate_Queue::Local_Connection);
    bool Has_Intermediate_Candidate() const;
    bool Has_Foreign_Best() const;
    bool Pop_Intermediate_Candidate(std::vector<double>& values, std::uint64_t& generation,
                                    GUID& source);
    bool Pop_Foreign_Best(std::vector<double>& values, std::uint64_t& generation, GUID& source);
    const GUID& Get_Local_ID() const;

    // Finalisation (communicator.cpp).
    // Returns once every inbound peer has finished, or the node goes down.
    void Finalize_Communication();
    // The same, giving up after `timeout`: true when the peers finished,
    // false when the time ran out (the units are sent and finalisation stays
    // begun either way, so a later call only waits again).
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

    // Quiet passes between two statistics lines of the sweep.
    static constexpr int Statistics_Period = 10;
    // Inbound connections that may wait for their handshake at once.
    static constexpr std::size_t Max_Unshaken_Connections = 64;

    // Reactor and socket registry (reactor.cpp).
    void Reactor_Thread_Fnc() REQUIRES(gReactor_Role);
    // False (logged) when the descriptor set refuses the socket, which is
    // then not registered; a deferred registration that fails invalidates
    // its session after the walk instead.
    bool Register_Socket(int socket, std::size_t id);
    bool Watch(int socket, std::size_t id) REQUIRES(mRegistry_Mutex);
    void Unregister_Socket(int socket, std::size_t id);
    // `claimant` is completing its handshake as `guid` (identity.cpp). No
    // session is dropped for it: a claim of a GUID that another operating
    // session of the same table holds is logged (once in a while per GUID),
    // and an older inbound holder is probed at once, so that a dead one goes
    // within the peer timeout. Returns true (the claim stands).
    bool Supercede_Session(const GUID& guid, const CSession& claimant) REQUIRES(gReactor_Role);
    // A second inbound claim of `guid` is logged now (at most once a minute
    // per GUID); reactor thread.
    bool Claim_Warning_Due(const GUID& guid) REQUIRES(gReactor_Role);

    // Asks the reactor to restart a lost outbound session (any thread;
    // restarts.cpp, as are the invalidations).
    void Request_Restart(std::size_t id);
    // The reactor found a session lost while a caller's unit was being
    // written on its socket: it invalidates the session once that write is
    // over instead of waiting for it (reactor thread).
    void Request_Invalidation(std::size_t id) REQUIRES(gReactor_Role);

    // One session of `guid` more (or less) counted as operating
    // (peer_status.cpp); the counts are of distinct GUIDs.
    void Count_Operating(bool outbound, const GUID& guid, bool operating) REQUIRES(mPeers_Mutex);
    // An inbound session of `guid` lost its connection just now.
    void Note_Inbound_Loss(const GUID& guid) REQUIRES(mPeers_Mutex);
    // Ends every wait for peers: the node is going down.
    void End_Peer_Waits();

    using TSession_Table = std::unordered_map<std::size_t, CSession>;

    // Queues one unit for every operating outbound session, never waiting
    // for a peer; `droppable` for payloads (session_outbox.cpp).
    void Send_To_Operating_Outbound(const pdu::TEncoded_Unit& encoded, bool droppable);
    // Waits, at most `limit`, until no operating outbound session has units
    // waiting in its outgoing buffer.
    void Wait_For_Outboxes(std::chrono::milliseconds limit);
    // The reactor watches a session's socket for room while units wait in
    // its outgoing buffer (any thread; session_outbox.cpp).
    void Want_Writable(int socket, std::size_t id);
    void Drop_Writable(int socket);
    // Writes the waiting units of every session whose socket has room
    // (reactor thread).
    void Flush_Writable(const std::vector<int>& writable) REQUIRES(gReactor_Role);
    void Broadcast(NOpcode opcode, std::span<const double> values, std::uint64_t generation,
                   const GUID& source, CCandidate_Queue& loopback);
    // Every inbound peer (by GUID) has announced finalisation, or has no
    // connection and lost none within the reconnect window.
    bool All_Inbound_Finished() const REQUIRES_SHARED(mInbound_Mutex);
    void Wake_Reactor();
    void Stop_Reactor();
    void Reset_To_Load_State() REQUIRES(gReactor_Role);  // and no other thread in the tables
    bool Open_Wake_Pipe();
    // Opens mSock_Set and watches the listening socket and the wake pipe in
    // it; logs a failure.
    bool Open_Sock_Set();
    void Close_Node_Sockets();

    // Reactor helpers (reactor.cpp, the sweeps in sweeps.cpp); all run on the
    // reactor thread.
    // A readable descriptor of one walk, with its session as registered
    // when the walk began.
    struct TReady {
        int mSocket;
        bool mMapped;
        std::size_t mSession_ID;
    };
    void Dispatch_Ready_Sockets(const std::vector<int>& ready) REQUIRES(gReactor_Role);
    // The readable descriptors, in mWalk; registry changes are deferred
    // until End_Walk.
    const std::vector<TReady>& Begin_Walk(const std::vector<int>& ready) REQUIRES(gReactor_Role);
    void End_Walk() REQUIRES(gReactor_Role);
    // One pass of the reactor loop.
    void Reactor_Pass(int& statistics_countdown, std::chrono::steady_clock::time_point& last_sweep)
        REQUIRES(gReactor_Role);
    void Dispatch_Ready_Socket(const TReady& item) REQUIRES(gReactor_Role);
    void Accept_Connection() REQUIRES(gReactor_Role);
    // Allow-list (allow_list.cpp). Load_Allow_List runs in Start;
    // Admit_Connection closes (and logs, at most once a minute per address)
    // a connection the allow-list does not take, and returns false for it.
    void Load_Allow_List() REQUIRES(gReactor_Role);
    bool Admit_Connection(int fd, const sockaddr_in& peer) REQUIRES(gReactor_Role);
    // Stops watching the listening socket for a growing pause after accept
    // found no descriptor, and watches it again once the pause is over.
    void Pause_Accepting(int error) REQUIRES(gReactor_Role);
    void Resume_Accepting_When_Due() REQUIRES(gReactor_Role);
    // How long a pass waits for input: a second, or less when a pause or a
    // delayed restart ends sooner, or a removal is still to be finished.
    std::chrono::microseconds Next_Wait_Timeout() const REQUIRES(gReactor_Role);
    void Apply_Deferred_Socket_Changes() REQUIRES(mRegistry_Mutex, gReactor_Role);
    void Leave_Deferring_Mode();
    void Forget_Deferred_Registration(int fd, std::size_t id);
    // `quiet`: the wait timed out; only such passes count towards the
    // statistics lines.
    void Periodic_Sweep(int& statistics_countdown, bool quiet) REQUIRES(gReactor_Role);
    void Idle_Sweep(TSession_Table& table) REQUIRES(gReactor_Role);
    // One table's share of the sweep for silent peers (liveness.cpp): asks
    // a peer that said nothing for a while for a word, and ends a session
    // that heard nothing for the peer timeout.
    void Check_Peers(TSession_Table& table) REQUIRES(gReactor_Role);
    std::pair<std::size_t, std::size_t> Count_Sessions(const TSession_Table& table) const
        REQUIRES(gReactor_Role);
    void Drop_Superseded_Sessions() REQUIRES(gReactor_Role);
    // Closes and removes every session that has ended (end of every pass).
    void Sweep_Ended_Sessions() REQUIRES(gReactor_Role);
    // Unregisters (if still registered), terminates and erases one session.
    // The erasure needs the table's exclusive lock, which a broadcast may
    // hold shared up to its deadline: the reactor does not wait for it but
    // finishes the removal on a later pass (Finish_Removals).
    void Remove_Session(TSession_Table& table, std::size_t id) REQUIRES(gReactor_Role);
    // Erases one session from its table if the table's exclusive lock is
    // free now; false when it is not.
    bool Erase_Session(const TSession_Table& table, std::size_t id) REQUIRES(gReactor_Role);
    void Erase_When_Free(const TSession_Table& table, std::size_t id) REQUIRES(gReactor_Role);
    void Finish_Removals() REQUIRES(gReactor_Role);
    // At most Max_Unshaken_Connections inbound connections wait for their
    // handshake; one more pushes out the oldest of them.
    void Limit_Unshaken_Connections() REQUIRES(gReactor_Role);
    // The reactor, the tables' one writer, reads them without their locks:
    // from here to the end of the calling function the analysis takes them
    // as held shared. Only the reactor's role may say so.
    void Read_Tables_As_Reactor() const REQUIRES(gReactor_Role)
        ASSERT_SHARED_CAPABILITY(mOutbound_Mutex, mInbound_Mutex) {}
    void Perform_Restarts() REQUIRES(gReactor_Role);
    void Perform_Invalidations() REQUIRES(gReactor_Role);
    CSession* Find_Session(std::size_t id) REQUIRES(gReactor_Role);

    TSession_Table mOutbound_Sessions GUARDED_BY(mOutbound_Mutex);
    TSession_Table mInbound_Sessions GUARDED_BY(mInbound_Mutex);
    std::unordered_map<int, std::size_t> mSocket_Map GUARDED_BY(mRegistry_Mutex);
    std::size_t mSession_ID_Counter GUARDED_BY(gReactor_Role) = 0;
    CCandidate_Queue mIntermediate_Candidates;
    CCandidate_Queue mBest_Solutions;
    CMutex mFinalize_Mutex ACQUIRED_BEFORE(mOutbound_Mutex, mInbound_Mutex);
    std::condition_variable mFinalize_Condition;
    // Moved by every Notify_Finalization under mFinalize_Mutex: a notice
    // cannot fall between the finalising caller's check and its wait.
    std::uint64_t mFinalize_Notices GUARDED_BY(mFinalize_Mutex) = 0;
    sockaddr_in mListen_Address{};
    int mListen_Socket = -1;  // set by Start before the reactor exists
    // The watched descriptors, opened by Start. Changed under mRegistry_Mutex
    // together with mSocket_Map; the reactor waits on it without that lock
    // (the set guards its own record and never locks across the wait),
    // through mSock_Set_Waiter.
    CSock_Set mSock_Set GUARDED_BY(mRegistry_Mutex);
    CSock_Set& mSock_Set_Waiter = mSock_Set;
    std::unique_ptr<std::thread> mReactor_Thread;
    std::atomic<bool> mRunning{false};
    std::list<int> mDeferred_Unregister GUARDED_BY(mRegistry_Mutex);
    std::list<std::pair<int, std::size_t>> mDeferred_Register GUARDED_BY(mRegistry_Mutex);
    bool mDefer_Socket_Changes GUARDED_BY(mRegistry_Mutex) = false;
    // Sockets registered during a walk whose sessions have units waiting:
    // watched for room once they are registered.
    std::list<int> mDeferred_Writers GUARDED_BY(mRegistry_Mutex);
    std::atomic<bool> mFinalizing{false};
    GUID mLocal_ID = Invalid_GUID;  // written by Start before any session starts

    // The structure of each session table: held exclusively to insert or
    // erase, shared by caller threads that walk a table. The reactor reads
    // them without (Read_Tables_As_Reactor).
    mutable CShared_Mutex mOutbound_Mutex ACQUIRED_BEFORE(mRegistry_Mutex);
    mutable CShared_Mutex mInbound_Mutex ACQUIRED_BEFORE(mRegistry_Mutex);
    // The reactor's registry (mSocket_Map, the deferred lists and their
    // flag, and the changes of mSock_Set) and also mRestart_Requests.
    mutable CMutex mRegistry_Mutex;
    std::vector<std::size_t> mRestart_Requests GUARDED_BY(mRegistry_Mutex);
    std::vector<std::size_t> mSuperseded GUARDED_BY(gReactor_Role);
    // Sessions terminated and waiting for their table's exclusive lock to
    // be erased.
    std::vector<std::pair<const TSession_Table*, std::size_t>> mUnfinished_Removals
        GUARDED_BY(gReactor_Role);
    // The walk's ready sockets, kept between passes so that a pass does
    // not allocate.
    std::vector<TReady> mWalk GUARDED_BY(gReactor_Role);
    std::vector<int> mReady GUARDED_BY(gReactor_Role);     // what the wait found ready
    std::vector<int> mWritable GUARDED_BY(gReactor_Role);  // what the wait found with room
    std::vector<std::size_t> mFlush_Walk GUARDED_BY(gReactor_Role);  // their sessions
    // Payloads dropped because their session had not shaken hands yet.
    std::uint64_t mEarly_Payloads_Total GUARDED_BY(gReactor_Role) = 0;
    std::vector<std::size_t> mInvalidations GUARDED_BY(gReactor_Role);
    int mWake_Pipe[2] = {-1, -1};  // written to end the reactor's wait early
    // One receive pass at a time. Two of the largest units fit, so a stream
    // of them is mostly decoded where it lies.
    std::vector<std::uint8_t> mRead_Ahead GUARDED_BY(gReactor_Role);
    // Restarts that failed, to be tried again when due.
    struct TDelayed_Restart {
        std::size_t mSession_ID;
        std::chrono::steady_clock::time_point mDue;
    };
    std::vector<TDelayed_Restart> mDelayed_Restarts GUARDED_BY(gReactor_Role);
    bool mAccept_Paused GUARDED_BY(gReactor_Role) = false;
    std::chrono::milliseconds mAccept_Pause GUARDED_BY(gReactor_Role){0};
    std::chrono::steady_clock::time_point mAccept_Resume GUARDED_BY(gReactor_Role){};

    // The allow-list (allow_list.cpp): set by Start before the reactor
    // exists, read by the reactor afterwards.
    bool mAllow_List = false;
    std::unordered_set<in_addr_t> mAllowed_Addresses;  // network byte order
    // When each refused address was last logged.
    std::unordered_map<in_addr_t, std::chrono::steady_clock::time_point> mRefusals_Logged
        GUARDED_BY(gReactor_Role);

    // The counts below and every session's mCounted_Operating; a leaf.
    mutable CMutex mPeers_Mutex;
    std::condition_variable mPeers_Condition;  // notified on every change of the counts
    // Operating sessions per peer GUID: a peer counts once, however many of
    // its sessions operate.
    std::unordered_map<GUID, std::size_t> mOperating_Outbound GUARDED_BY(mPeers_Mutex);
    std::unordered_map<GUID, std::size_t> mOperating_Inbound GUARDED_BY(mPeers_Mutex);
    // When an inbound session of each GUID last lost its connection: a
    // finalising node waits a while for such a peer to come back.
    std::unordered_map<GUID, std::chrono::steady_clock::time_point> mInbound_Losses
        GUARDED_BY(mPeers_Mutex);
    // When a second claim of each GUID was last logged; reactor thread only.
    std::unordered_map<GUID, std::chrono::steady_clock::time_point> mClaims_Logged;
    // Moved by Terminate; a wait that sees it move ends.
    std::uint64_t mTerminations GUARDED_BY(mPeers_Mutex) = 0;
};
