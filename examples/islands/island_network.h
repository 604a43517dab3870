// An island's view of the peer network, on the public C interface only:
// joining (init + start), broadcasting its best and a few members, taking in
// what peers sent with the two-call pop protocol, and leaving (finalize +
// deinit). Counts what it sent and received, per source.
//
// Not thread safe: one optimiser thread owns the object. The destructor
// leaves the network when Leave was not called, so an early return cannot
// leave the library initialised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel.h"

namespace islands {

struct TPayload {
    std::vector<double> values;
    std::uint64_t generation;
    GUID source;
};

// Braced upper-case text of a GUID, the form the library logs.
std::string Guid_Text(const GUID& guid);

class CIsland_Network {
public:
    CIsland_Network() = default;
    CIsland_Network(const CIsland_Network&) = delete;
    CIsland_Network& operator=(const CIsland_Network&) = delete;
    ~CIsland_Network();

    // quorvel_init(log_level) then quorvel_start with the configured
    // address; on failure `error` names the call and its result code.
    bool Join(int log_level, std::string& error);

    // quorvel_finalize then quorvel_deinit; false (with `error`) on failure.
    bool Leave(std::string& error);

    const GUID& Local_Guid() const { return mGuid; }

    bool Broadcast_Best(const std::vector<double>& values, std::uint64_t generation);
    bool Broadcast_Candidate(const std::vector<double>& values, std::uint64_t generation);

    // One payload from each queue, or nothing when that queue is empty.
    std::optional<TPayload> Pop_Best();
    std::optional<TPayload> Pop_Candidate();

    std::uint64_t Sent() const { return mSent; }
    std::uint64_t Received() const { return mReceived; }
    const std::map<std::string, std::uint64_t>& Received_By_Source() const {
        return mReceived_By_Source;
    }
    // Forgets the receive counts (used after the warm-up greetings).
    void Reset_Received();

private:
    using TPop_Fnc = int (*)(double*, uint64_t*, uint64_t*, GUID*);
    std::optional<TPayload> Pop(TPop_Fnc pop);

    bool mJoined = false;
    GUID mGuid{};
    std::uint64_t mSent = 0;
    std::uint64_t mReceived = 0;
    std::map<std::string, std::uint64_t> mReceived_By_Source;
};

}  // namespace islands
