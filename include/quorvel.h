/**
 * @file quorvel.h
 * @brief Public C interface of libquorvel.
 *
 * libquorvel links cooperating optimiser processes into a peer network over
 * TCP. Each process that loads the library is one node: it listens on its
 * own address, opens one outbound session to every node of its node list,
 * and trades candidate solutions and best solutions with its peers.
 *
 * @par Calling order
 * quorvel_init(), quorvel_start(), any number of broadcast, has and pop
 * calls, quorvel_finalize(), quorvel_deinit(). After quorvel_deinit() the
 * cycle may begin again in the same process. Every function returns one of
 * the QUORVEL_* result codes; a refused call changes nothing and writes no
 * output.
 *
 * @par Threads
 * The library keeps one state per process. quorvel_init() must return
 * before any other call is made, and quorvel_deinit() must not run while
 * any other call does, except quorvel_wait_for_peers(), which it ends.
 * Between the two, every function may be called from any thread, also
 * concurrently: broadcasts from several threads are written whole, one
 * after the other; each pop call is whole, but another thread may stage a
 * payload between a caller's staging call and its copy call (the copy then
 * reports QUORVEL_LENGTH_MISMATCH or delivers that payload), so a program
 * that pops one queue from several threads makes its two calls under a
 * lock of its own. All reading from the network happens on a thread the
 * library owns.
 *
 * @par What blocks
 * Only quorvel_finalize() and quorvel_wait_for_peers() wait for other
 * nodes. A broadcast never waits for a peer: it hands the payload to each
 * peer's socket, or to that peer's bounded outgoing buffer when the socket
 * takes no more just then, and returns; the library writes the buffer when
 * the socket has room. When a slow peer's buffer is full, its oldest
 * payloads are dropped, whole, and the drops are logged. Everything else
 * returns at once.
 *
 * @par Who hears whom
 * Payloads travel only on the sessions a node opened itself, that is to the
 * nodes of its own list; a node hears from the nodes whose lists name it.
 * So with every node listing every other (mesh) every node hears everyone;
 * with node i listing only node i+1 (ring) it sends to i+1 and hears from
 * i-1 alone; a node that lists nobody (local-only) sends to nobody but still
 * hears from the nodes that list it. A broadcast reaches the peers whose
 * sessions are operating at that moment and nobody else: nothing is kept
 * for a peer that connects later (see quorvel_wait_for_peers()).
 *
 * @par Limits
 * - At most #QUORVEL_MAX_PAYLOAD_LENGTH (8,185) values per payload: a
 *   longer payload does not fit in one unit on the wire, and a broadcast of
 *   one is refused with QUORVEL_INVALID_ARGUMENT.
 * - Each of the two incoming queues keeps at most 10 payloads per source
 *   GUID. When an eleventh arrives from the same source, the payload with
 *   that source's lowest generation is dropped, which may be the one that
 *   arrived; the others stay. Pops serve the sources in turn, the lowest
 *   generation of a source first. Sources are told apart per connection:
 *   a peer sending under another peer's GUID fills a list of its own. A
 *   queue holds at most 1,024 sources at once, and one connection at most
 *   256 of them: a payload from a new source beyond either bound evicts the
 *   source whose newest payload arrived longest ago, taken from that
 *   connection, or for the queue's bound from the connection holding the
 *   most sources. Pops serve the connections in turn, and within each its
 *   sources in turn. A source whose payloads have all been taken out is
 *   forgotten.
 * - Each incoming queue keeps at most 64 MiB of payload values (about a
 *   thousand of the largest payloads); queue-budget-mb in the [network]
 *   section of quorvel.ini sets another budget, 1 to 65,536 MiB. A payload
 *   beyond it drops the lowest generation of the stalest source of the
 *   connection holding the most bytes, so no peer can push out another
 *   peer's payloads while it holds more than that one. Memory the queues
 *   took is given back to the system once they run empty.
 * - A node serves as many sessions as the process may open descriptors
 *   (RLIMIT_NOFILE). One node-list line may expand to at most 1,024 nodes;
 *   the whole list may hold as many as the hard open-file limit leaves room
 *   for, two descriptors each (the node's own session and the peer's
 *   connection back) after 24 for the node itself: 500 with a limit of
 *   1,024. quorvel_start() logs a warning when the soft limit is below what
 *   the list may need; raise it (ulimit -n) up to the hard limit.
 * - Only IPv4 literals are read, in the settings and in the node list; host
 *   names are not resolved.
 *
 * @par Hostile peers
 * A connection's first unit must be its handshake: anything else, or a
 * header announcing more than a handshake, ends it at once, and one that
 * has not shaken hands after 10 seconds is closed. At most 64 connections
 * wait for their handshake at once; one more closes the oldest of them.
 * The log lines a peer can cause (faults, refusals, accepted and lost
 * connections) are limited per kind and address to a few a second; the
 * rest are counted in a line "Suppressed N more lines like: ...".
 *
 * @par Security
 * Any host that can reach the listening port can connect, hand in payloads
 * under any source GUID and take part in finalisation: there is no
 * authentication and no encryption. Bind to an address of a private network
 * (bind-address in quorvel.ini) or keep the port behind a firewall. With
 * allow-list = true in the [network] section, a node accepts connections
 * only from the addresses in its node list; that checks addresses, not
 * identities. Switches in quorvel.ini take true/false, yes/no, on/off or
 * 1/0 in any case; an allow-list value that is none of these fails
 * quorvel_init() rather than leave the node open.
 *
 * @par Configuration
 * quorvel_init() reads "quorvel.ini" and the node list it names from the
 * process's working directory; the quorvel-check tool reports what a node
 * would misread in them.
 *
 * @par Dead peers
 * A session that hears nothing from its peer for 5 seconds (half the
 * peer-timeout, when that is shorter) asks it, once a second, for a
 * keepalive reply, on both ends of every connection. One that hears
 * nothing for peer-timeout seconds ([network] section, 3 to 3600, default
 * 12), or whose sent data stays unacknowledged that long, is ended: a peer
 * whose host crashed, froze or was cut off is noticed on both sides within
 * about peer-timeout plus one second, and its sessions are made again as
 * soon as it can be reached.
 *
 * The header is plain C99 and usable from C++.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>
#include <wchar.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/** @cond INTERNAL */
#if defined(_WIN32)
#if defined(QUORVEL_BUILDING)
#define QUORVEL_API __declspec(dllexport)
#else
#define QUORVEL_API __declspec(dllimport)
#endif
#else
#define QUORVEL_API __attribute__((visibility("default")))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

