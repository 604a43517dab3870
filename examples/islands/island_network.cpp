/*
 * Wraps the library's C calls in one object that joins, exchanges payloads and leaves. Join has to
 * succeed before broadcasts carry this island's GUID, and mJoined records whether there is a
 * library state to give back. Outgoing vectors pass through Stage into one shared buffer; incoming
 * ones pass through Pop, which counts them, while Pop_Best serves held payloads before it asks the
 * library.
 */
#include "island_network.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace islands {

std::string Guid_Text(const GUID& guid) {
    // The text takes 38 characters and a terminator, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

CIsland_Network::~CIsland_Network() {
    std::string ignored;
    // Leaving on an early return: the peers are told, nobody is waited for.
    if (mJoined) Leave(std::chrono::milliseconds(0), ignored);
}

bool CIsland_Network::Outbound_Operating(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    // Clamped before the cast to 32 bits, where a timeout of -1 would otherwise turn into the
    // longest possible wait.
    const auto limit = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, UINT32_MAX);
    return mJoined && quorvel_wait_for_peers(count, static_cast<uint32_t>(limit)) == QUORVEL_OK;
}

bool CIsland_Network::Join(int log_level, std::string& error) {
    int rc = quorvel_init(log_level);
    if (rc != QUORVEL_OK) {
        error = "quorvel_init returned " + std::to_string(rc);
        return false;
    }
    // Set as soon as init succeeds, so that if a later call here fails, Leave or the destructor
    // still deinitialises the library.
    mJoined = true;
    rc = quorvel_start(nullptr, 0);
    if (rc != QUORVEL_OK) {
        error = "quorvel_start returned " + std::to_string(rc);
        return false;
    }
    rc = quorvel_get_local_guid(&mGuid);
    if (rc != QUORVEL_OK) {
        error = "quorvel_get_local_guid returned " + std::to_string(rc);
        return false;
    }
    return true;
}

bool CIsland_Network::Leave(std::chrono::milliseconds timeout, std::string& error) {
    if (!mJoined) return true;
    // Cleared before the calls, so a second Leave or the destructor does nothing, even when this
    // one fails.
    mJoined = false;
    // Bounded: a neighbour that hangs without finalising must not hold this
    // island for ever.
    const auto limit = std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), UINT32_MAX);
    const int finalized = quorvel_finalize_for(static_cast<uint32_t>(limit));
    // Runs whatever finalising returned; the results are examined only afterwards, and a
    // finalising error is reported ahead of this one.
    const int deinitialized = quorvel_deinit();
    if (finalized == QUORVEL_TIMED_OUT) {
        error = "quorvel_finalize_for: a peer had not finished after " +
                std::to_string(limit / 1000) + " s";
        return false;
    }
    if (finalized != QUORVEL_OK) {
        error = "quorvel_finalize_for returned " + std::to_string(finalized);
        return false;
    }
    if (deinitialized != QUORVEL_OK) {
        error = "quorvel_deinit returned " + std::to_string(deinitialized);
        return false;
    }
    return true;
}

// Overwrites the previous contents: x = (1, 2) with fitness 5 leaves 1, 2, 5. The buffer must
// therefore be sent before the next call.
void CIsland_Network::Stage(std::span<const double> x, double fitness) {
    mOutgoing.assign(x.begin(), x.end());
    mOutgoing.push_back(fitness);
}

bool CIsland_Network::Broadcast_Best(std::span<const double> x, double fitness,
                                     std::uint64_t generation) {
    Stage(x, fitness);
    const bool sent = quorvel_broadcast_best(mOutgoing.data(), mOutgoing.size(), generation,
                                             &mGuid) == QUORVEL_OK;
    mSent += sent ? 1 : 0;
    return sent;
}

bool CIsland_Network::Broadcast_Candidate(std::span<const double> x, double fitness,
                                          std::uint64_t generation) {
    Stage(x, fitness);
    const bool sent = quorvel_broadcast_candidate(mOutgoing.data(), mOutgoing.size(), generation,
                                                  &mGuid) == QUORVEL_OK;
    mSent += sent ? 1 : 0;
    return sent;
}

// `pop` selects the queue. The first call passes no buffer and learns the length; the second fills
// a buffer of that size. If either does not return QUORVEL_OK, the caller gets nothing and no
// count changes.
std::optional<TPayload> CIsland_Network::Pop(TPop_Fnc pop) {
    TPayload payload{{}, 0, {}};
    std::uint64_t length = 0;
    if (pop(nullptr, &length, &payload.generation, &payload.source) != QUORVEL_OK) {
        return std::nullopt;
    }
    payload.values.resize(length);
    if (pop(payload.values.data(), &length, &payload.generation, &payload.source) != QUORVEL_OK) {
        return std::nullopt;
    }
    if (payload.generation != 0) {
        ++mReceived;
        ++mReceived_By_Source[Guid_Text(payload.source)];
    }
    return payload;
}

std::optional<TPayload> CIsland_Network::Pop_Best() {
    // Held payloads were counted when first popped, so they are returned without going through Pop
    // again, oldest first.
    if (!mHeld.empty()) {
        TPayload held = std::move(mHeld.front());
        mHeld.pop_front();
        return held;
    }
    return Pop(quorvel_pop_foreign_best);
}

std::optional<TPayload> CIsland_Network::Pop_Candidate() {
    return Pop(quorvel_pop_foreign_candidate);
}

}  // namespace islands
