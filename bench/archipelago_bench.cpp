// pagmo2's own archipelago on the problems of the island demo: N
// thread_islands on a ring, broadcast migration with pagmo's default
// policies (select_best{1}, fair_replace{1}), one evolve call of --gen
// generations per round. The side of the parity comparison that the
// process islands of examples/pagmo are measured against (pagmo_parity.py):
// the same problem code, algorithm, seeds and budget.
//
// Prints one line: "archipelago best=... evals=... seconds=..." with the
// best champion over the islands and the wall time of the evolution.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <pagmo/algorithm.hpp>
#include <pagmo/algorithms/de1220.hpp>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/archipelago.hpp>
#include <pagmo/islands/thread_island.hpp>
#include <pagmo/population.hpp>
#include <pagmo/problem.hpp>
#include <pagmo/r_policies/fair_replace.hpp>
#include <pagmo/s_policies/select_best.hpp>
#include <pagmo/topologies/ring.hpp>
#include <pagmo/topologies/unconnected.hpp>
#include <string>
#include <utility>

#include "test_functions.h"

namespace {

// The problem as the process islands define it (examples/pagmo).
struct demo_problem {
    std::shared_ptr<const islands::CProblem> f;
    pagmo::vector_double fitness(const pagmo::vector_double& x) const { return {f->Evaluate(x)}; }
    std::pair<pagmo::vector_double, pagmo::vector_double> get_bounds() const {
        return {pagmo::vector_double(f->Dimension(), f->Lower()),
                pagmo::vector_double(f->Dimension(), f->Upper())};
    }
};

// As examples/pagmo makes them: pagmo's defaults, tolerances 0.
pagmo::algorithm Make_Algorithm(const std::string& name, unsigned gen, unsigned seed) {
    pagmo::algorithm a{pagmo::sade{gen, 2, 1, 0.0, 0.0}};
    if (name == "de1220") {
        a = pagmo::de1220{gen, pagmo::de1220_statics<void>::allowed_variants, 1, 0.0, 0.0};
    }
    a.set_seed(seed);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o{{"--algorithm", "sade"}, {"--function", "rosenbrock"},
                                         {"--dim", "30"},         {"--problem-seed", "1"},
                                         {"--pop", "40"},         {"--gen", "30"},
                                         {"--rounds", "100"},     {"--islands", "4"},
                                         {"--seed", "1000"},      {"--migration", "on"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!o.count(argv[i])) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
        o[argv[i]] = argv[i + 1];
    }
    auto number = [&](const char* key) { return std::strtoull(o[key].c_str(), nullptr, 10); };
    const auto started = std::chrono::steady_clock::now();
    const pagmo::problem prob{demo_problem{
        islands::Make_Problem(o["--function"], number("--dim"), number("--problem-seed"))}};
    pagmo::archipelago archi{o["--migration"] == "on" ? pagmo::topology{pagmo::ring{}}
                                                      : pagmo::topology{pagmo::unconnected{}}};
    archi.set_migration_type(pagmo::migration_type::broadcast);
    for (unsigned long long i = 0; i < number("--islands"); ++i) {
        // Island i has the seed of task i of the process side: --seed + i.
        const auto seed = static_cast<unsigned>(number("--seed") + i);
        archi.push_back(
            pagmo::thread_island{},
            Make_Algorithm(o["--algorithm"], static_cast<unsigned>(number("--gen")), seed),
            pagmo::population{prob, static_cast<pagmo::pop_size_t>(number("--pop")), seed},
            pagmo::r_policy{pagmo::fair_replace{}}, pagmo::s_policy{pagmo::select_best{}});
    }
    archi.evolve(static_cast<unsigned>(number("--rounds")));
    archi.wait_check();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    double best = 0;
    unsigned long long evals = 0;
    bool first = true;
    for (const auto& island : archi) {
        const auto pop = island.get_population();
        if (first || pop.champion_f()[0] < best) best = pop.champion_f()[0];
        first = false;
        evals += pop.get_problem().get_fevals();
    }
    std::printf("archipelago best=%.17g evals=%llu seconds=%.6f\n", best, evals, seconds.count());
    return 0;
}