#ifndef GUID_DEFINED
/** @cond INTERNAL */
#define GUID_DEFINED
/** @endcond */
/**
 * @brief 16-byte identifier in the Windows layout.
 *
 * Identifies a node (quorvel_get_local_guid()) and the source of a payload.
 * Two GUIDs are equal when all 16 bytes are equal. The all-zero value is
 * the invalid GUID: it is refused as a payload source.
 */
typedef struct _GUID {
    uint32_t Data1;   /**< First group: 8 hexadecimal digits in the text form. */
    uint16_t Data2;   /**< Second group: 4 digits. */
    uint16_t Data3;   /**< Third group: 4 digits. */
    uint8_t Data4[8]; /**< Fourth (2 bytes) and fifth (6 bytes) groups. */
} GUID;
#endif

/**
 * @name Result codes
 * Every function returns one of these. The value 1 is not used.
 * @{
 */
/** Success. */
#define QUORVEL_OK 0
/** quorvel_init() while initialised, or quorvel_deinit() while not. */
#define QUORVEL_WRONG_INIT_STATE 2
/** Any other function while not initialised; also a pop copy call while
 *  nothing is staged. */
#define QUORVEL_INVALID_STATE 3
/** The network could not be brought up (quorvel_start()). */
#define QUORVEL_FAILED 4
/** A required pointer is null, a length is 0 or above
 *  #QUORVEL_MAX_PAYLOAD_LENGTH, or a source GUID is all zero. */
#define QUORVEL_INVALID_ARGUMENT 5
/** A pop staging call found nothing waiting; a wait ran out of time. */
#define QUORVEL_NO_DATA 6
/** A pop copy call gave a length other than the staged payload's. */
#define QUORVEL_LENGTH_MISMATCH 7
/** @} */

