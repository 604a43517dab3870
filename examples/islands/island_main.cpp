// One island of the island-model demo: a differential-evolution optimiser
// that, every few generations, broadcasts its best solution and a few
// members to its peers and takes in what they sent in place of its worst
// members. island_runtime.h describes the lines it writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "differential_evolution.h"
#include "island_network.h"
#include "island_options.h"
#include "island_runtime.h"
#include "test_functions.h"

namespace islands {
namespace {

// The best travels separately from the sampled members, which exclude it. Broadcast results are
// not checked, so a failed send does not stop the run.
void Send_Emigrants(CDifferential_Evolution& de, CIsland_Network& net, std::size_t migrants) {
    net.Broadcast_Best(de.Best(), de.Best_Fitness(), de.Generation());
    for (const auto& member : de.Sample_Members(migrants)) {
        net.Broadcast_Candidate(member.x, member.fitness, de.Generation());
    }
}

int Run(const TIsland_Options& o) {
    CReporter out(o.progress_file);
    if (!out.Ok()) {
        std::fprintf(stderr, "island: cannot write %s\n", o.progress_file.c_str());
        return 1;
    }
    // Microseconds become whole nanoseconds, so a fractional cost such as 0.5 us is kept as 500
    // ns.
    CDifferential_Evolution de(
        Make_Problem(o.function, o.dimension, o.problem_seed), o.population, o.evaluations, o.seed,
        std::chrono::nanoseconds(static_cast<std::int64_t>(o.eval_cost_us * 1000.0)));
    CIsland_Network net;
    // On this return the destructor of `net` leaves the network if it was joined.
    if (!Begin(o, "de", net, out)) return 2;

    de.Initialize();
    Warm_Up(o, de.Best(), de.Best_Fitness(), net, out);

    // The default is a hundredth of the budget, 2000 for 200000 evaluations; the floor of 1 covers
    // budgets below 100, where the division gives 0.
    const std::uint64_t progress_every =
        o.progress_every > 0 ? o.progress_every : std::max<std::uint64_t>(o.evaluations / 100, 1);
    std::uint64_t next_progress = 0;
    TRun_Summary summary{};
    auto accept = [&de](std::span<const double> x, std::optional<double> fitness) {
        return de.Accept_Migrant(x, fitness);
    };
    // Started after the warm-up, so neither waiting for peers nor evaluating the initial
    // population counts in the reported seconds.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Evaluations advance by a whole population per generation, so a threshold is used rather
        // than a multiple. With 40 members and an interval of 100, lines come at 40, 160 and 280.
        if (de.Evaluations() >= next_progress) {
            Report_Progress(out, de.Evaluations(), de.Generation(), de.Best_Fitness(), net);
            next_progress = de.Evaluations() + progress_every;
        }
        if (!de.Step()) break;
        if (!o.isolated && de.Generation() % o.migrate_every == 0) {
            // Taking in before sending lets a migrant accepted now be passed on in the same
            // exchange.
            summary.accepted +=
                Take_In_Migrants(net, o.dimension, o.reevaluate, accept, summary.malformed);
            Send_Emigrants(de, net, o.migrants);
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    // Covers the evaluations made since the last periodic line, including those of an unfinished
    // generation.
    Report_Progress(out, de.Evaluations(), de.Generation(), de.Best_Fitness(), net);
    summary.best_x.assign(de.Best().begin(), de.Best().end());
    summary.best = de.Best_Fitness();
    summary.evaluations = de.Evaluations();
    summary.generations = de.Generation();
    summary.seconds = seconds.count();
    return Finish(o, summary, net, out);
}

}  // namespace
}  // namespace islands

int main(int argc, char** argv) {
    if (islands::Wants_Help(argc, argv)) {
        std::fputs(islands::Island_Usage("quorvel_island").c_str(), stdout);
        return 0;
    }
    std::string error;
    auto options = islands::Parse_Island_Options(argc, argv, error);
    // Clearing the options sends this case through the same error exit as a parse failure.
    if (options && !options->algorithm.empty() && options->algorithm != "de") {
        error = "the DE island runs --algorithm de only";
        options.reset();
    }
    if (!options) {
        std::fprintf(stderr, "quorvel_island: %s\n%s", error.c_str(),
                     islands::Island_Usage("quorvel_island").c_str());
        return 1;
    }
    return islands::Run(*options);
}
