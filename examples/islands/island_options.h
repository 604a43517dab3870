// Command-line options of the island programs (the DE island and the pagmo
// island share them; `--algorithm` picks the pagmo algorithm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvel.h"

namespace islands {

// A migrant is the decision vector plus its fitness, in one payload.
inline constexpr std::size_t kMax_Payload_Values = QUORVEL_MAX_PAYLOAD_LENGTH;
inline constexpr std::size_t kMax_Dimension = kMax_Payload_Values - 1;

struct TIsland_Options {
    std::string function = "rastrigin";
    std::size_t dimension = 20;
    std::uint64_t problem_seed = 1;      // shift and rotation of the -sr problems
    std::uint64_t evaluations = 200000;  // evaluation budget of this island
    std::size_t population = 40;
    std::uint64_t seed = 1;
    std::string algorithm;             // pagmo island only; empty: its default
    std::uint64_t migrate_every = 30;  // generations between exchanges
    std::size_t migrants = 1;          // members sent as candidates per exchange
    bool reevaluate = false;           // evaluate migrants instead of trusting their fitness
    bool isolated = false;             // no network at all
    std::string progress_file;         // empty: progress lines go to stdout
    std::uint64_t progress_every = 0;  // evaluations between progress lines; 0: budget/100
    std::size_t expect_peers = 0;      // distinct peers to hear from before starting
    std::size_t expect_outbound = 0;   // sessions to listed peers operating before starting
    double barrier_timeout = 60.0;     // seconds each wait (warm-up, final exchange) may last
    double finalize_timeout = 600.0;   // seconds the neighbours have to finish after this one
    int log_level = 1;                 // library log threshold
    double eval_cost_us = 0.0;         // simulated extra cost of one evaluation
};

// Parses argv; on a bad or unknown option returns nothing and sets `error`.
std::optional<TIsland_Options> Parse_Island_Options(int argc, char** argv, std::string& error);

// Whether the command line asks for the usage text (--help or -h).
bool Wants_Help(int argc, char** argv);

// `program` is the name shown in the first line.
std::string Island_Usage(const std::string& program);

}  // namespace islands
