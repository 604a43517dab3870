// The exported C functions: the library-wide initialisation flag, argument
// checks, the mapping of communicator results to result codes, and the
// staging buffers through which received payloads are handed out in two
// calls.
//
// Thread safety: quorvel_init must finish before any other call and
// quorvel_deinit must not overlap any call (the initialisation flag is a
// plain byte). Each pop function has one process-wide staging buffer guarded
// by a mutex of its own, so pops from several threads are safe: each call is
// whole, though another thread may stage between a caller's two calls. The
// queues behind the has and pop functions carry their own lock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "communicator/communicator.h"
#include "config/config.h"
#include "guid/guid.h"
#include "logger/logger.h"
#include "pdu/pdu_format.h"
#include "quorvel.h"

extern CCommunicator gWorld;

namespace {

bool gInit_Flag = false;

// A candidate unit: header, generation (8), value count (8), the values and
// the source GUID (24). The largest payload the header announces must fit.
static_assert(Header_Length + 8 + 8 + 8 * QUORVEL_MAX_PAYLOAD_LENGTH + 24 <= Max_PDU_Size &&
                  Header_Length + 8 + 8 + 8 * (QUORVEL_MAX_PAYLOAD_LENGTH + 1) + 24 > Max_PDU_Size,
              "QUORVEL_MAX_PAYLOAD_LENGTH is the largest payload one unit carries");

// The one place where a communicator result becomes a result code. A failure
// is logged at Error with the calling function's text, when it has one.
int To_Result_Code(bool succeeded, const char* failure_message) {
    if (succeeded) return QUORVEL_OK;
    if (failure_message != nullptr) Log::Error(failure_message);
    return QUORVEL_FAILED;
}

using TBroadcast_Fnc = bool (CCommunicator::*)(std::span<const double>, std::uint64_t, const GUID&);
using TPop_Fnc = bool (CCommunicator::*)(std::vector<double>&, std::uint64_t&, GUID&);

int Broadcast(TBroadcast_Fnc broadcast, const char* debug_text, const char* failure_message,
              const double* values, std::uint64_t length, std::uint64_t generation,
              const GUID* source) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    if (values == nullptr || length == 0 || source == nullptr || *source == Invalid_GUID) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    if (length > QUORVEL_MAX_PAYLOAD_LENGTH) {
        // No peer would accept the unit: it would be lost and the
        // connection with it. The caller has to know.
        Log::Error("Payload length", length, "exceeds maximum length", QUORVEL_MAX_PAYLOAD_LENGTH,
                   "; not broadcast");
        return QUORVEL_INVALID_ARGUMENT;
    }

    Log::Debug(debug_text, length, "from GUID", *source);
    // The values are written to the peers straight from the caller's array,
    // which the call does not keep: the broadcast returns once they are sent
    // (or copied into the loopback queue).
    return To_Result_Code(
        (gWorld.*broadcast)(std::span<const double>(values, length), generation, *source),
        failure_message);
}

int Has_Foreign(bool (CCommunicator::*has)() const, bool* available, const char* debug_text) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    if (available == nullptr) return QUORVEL_INVALID_ARGUMENT;

    *available = (gWorld.*has)();
    if (debug_text != nullptr) Log::Debug(debug_text, *available ? 1 : 0);
    return QUORVEL_OK;
}

// One pop function's staged payload. The staging call replaces it only when
// the queue had something; nothing ever clears it, so a copy call may be
// repeated and always delivers the payload staged last.
struct TStaging {
    std::mutex& mutex;  // held for the whole of one call
    std::vector<double>& candidate_vec;
    std::uint64_t& len;
    std::uint64_t& gen;
    GUID& src;

    bool Holds_Payload() const {
        return !candidate_vec.empty() && len != 0 && !(src == Invalid_GUID);
    }
};

struct TPop_Texts {
    const char* staging;
    const char* copy;
};

// Both calls of the two-call protocol; the init flag is checked by the caller.
int Pop_Two_Call(TPop_Fnc pop, TStaging staging, const TPop_Texts& texts, double* values,
                 std::uint64_t* length, std::uint64_t* generation, GUID* source) {
    if (length == nullptr || generation == nullptr || source == nullptr) {
        return QUORVEL_INVALID_ARGUMENT;
    }

    std::lock_guard<std::mutex> lock(staging.mutex);
    if (values == nullptr) {
        if (!(gWorld.*pop)(staging.candidate_vec, staging.gen, staging.src)) {
            return QUORVEL_NO_DATA;
        }
        staging.len = staging.candidate_vec.size();
        Log::Debug(texts.staging, staging.len);
    } else {
        if (!staging.Holds_Payload()) return QUORVEL_INVALID_STATE;
        if (*length != staging.len) return QUORVEL_LENGTH_MISMATCH;
        std::copy(staging.candidate_vec.begin(), staging.candidate_vec.end(), values);
        Log::Debug(texts.copy, staging.len);
    }

    *length = staging.len;
    *generation = staging.gen;
    *source = staging.src;
    return QUORVEL_OK;
}

}  // namespace