/**
 * @brief The most values one payload can carry.
 *
 * A unit on the wire holds at most 65,535 bytes; after its header and
 * fields that leaves room for 8,185 doubles. A longer broadcast is refused
 * with QUORVEL_INVALID_ARGUMENT and nothing is sent.
 */
#define QUORVEL_MAX_PAYLOAD_LENGTH 8185

/**
 * @name Diagnostics levels
 * Thresholds for quorvel_init(): every message up to the given level is
 * written to standard output, one line each, as
 * "[local date and time] LEVEL : message".
 * @{
 */
#define QUORVEL_LOG_NONE 0    /**< Nothing. */
#define QUORVEL_LOG_ERROR 1   /**< Failures. */
#define QUORVEL_LOG_WARNING 2 /**< Failures and doubtful settings. */
#define QUORVEL_LOG_INFO 3    /**< Also the node's start, stop and session changes. */
#define QUORVEL_LOG_DEBUG 4   /**< Also every call and every unit. */
#define QUORVEL_LOG_VERBOSE 5 /**< Everything. */
/** @} */

/**
 * @brief Initialise the library and read the configuration.
 *
 * Creates the logger with the given threshold, reads "quorvel.ini" and the
 * node list it names (default "nodes.txt") from the working directory, and
 * prepares one outbound session, not yet connected, per listed node. A
 * missing or faulty settings file does not make the call fail: the cause is
 * logged at Error and the node goes on with the defaults, or with the values
 * read before the fault (run quorvel-check on the directory to see them).
 *
 * @param level  one of the QUORVEL_LOG_* levels.
 * @retval QUORVEL_OK                initialised.
 * @retval QUORVEL_WRONG_INIT_STATE  already initialised; nothing changed.
 * @retval QUORVEL_FAILED            a security setting (allow-list) has a
 *                                   value that is no switch; logged at
 *                                   Error, and the library stays
 *                                   uninitialised.
 *
 * @par Threads
 * Must return before any other call of the library is made. Calls that
 * overlap quorvel_deinit() anyway are run one after the other, never
 * together.
 * @par Blocks
 * Only to read the two files.
 */
QUORVEL_API int quorvel_init(int level);

/**
 * @brief Stop the network and the logger.
 *
 * Stops the library's thread, closes every session and the listening socket,
 * and destroys the logger. Queued payloads are discarded. The library may be
 * initialised again afterwards. Peers are not told: call quorvel_finalize()
 * first for an orderly end.
 *
 * @retval QUORVEL_OK                deinitialised.
 * @retval QUORVEL_WRONG_INIT_STATE  not initialised.
 *
 * @par Threads
 * Must not run while any other call of the library runs, except
 * quorvel_wait_for_peers(): a thread blocked in it is woken and gets
 * QUORVEL_INVALID_STATE.
 * @par Blocks
 * Until the library's thread and connection attempts have ended: a
 * pending attempt is given up within its 0.1 s poll slice, so this takes a
 * fraction of a second (0.2 s measured with attempts pending).
 */
QUORVEL_API int quorvel_deinit(void);

