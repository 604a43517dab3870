// What every island program of the demo does around its optimiser, whatever
// the optimiser is: the "island ..." progress lines a launcher reads, the
// warm-up that greets the peers until they are heard from and the launcher's
// start barrier releases all islands together, taking migrants in, and the
// end (a final exchange, the summary, leave).
//
// Output protocol (one line each, prefixed "island " so that a launcher can
// tell them from the library's own log lines): "start", "guid", "ready",
// "go", "progress", "summary", "source", "done", "finalized", "warning",
// "error".
//
// Greetings travel with generation 0 and are never migrants: the receive
// counts leave them out, and every migrant carries generation 1 or more.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "island_network.h"
#include "island_options.h"

namespace islands {

// Upper bound on payloads taken in per exchange, so a flood from the peers
// cannot starve the optimiser.
inline constexpr int kMax_Pops_Per_Exchange = 64;
// The warm-up greets the peers this often, and looks for their greetings
// every kArrival_Poll: the last greeting an island waits for is seen within
// a millisecond, while the greetings themselves stay few.
inline constexpr std::chrono::milliseconds kGreeting_Interval{20};
inline constexpr std::chrono::milliseconds kArrival_Poll{1};
// How often the final exchange looks for the neighbours' last migrants.
inline constexpr std::chrono::milliseconds kFinal_Exchange_Interval{5};

class CReporter {
  public:
    explicit CReporter(const std::string& path);
    ~CReporter();
    CReporter(const CReporter&) = delete;
    CReporter& operator=(const CReporter&) = delete;
    bool Ok() const { return mOut != nullptr; }

    // Writes "island " and the formatted text as one line, flushed.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    std::FILE* mOut;
};

// Writes the "start" line naming `engine` and, unless isolated, joins the
// network and writes "guid". Returns false (after an "error" line) when the
// network could not be joined.
bool Begin(const TIsland_Options& o, const std::string& engine, CIsland_Network& net,
           CReporter& out);

// Once `expect_outbound` sessions to the listed peers are operating, greets
// the peers with `x` (and its fitness) until `expect_peers` of them were
// heard from; then tells the launcher's start barrier (start_barrier.h) it is
// ready and goes on greeting until the barrier releases every island at once
// ("go" line). The greetings are not migrants: Take_In_Migrants passes by the
// ones still queued, and the send and receive counts start from zero. Does nothing
// on the network when the island is isolated; every wait is bounded by
// --barrier-timeout.
void Warm_Up(const TIsland_Options& o, std::span<const double> x, double fitness,
             CIsland_Network& net, CReporter& out);

// Takes in what the peers sent since the last exchange, best solutions
// first. `accept` is given the decision vector and, unless the island
// re-evaluates, the sender's fitness; it returns whether the migrant
// replaced a member. A payload that is not `dimension` + 1 values long is
// not a migrant of this problem and is skipped (counted in `malformed`).
// Returns how many migrants were taken in.
using TAccept_Fnc = std::function<bool(std::span<const double>, std::optional<double>)>;
std::uint64_t Take_In_Migrants(CIsland_Network& net, std::size_t dimension, bool reevaluate,
                               const TAccept_Fnc& accept, std::uint64_t& malformed);

struct TRun_Summary {
    std::vector<double> best_x;  // sent once more in the final exchange
    double best;
    std::uint64_t evaluations;
    std::uint64_t generations;
    std::uint64_t accepted;
    std::uint64_t malformed;
    double seconds;
};

// Seconds on the wall clock, the moment a progress line gives (t=): one
// clock for all islands of a run, also across hosts that keep time.
double Wall_Clock_Seconds();

void Report_Progress(CReporter& out, std::uint64_t evaluations, std::uint64_t generations,
                     double best, const CIsland_Network& net);

// The generation a migrant is sent with: never 0, which marks a greeting.
inline std::uint64_t Migrant_Generation(std::uint64_t generation) {
    return generation == 0 ? 1 : generation;
}

// The final exchange, then the summary, the per-source counts and "done";
// leaves the network and writes "finalized". Returns the process exit status.
//
// Final exchange: a budget can be spent before any neighbour's first migrant
// arrives (a short run, or a neighbour started late), so before it stops an
// island sends its best once more and waits, bounded by --barrier-timeout,
// until it has received a migrant from each of its `expect_peers` neighbours.
// Sending comes first, so two islands waiting for each other both get what
// they wait for. What arrives then is counted, not taken into the
// population: the search has ended and spent exactly its budget.
int Finish(const TIsland_Options& o, const TRun_Summary& summary, CIsland_Network& net,
           CReporter& out);

}  // namespace islands
