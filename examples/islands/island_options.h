// Command-line options of the island program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace islands {

struct TIsland_Options {
    std::string function = "rastrigin";
    std::size_t dimension = 20;
    std::uint64_t evaluations = 200000;  // evaluation budget of this island
    std::size_t population = 40;
    std::uint64_t seed = 1;
    std::uint64_t migrate_every = 30;    // generations between exchanges
    std::size_t migrants = 1;            // members sent as candidates per exchange
    bool isolated = false;               // no network at all
    std::string progress_file;           // empty: progress lines go to stdout
    std::uint64_t progress_every = 0;    // evaluations between progress lines; 0: budget/100
    std::size_t expect_peers = 0;        // distinct peers to hear from before starting
    bool barrier = false;                // wait for "go" / "finalize" lines on stdin
    double barrier_timeout = 60.0;       // seconds each wait may last at most
    int log_level = 1;                   // library log threshold
    double eval_cost_us = 0.0;           // simulated extra cost of one evaluation
};

// Parses argv; on a bad or unknown option returns nothing and sets `error`.
std::optional<TIsland_Options> Parse_Island_Options(int argc, char** argv, std::string& error);

std::string Island_Usage();

}  // namespace islands