/**
 * @brief Listen, and start connecting to the peers.
 *
 * Binds the listening socket, draws the node's GUID, drops the listed nodes
 * that name this node's own address and port (so that one list can serve
 * all nodes), starts one connection attempt per remaining node, retried
 * until it succeeds, and starts the library's thread. Returns before any
 * session is operating: wait with quorvel_wait_for_peers() before the first
 * broadcast, or it reaches nobody.
 *
 * @param bind_address  IPv4 address to listen on, in dotted-decimal text; a
 *                      null or empty string uses bind-address from
 *                      quorvel.ini and ignores @p bind_port.
 * @param bind_port     TCP port to listen on with @p bind_address; 0 uses
 *                      bind-port from quorvel.ini.
 * @retval QUORVEL_OK             listening and connecting.
 * @retval QUORVEL_INVALID_STATE  not initialised.
 * @retval QUORVEL_FAILED         the address is not an IPv4 literal, the port
 *                                is out of range or cannot be bound, or the
 *                                node is already started; logged at Error.
 *
 * @par Threads
 * Any thread, once.
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_start(const char* bind_address, int bind_port);

/**
 * @brief Send an intermediate candidate to every operating outbound peer.
 *
 * The values are written to the peers' sockets straight from @p values,
 * and copied once for the peers whose sockets take no more just then; the
 * array is not kept and may be reused as soon as the call returns.
 * Peers whose sessions are not operating yet do not get the payload, and
 * nothing is kept for them. A call before quorvel_start() is accepted and
 * sends nothing. With
 * loopback-candidates = true in quorvel.ini, the payload also enters this
 * node's own candidate queue.
 *
 * @param values      @p length doubles.
 * @param length      number of values, 1 to #QUORVEL_MAX_PAYLOAD_LENGTH.
 * @param generation  any number; receivers take the lowest generation of a
 *                    source first and drop it first when the queue is full.
 * @param source      GUID of the optimiser that produced the payload; must
 *                    not be all zero.
 * @retval QUORVEL_OK                handed to every operating outbound peer.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p values or @p source null, @p length 0
 *                                   or above #QUORVEL_MAX_PAYLOAD_LENGTH (this
 *                                   one logged at Error), or @p source all
 *                                   zero; nothing sent.
 *
 * A peer whose connection fails during the send is dropped and reconnected;
 * the call still succeeds for the others.
 *
 * @par Threads
 * Any thread; broadcasts from several threads go out whole, one after the
 * other.
 * @par Blocks
 * Never for a peer: only while the payload is handed to the sockets and
 * the outgoing buffers of slow peers.
 */
QUORVEL_API int quorvel_broadcast_candidate(const double* values, uint64_t length,
                                            uint64_t generation, const GUID* source);

/**
 * @brief Send a best solution to every operating outbound peer.
 *
 * The same as quorvel_broadcast_candidate(), for the best-solution queue of
 * the peers. @p values is declared without const but only read.
 *
 * @param values      @p length doubles (only read).
 * @param length      number of values, 1 to #QUORVEL_MAX_PAYLOAD_LENGTH.
 * @param generation  any number, ordered as for candidates.
 * @param source      GUID of the optimiser; must not be all zero.
 * @retval QUORVEL_OK                handed to every operating outbound peer.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p values or @p source null, @p length 0
 *                                   or above #QUORVEL_MAX_PAYLOAD_LENGTH, or
 *                                   @p source all zero; nothing sent.
 *
 * @par Threads
 * Any thread.
 * @par Blocks
 * As quorvel_broadcast_candidate().
 */
QUORVEL_API int quorvel_broadcast_best(double* values, uint64_t length, uint64_t generation,
                                       const GUID* source);

