// An island's view of the peer network, on the public C interface only:
// joining (init + start), broadcasting its best and a few members, taking in
// what peers sent with the two-call pop protocol, and leaving (finalize +
// deinit). Counts what it sent and received, per source.
//
// Migrant convention of the demo's islands (C++, pagmo, Python, DEAP): a
// payload is the decision vector followed by its objective value, so n + 1
// doubles for an n-dimensional problem. The library carries payloads as
// plain arrays and knows nothing of this; it is an agreement between the
// islands, which lets a receiver take a migrant in without spending an
// evaluation on it (or, with --reevaluate, ignore the value and evaluate).
//
// Not thread safe: one optimiser thread owns the object. The destructor
// leaves the network when Leave was not called, so an early return cannot
// leave the library initialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

    // quorvel_finalize_for(timeout) then quorvel_deinit; false (with
    // `error`) on failure, or when a peer had not finished within `timeout`
    // (the node leaves all the same).
    bool Leave(std::chrono::milliseconds timeout, std::string& error);

    const GUID& Local_Guid() const { return mGuid; }

    // Whether at least `count` sessions to the listed peers are operating,
    // waiting up to `timeout` for them (quorvel_wait_for_peers, which
    // returns the moment the last one operates).
    bool Outbound_Operating(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds{0}) const;

    // Broadcast `x` with `fitness` appended as its last element.
    bool Broadcast_Best(std::span<const double> x, double fitness, std::uint64_t generation);
    bool Broadcast_Candidate(std::span<const double> x, double fitness, std::uint64_t generation);

    // One payload from each queue, or nothing when that queue is empty. A
    // payload of generation 0 is a greeting: returned, but not counted.
    std::optional<TPayload> Pop_Best();
    // Pop_Best passing by the held migrants: the warm-up's own pop.
    std::optional<TPayload> Pop_Network_Best() { return Pop(quorvel_pop_foreign_best); }
    std::optional<TPayload> Pop_Candidate();

    std::uint64_t Sent() const { return mSent; }
    std::uint64_t Received() const { return mReceived; }
    const std::map<std::string, std::uint64_t>& Received_By_Source() const {
        return mReceived_By_Source;
    }
    // Forgets the send count (used after the warm-up greetings; receives of
    // greetings are never counted).
    void Reset_Sent() { mSent = 0; }

    // Keeps a migrant popped before the optimiser could take it (a
    // neighbour released a moment earlier sent it while this island still
    // greeted): Pop_Best hands it out first, without counting it again.
    void Hold(TPayload payload) { mHeld.push_back(std::move(payload)); }

  private:
    using TPop_Fnc = int (*)(double*, uint64_t*, uint64_t*, GUID*);
    std::optional<TPayload> Pop(TPop_Fnc pop);
    void Stage(std::span<const double> x, double fitness);

    std::vector<double> mOutgoing;  // reused send buffer: x then fitness
    std::deque<TPayload> mHeld;     // popped in the warm-up, counted, not yet taken in

    bool mJoined = false;
    GUID mGuid{};
    std::uint64_t mSent = 0;
    std::uint64_t mReceived = 0;
    std::map<std::string, std::uint64_t> mReceived_By_Source;
};

}  // namespace islands
