// How an island of the demo starts and ends beside the others, on
// quorvel.hpp: what a pagmo user's program needs only to run in the demo.
//
// Start: once the sessions to the listed peers operate, greet them (the
// best queue, generation 0) until every task that lists this one was heard
// from, then wait at the launcher's start barrier (start_barrier.h),
// greeting on, until it releases all islands at once ("go" line). Only the
// greetings are dropped afterwards: a neighbour released a moment earlier
// may already have sent migrants, which the migration takes.
// End: offer the champion once more and count what the neighbours still
// send, until each was heard from during the run; what arrives then is not
// taken in, the search has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "island_options.h"
#include "island_runtime.h"
#include "start_barrier.h"

namespace demo {

// The final exchange looks for what arrived this often.
inline constexpr std::chrono::milliseconds kPoll{2};

inline std::vector<double> Champion(const pagmo::population& pop) {
    std::vector<double> values = pop.champion_x();
    values.push_back(pop.champion_f()[0]);
    return values;
}

inline void Start(quorvel::node& node, const islands::TIsland_Options& o,
                  const pagmo::population& pop, islands::CReporter& out) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(o.barrier_timeout));
    const std::vector<double> greeting = Champion(pop);
    std::set<std::string> heard;
    auto collect = [&] {
        quorvel::payload p;
        while (node.pop_best(p)) heard.insert(quorvel::to_string(p.source));
    };
    auto last_greeting = clock::time_point{};
    auto greet = [&] {
        node.broadcast_best(greeting, 0);
        last_greeting = clock::now();
        collect();
    };
    // Greetings go out every islands::kGreeting_Interval; the peers' are
    // looked for every islands::kArrival_Poll, so the last one is seen at once.
    const bool linked = node.try_wait_for_peers(o.expect_outbound, deadline - clock::now());
    while (linked && clock::now() < deadline) {
        if (clock::now() - last_greeting >= islands::kGreeting_Interval) {
            greet();
        } else {
            collect();
        }
        if (heard.size() >= o.expect_peers) break;
        std::this_thread::sleep_for(islands::kArrival_Poll);
    }
    if (heard.size() < o.expect_peers)
        out.Line("warning heard from %zu of %zu peers before the timeout", heard.size(),
                 o.expect_peers);
    out.Line("ready peers=%zu t=%.6f", heard.size(), islands::Wall_Clock_Seconds());
    islands::CStart_Barrier barrier;
    barrier.Arrive();
    if (!barrier.Wait_Released(std::max(deadline - clock::now(), clock::duration::zero()),
                               islands::kGreeting_Interval, greet))
        out.Line("warning the start barrier did not open before the timeout, starting anyway");
    out.Line("go at=%lld barrier=%s",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        clock::now().time_since_epoch())
                                        .count()),
             barrier.Present() ? "launcher" : "none");
    quorvel::payload greetings;
    while (node.pop_best(greetings)) {
    }
}

// Returns what arrived from each source during the final exchange.
inline std::map<std::string, std::uint64_t> Final_Exchange(quorvel::node& node,
                                                           const islands::TIsland_Options& o,
                                                           const quorvel::pagmo::migration& mig,
                                                           const pagmo::population& pop,
                                                           islands::CReporter& out) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(o.barrier_timeout);
    node.broadcast_candidate(Champion(pop), mig.exchanges() + 1);
    std::map<std::string, std::uint64_t> late;
    auto heard = [&] {
        std::set<std::string> sources;
        for (const auto& entry : mig.received_by_source()) sources.insert(entry.first);
        for (const auto& entry : late) sources.insert(entry.first);
        return sources.size();
    };
    quorvel::payload p;
    while (heard() < o.expect_peers && std::chrono::steady_clock::now() < deadline) {
        while (node.pop_candidate(p)) ++late[quorvel::to_string(p.source)];
        if (heard() < o.expect_peers) std::this_thread::sleep_for(kPoll);
    }
    if (heard() < o.expect_peers)
        out.Line("warning final exchange heard from %zu of %zu peers", heard(), o.expect_peers);
    return late;
}

}  // namespace demo