/**
 * @brief Whether a candidate from a peer is waiting.
 *
 * @param available  set to true when the candidate queue holds a payload.
 * @retval QUORVEL_OK                @p available written.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p available is null.
 *
 * @par Threads
 * Any thread; the answer may be out of date by the time it is used.
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_has_foreign_candidate(bool* available);

/**
 * @brief Whether a best solution from a peer is waiting.
 *
 * @param available  set to true when the best-solution queue holds a payload.
 * @retval QUORVEL_OK                @p available written.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p available is null.
 *
 * @par Threads
 * Any thread.
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_has_foreign_best(bool* available);

/**
 * @brief Take one received candidate, in two calls.
 *
 * Staging call, @p values null: takes one payload out of the candidate queue
 * into this function's staging buffer and reports its length, generation and
 * source. Copy call, @p values pointing to room for that many doubles and
 * @p *length set to that length: copies the staged values out and reports
 * the same three again. The staged payload stays until the next successful
 * staging call, so a copy call may be repeated.
 *
 * @code
 * uint64_t length, generation;
 * GUID source;
 * if (quorvel_pop_foreign_candidate(NULL, &length, &generation, &source) == QUORVEL_OK) {
 *     double* values = malloc(length * sizeof *values);
 *     quorvel_pop_foreign_candidate(values, &length, &generation, &source);
 * }
 * @endcode
 *
 * @param values      null for the staging call; room for @p *length doubles
 *                    for the copy call.
 * @param length      out: the staged payload's length (at most
 *                    #QUORVEL_MAX_PAYLOAD_LENGTH); in for the copy call.
 * @param generation  out: the staged payload's generation.
 * @param source      out: the staged payload's source GUID.
 * @retval QUORVEL_OK                staged, or copied.
 * @retval QUORVEL_INVALID_STATE     not initialised, or a copy call before
 *                                   anything was staged.
 * @retval QUORVEL_INVALID_ARGUMENT  @p length, @p generation or @p source is
 *                                   null; nothing taken from the queue.
 * @retval QUORVEL_NO_DATA           staging call with nothing waiting; the
 *                                   outputs and the staged payload stay as
 *                                   they were.
 * @retval QUORVEL_LENGTH_MISMATCH   copy call with @p *length other than the
 *                                   staged length; nothing written.
 *
 * @par Threads
 * Any thread. Each call is whole, but another thread's staging call may come
 * between a caller's two calls: a program that pops candidates from several
 * threads makes each pair of calls under a lock of its own. Independent of
 * quorvel_pop_foreign_best().
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_pop_foreign_candidate(double* values, uint64_t* length,
                                              uint64_t* generation, GUID* source);

/**
 * @brief Take one received best solution, in two calls.
 *
 * The same as quorvel_pop_foreign_candidate(), for the best-solution queue,
 * with a staging buffer of its own.
 *
 * @param values      null for the staging call; room for @p *length doubles
 *                    for the copy call.
 * @param length      out: the staged length; in for the copy call.
 * @param generation  out: the staged generation.
 * @param source      out: the staged source GUID.
 * @retval QUORVEL_OK                staged, or copied.
 * @retval QUORVEL_INVALID_STATE     not initialised, or nothing staged yet.
 * @retval QUORVEL_INVALID_ARGUMENT  a required pointer is null.
 * @retval QUORVEL_NO_DATA           nothing waiting.
 * @retval QUORVEL_LENGTH_MISMATCH   copy call with another length.
 *
 * @par Threads
 * As quorvel_pop_foreign_candidate().
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_pop_foreign_best(double* values, uint64_t* length, uint64_t* generation,
                                         GUID* source);

/**
 * @brief Announce the end to the peers and wait for the inbound ones.
 *
 * Sends a finalize unit on every operating outbound session, stops
 * reconnecting lost outbound sessions, and waits until every inbound peer
 * has finalised too or lost its connection. Payloads may still be popped
 * afterwards. Returns at once on a node that was never started.
 *
 * @retval QUORVEL_OK             every inbound peer has finished.
 * @retval QUORVEL_INVALID_STATE  not initialised.
 *
 * @par Threads
 * Any one thread; it blocks only its caller.
 * @par Blocks
 * Without a time limit, for as long as an inbound peer stays connected
 * without finalising. A peer that ends without finalising counts as
 * finished once its connection closes, or after 60 seconds of silence.
 * quorvel_finalize_for() is the same with a time limit.
 */
QUORVEL_API int quorvel_finalize(void);

/**
 * @brief This node's GUID.
 *
 * Drawn at random by quorvel_start(); the same on every call until
 * quorvel_deinit().
 *
 * @param guid  out: the node's GUID, all zero before quorvel_start().
 * @retval QUORVEL_OK                written.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p guid is null.
 *
 * @par Threads
 * Any thread.
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_get_local_guid(GUID* guid);

/**
 * @name Peer status
 * Whether anyone is connected, and a wait for it. quorvel_start() returns
 * before any session is operating, and a broadcast reaches only the peers
 * whose sessions are operating at that moment; these two tell a program
 * when its broadcasts will be heard.
 * @{
 */

/**
 * @brief The number of operating sessions, outbound and inbound.
 *
 * A session is operating once its handshake has completed and until its
 * connection is lost or the peer finalises. The outbound count is the
 * number of peers a broadcast reaches now; the inbound count is the number
 * of peers that can send to this node now.
 *
 * @param outbound  out: operating sessions this node opened.
 * @param inbound   out: operating sessions peers opened to this node.
 * @retval QUORVEL_OK                both written.
 * @retval QUORVEL_INVALID_STATE     not initialised.
 * @retval QUORVEL_INVALID_ARGUMENT  @p outbound or @p inbound is null;
 *                                   nothing written.
 *
 * @par Threads
 * Any thread; the counts may change right after the call.
 * @par Blocks
 * No.
 */
QUORVEL_API int quorvel_get_peer_count(uint64_t* outbound, uint64_t* inbound);