extern "C" {

QUORVEL_API int quorvel_init(int level) {
    if (gInit_Flag) return QUORVEL_WRONG_INIT_STATE;
    gInit_Flag = true;

    CLogger::Initialize(static_cast<NDiagnostics_Level>(level));
    // A missing or faulty settings file is reported by the loader; the node
    // goes on with whatever the configuration then holds.
    gConfig.Load_Config(CConfig::Default_Config_Path);

    const bool initialized = gWorld.Initialize();
    if (initialized) Log::Info("Quorvel library successfully initialized");
    return To_Result_Code(initialized, "Unable to initialize communicator");
}

QUORVEL_API int quorvel_deinit(void) {
    if (!gInit_Flag) return QUORVEL_WRONG_INIT_STATE;

    if (!gWorld.Terminate()) return To_Result_Code(false, "Unable to terminate communicator");

    Log::Info("Quorvel library successfully deinitialized");
    // A later init reads the node list afresh; appending it again would give
    // every peer a second outbound session.
    gConfig.Clear_Node_Vector();
    CLogger::Deinitialize();
    gInit_Flag = false;
    return QUORVEL_OK;
}

QUORVEL_API int quorvel_start(const char* bind_address, int bind_port) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;

    bool started = false;
    if (bind_address != nullptr && bind_address[0] != '\0') {
        Log::Info("Override bind address", bind_address, bind_port);
        started = gWorld.Start(std::string(bind_address), bind_port);
    } else {
        started = gWorld.Start();
    }

    if (started) Log::Info("Communication started");
    return To_Result_Code(started, "Unable to start the communicator");
}

QUORVEL_API int quorvel_broadcast_candidate(const double* values, uint64_t length,
                                            uint64_t generation, const GUID* source) {
    return Broadcast(&CCommunicator::Broadcast_Candidate, "Broadcasting candidate of length",
                     "Unable to broadcast candidate", values, length, generation, source);
}

QUORVEL_API int quorvel_broadcast_best(double* values, uint64_t length, uint64_t generation,
                                       const GUID* source) {
    return Broadcast(&CCommunicator::Broadcast_Best_Solution,
                     "Broadcasting best solution of length", "Unable to broadcast best solution",
                     values, length, generation, source);
}

QUORVEL_API int quorvel_has_foreign_candidate(bool* available) {
    return Has_Foreign(&CCommunicator::Has_Intermediate_Candidate, available,
                       "Requested foreign candidate flag, value =");
}

QUORVEL_API int quorvel_has_foreign_best(bool* available) {
    return Has_Foreign(&CCommunicator::Has_Foreign_Best, available, nullptr);
}

QUORVEL_API int quorvel_pop_foreign_candidate(double* values, uint64_t* length,
                                              uint64_t* generation, GUID* source) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;

    static std::mutex staging_mutex;
    static std::vector<double> candidate_vec;
    static std::uint64_t len = 0;
    static std::uint64_t gen = 0;
    static GUID src = Invalid_GUID;

    return Pop_Two_Call(&CCommunicator::Pop_Intermediate_Candidate,
                        TStaging{staging_mutex, candidate_vec, len, gen, src},
                        TPop_Texts{"Requested foreign candidate (staging), length =",
                                   "Requested foreign candidate (copy), length ="},
                        values, length, generation, source);
}

QUORVEL_API int quorvel_pop_foreign_best(double* values, uint64_t* length, uint64_t* generation,
                                         GUID* source) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;

    static std::mutex staging_mutex;
    static std::vector<double> candidate_vec;
    static std::uint64_t len = 0;
    static std::uint64_t gen = 0;
    static GUID src = Invalid_GUID;

    return Pop_Two_Call(&CCommunicator::Pop_Foreign_Best,
                        TStaging{staging_mutex, candidate_vec, len, gen, src},
                        TPop_Texts{"Requested foreign best (staging), length =",
                                   "Requested foreign best (copy), length ="},
                        values, length, generation, source);
}

QUORVEL_API int quorvel_finalize(void) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    return To_Result_Code(gWorld.Finalize_Communication(), nullptr);
}

QUORVEL_API int quorvel_get_local_guid(GUID* guid) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    if (guid == nullptr) return QUORVEL_INVALID_ARGUMENT;

    *guid = gWorld.Get_Local_ID();
    return QUORVEL_OK;
}

// ---------------------------------------------------------------------------
// Peer status. Not part of the original eleven functions: they let a caller
// learn whether anyone is connected, and wait for it, instead of probing
// with broadcasts.

QUORVEL_API int quorvel_get_peer_count(uint64_t* outbound, uint64_t* inbound) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    if (outbound == nullptr || inbound == nullptr) return QUORVEL_INVALID_ARGUMENT;

    gWorld.Get_Peer_Count(*outbound, *inbound);
    return QUORVEL_OK;
}

QUORVEL_API int quorvel_wait_for_peers(uint64_t outbound, uint32_t timeout_ms) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;

    switch (gWorld.Wait_For_Peers(outbound, std::chrono::milliseconds(timeout_ms))) {
        case CCommunicator::NPeer_Wait::Reached:
            return QUORVEL_OK;
        case CCommunicator::NPeer_Wait::Timed_Out:
            return QUORVEL_NO_DATA;
        case CCommunicator::NPeer_Wait::Terminated:
            break;
    }
    // quorvel_deinit ended the wait: the library is no longer initialised.
    return QUORVEL_INVALID_STATE;
}

// ---------------------------------------------------------------------------
// Bounded finalisation. A peer that keeps its connection alive without ever
// finalising cannot be told from one still optimising without migrating, so
// quorvel_finalize may wait forever; this one lets the caller choose the
// bound.

QUORVEL_API int quorvel_finalize_for(uint32_t timeout_ms) {
    if (!gInit_Flag) return QUORVEL_INVALID_STATE;
    return gWorld.Finalize_Communication_For(std::chrono::milliseconds(timeout_ms))
               ? QUORVEL_OK
               : QUORVEL_TIMED_OUT;
}

}  // extern "C"
