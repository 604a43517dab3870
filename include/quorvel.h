/*
 * quorvel.h - public C interface of libquorvel.
 *
 * libquorvel links cooperating optimiser processes into a peer network over
 * TCP. Each process that loads the library is one node: it listens on its
 * own address, opens one session to every node of its node list, and trades
 * candidate solutions and best solutions with its peers.
 *
 * Calling order: quorvel_init, quorvel_start, any number of broadcast, has
 * and pop calls, quorvel_finalize, quorvel_deinit. Every function returns one
 * of the QUORVEL_* result codes below.
 *
 * Threads: quorvel_init must return before any other call is made, and
 * quorvel_deinit must not run while any other call does. Between the two,
 * every function may be called from any thread, also concurrently:
 * broadcasts from several threads are written whole, one after the other;
 * each pop call is whole, but another thread may stage a payload between a
 * caller's staging call and its copy call (the copy then reports
 * QUORVEL_LENGTH_MISMATCH or delivers that payload). quorvel_finalize
 * blocks only its own caller.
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

#if defined(_WIN32)
#  if defined(QUORVEL_BUILDING)
#    define QUORVEL_API __declspec(dllexport)
#  else
#    define QUORVEL_API __declspec(dllimport)
#  endif
#else
#  define QUORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef GUID_DEFINED
#define GUID_DEFINED
/* 16-byte identifier in the Windows layout. The all-zero value is invalid. */
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
#endif

/* Result codes. The value 1 is not used. */
#define QUORVEL_OK 0
#define QUORVEL_WRONG_INIT_STATE 2 /* init while initialised, deinit while not */
#define QUORVEL_INVALID_STATE 3    /* not initialised, or nothing staged to copy */
#define QUORVEL_FAILED 4           /* the communicator reported failure */
#define QUORVEL_INVALID_ARGUMENT 5 /* null pointer, zero length or invalid GUID */
#define QUORVEL_NO_DATA 6          /* staging call found nothing waiting */
#define QUORVEL_LENGTH_MISMATCH 7  /* copy call length differs from the staged one */

/* The largest number of values one broadcast may carry: a longer payload
 * does not fit in one unit and is refused with QUORVEL_INVALID_ARGUMENT. */
#define QUORVEL_MAX_PAYLOAD_LENGTH 8185

/* Diagnostics levels for quorvel_init: messages up to this level are
 * written to standard output. */
#define QUORVEL_LOG_NONE 0
#define QUORVEL_LOG_ERROR 1
#define QUORVEL_LOG_WARNING 2
#define QUORVEL_LOG_INFO 3
#define QUORVEL_LOG_DEBUG 4
#define QUORVEL_LOG_VERBOSE 5

/* Initialise the library: create the logger with the given threshold, read
 * "quorvel.ini" and the node list from the working directory, and prepare
 * one outbound session per listed node. */
QUORVEL_API int quorvel_init(int level);

/* Stop the network and the logger. */
QUORVEL_API int quorvel_deinit(void);

/* Listen and connect. A null or empty bind_address uses the configured
 * address and port; otherwise bind_port 0 means the configured port. */
QUORVEL_API int quorvel_start(const char* bind_address, int bind_port);

/* Send a payload to every connected peer. The values are written to the
 * peers straight from the caller's array, which the call does not keep: it
 * may be reused as soon as the call returns. A length above
 * QUORVEL_MAX_PAYLOAD_LENGTH is refused and nothing is sent. */
QUORVEL_API int quorvel_broadcast_candidate(const double* values, uint64_t length,
                                            uint64_t generation, const GUID* source);
QUORVEL_API int quorvel_broadcast_best(double* values, uint64_t length,
                                       uint64_t generation, const GUID* source);

/* Whether a payload from a peer is waiting. */
QUORVEL_API int quorvel_has_foreign_candidate(bool* available);
QUORVEL_API int quorvel_has_foreign_best(bool* available);

/* Two-call protocol: call first with values == NULL to take one payload out
 * and learn its length, generation and source; then call with a buffer of
 * that many doubles and *length set to that length to copy it out. */
QUORVEL_API int quorvel_pop_foreign_candidate(double* values, uint64_t* length,
                                              uint64_t* generation, GUID* source);
QUORVEL_API int quorvel_pop_foreign_best(double* values, uint64_t* length,
                                         uint64_t* generation, GUID* source);

/* Announce finalisation to the peers and wait until the inbound peers have
 * finished. Blocks the caller. */
QUORVEL_API int quorvel_finalize(void);

/* This node's GUID; all zero before quorvel_start. */
QUORVEL_API int quorvel_get_local_guid(GUID* guid);

/* Support functions. support_StringFromCLSID stores in *out a new array of
 * 39 wide characters: the braced upper-case text form and a terminating
 * zero; release it with support_CoTaskMemFree. Both return 0;
 * support_StringFromCLSID returns QUORVEL_INVALID_ARGUMENT for a null
 * pointer and then writes nothing. */
QUORVEL_API int support_StringFromCLSID(const GUID* guid, wchar_t** out);
QUORVEL_API int support_CoTaskMemFree(void* block);

/* A new random GUID. */
QUORVEL_API GUID Generate_GUIDv4(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