/**
 * @brief Wait until at least @p outbound outbound sessions are operating.
 *
 * Wakes as soon as a session becomes operating (it does not poll), and
 * returns at once when enough already are. Typical use, right after
 * quorvel_start(): wait for every listed peer before the first broadcast.
 *
 * @code
 * if (quorvel_wait_for_peers(1, 10000) != QUORVEL_OK) {
 *     fprintf(stderr, "no peer after 10 s
");
 * }
 * @endcode
 *
 * @param outbound    the number of operating outbound sessions to wait for;
 *                    0 returns at once.
 * @param timeout_ms  the longest wait, in milliseconds; 0 only looks.
 * @retval QUORVEL_OK             at least @p outbound are operating.
 * @retval QUORVEL_NO_DATA        the time ran out first.
 * @retval QUORVEL_INVALID_STATE  not initialised, or quorvel_deinit() ran
 *                                on another thread and ended the wait.
 *
 * @par Threads
 * Any thread, also several at once. This is the one call that
 * quorvel_deinit() may overlap: it ends the wait.
 * @par Blocks
 * Up to @p timeout_ms. A node that was not started, or whose peers are not
 * running, waits the whole time.
 */
QUORVEL_API int quorvel_wait_for_peers(uint64_t outbound, uint32_t timeout_ms);

/** @} */

/**
 * @name Bounded finalisation
 * quorvel_finalize() waits for as long as an inbound peer stays connected
 * without finalising, and a peer that only keeps its connection alive
 * cannot be told from one that is still optimising without sending. This
 * function lets the caller choose how long to wait.
 * @{
 */

/** quorvel_finalize_for() ran out of time; the same value as
 *  #QUORVEL_NO_DATA, which quorvel_wait_for_peers() returns then. */
#define QUORVEL_TIMED_OUT 6

/**
 * @brief quorvel_finalize() with a time limit.
 *
 * Sends a finalize unit on every operating outbound session, stops
 * reconnecting lost outbound sessions, and waits until every inbound peer
 * has finalised too or lost its connection, or until @p timeout_ms have
 * passed. Finalisation stays begun when the time runs out: the peers have
 * been told, and a later call sends the units again to the sessions still
 * operating and waits again. Returns at once on a node that was never
 * started.
 *
 * @code
 * if (quorvel_finalize_for(30000) == QUORVEL_TIMED_OUT) {
 *     fprintf(stderr, "a peer did not finish within 30 s; leaving anyway\n");
 * }
 * quorvel_deinit();
 * @endcode
 *
 * @param timeout_ms  the longest wait, in milliseconds; 0 sends the units
 *                    and only looks.
 * @retval QUORVEL_OK             every inbound peer has finished.
 * @retval QUORVEL_TIMED_OUT      the time ran out first (value 6).
 * @retval QUORVEL_INVALID_STATE  not initialised.
 *
 * @par Threads
 * Any one thread; it blocks only its caller.
 * @par Blocks
 * Up to @p timeout_ms, plus the broadcast of the finalize units (as
 * quorvel_broadcast_candidate()).
 */
QUORVEL_API int quorvel_finalize_for(uint32_t timeout_ms);

/** @} */

/**
 * @name Support functions
 * Need no initialisation and may be called from any thread; none blocks.
 * @{
 */

/**
 * @brief The text form of a GUID as a new wide string.
 *
 * Stores in @p *out a new array of 39 wide characters: the braced upper-case
 * form, such as {01234567-89AB-CDEF-0123-456789ABCDEF}, and a terminating
 * zero. Release it with support_CoTaskMemFree().
 *
 * @param guid  the GUID to write.
 * @param out   out: the new array.
 * @retval 0                         written.
 * @retval QUORVEL_INVALID_ARGUMENT  @p guid or @p out is null; nothing written.
 */
QUORVEL_API int support_StringFromCLSID(const GUID* guid, wchar_t** out);

/**
 * @brief Release an array from support_StringFromCLSID().
 *
 * @param block  the array, or null (nothing happens).
 * @return 0.
 */
QUORVEL_API int support_CoTaskMemFree(void* block);

/**
 * @brief A new random GUID, for an optimiser to name itself as a source.
 *
 * @return 16 bytes from the system's random device.
 */
QUORVEL_API GUID Generate_GUIDv4(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
