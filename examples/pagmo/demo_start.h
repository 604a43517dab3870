// How an island of the demo starts and ends beside the others, on
// quorvel.hpp: what a pagmo user's program needs only to run in the demo.
//
// Start: once the sessions to the listed peers operate, greet them (the
// best queue, generation 0) every 20 ms until every task that lists this
// one was heard from; then, under a launcher with a start barrier
// (QUORVEL_READY_FD, QUORVEL_GO_FD), say so and keep greeting until the
// launcher lets all tasks go at once. The greetings are dropped afterwards.
// End: offer the champion once more and keep exchanging until every such
// task was heard from during the run, so a short budget still migrates.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "island_options.h"
#include "island_runtime.h"

namespace demo {

inline int Fd_From(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : -1;
}

inline void Start(quorvel::node& node, const islands::TIsland_Options& o,
                  const pagmo::population& pop, islands::CReporter& out) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(o.barrier_timeout);
    std::vector<double> greeting = pop.champion_x();
    greeting.push_back(pop.champion_f()[0]);
    std::set<std::string> heard;
    auto greet = [&] {
        node.broadcast_best(greeting, 0);
        quorvel::payload p;
        while (node.pop_best(p)) heard.insert(quorvel::to_string(p.source));
    };
    bool linked = node.try_wait_for_peers(o.expect_outbound,
                                          std::chrono::duration<double>(o.barrier_timeout));
    while (linked && clock::now() < deadline) {
        greet();
        if (heard.size() >= o.expect_peers) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (heard.size() < o.expect_peers)
        out.Line("warning heard from %zu of %zu peers before the timeout", heard.size(),
                 o.expect_peers);
    if (const int ready = Fd_From("QUORVEL_READY_FD"); ready >= 0) {
        const std::string line = std::string(std::getenv("QUORVEL_TASK")) + "\n";
        if (write(ready, line.data(), line.size()) < 0) out.Line("warning barrier not told");
        close(ready);
    }
    if (const int go = Fd_From("QUORVEL_GO_FD"); go >= 0) {
        pollfd released{go, POLLIN, 0};
        while (clock::now() < deadline && poll(&released, 1, 20) == 0) greet();
        close(go);
    }
    out.Line("ready peers=%zu t=%.6f", heard.size(), islands::Wall_Clock_Seconds());
    quorvel::payload dropped;
    while (node.pop_best(dropped) || node.pop_candidate(dropped)) {
    }
}

inline void Final_Exchange(const islands::TIsland_Options& o, quorvel::pagmo::migration& mig,
                           pagmo::population& pop, islands::CReporter& out) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(o.barrier_timeout);
    mig.exchange(pop);
    while (mig.received_by_source().size() < o.expect_peers &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mig.exchange(pop);
    }
    if (mig.received_by_source().size() < o.expect_peers)
        out.Line("warning final exchange heard from %zu of %zu peers",
                 mig.received_by_source().size(), o.expect_peers);
}

}  // namespace demo
