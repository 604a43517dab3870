// A pagmo2 user's island on quorvel.hpp and quorvel/pagmo.hpp: their own
// problem, a pagmo algorithm and pagmo's default migration policies
// (select_best{1}, fair_replace{1}, broadcast), one evolve call of
// --migrate-every generations per round, then one exchange. The demo's
// --engine pagmo runs it; the options and "island ..." lines are the demo's
// (examples/islands), the rest is what any pagmo program would write.
#include <chrono>
#include <optional>
#include <pagmo/algorithms/cmaes.hpp>
#include <pagmo/algorithms/de1220.hpp>
#include <pagmo/algorithms/pso.hpp>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/algorithms/xnes.hpp>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>
#include <thread>

#include "demo_start.h"      // joining the demo's other islands
#include "island_runtime.h"  // the demo's options, problems and lines
#include "test_functions.h"

// The user's problem: one of the demo's functions, with its simulated cost.
struct demo_problem {
    std::shared_ptr<const islands::CProblem> f;
    double cost_us = 0;
    pagmo::vector_double fitness(const pagmo::vector_double& x) const {
        if (cost_us > 0) std::this_thread::sleep_for(std::chrono::duration<double>(cost_us * 1e-6));
        return {f->Evaluate(x)};
    }
    std::pair<pagmo::vector_double, pagmo::vector_double> get_bounds() const {
        return {pagmo::vector_double(f->Dimension(), f->Lower()),
                pagmo::vector_double(f->Dimension(), f->Upper())};
    }
};

// pagmo's algorithms with their defaults, except that none stops before
// its generations are done (tolerances 0), so that the island spends its
// budget, and that cmaes and xnes keep in the box, where the problem is.
pagmo::algorithm make_algorithm(const std::string& name, unsigned gen, unsigned seed) {
    pagmo::algorithm a{pagmo::sade{gen, 2, 1, 0.0, 0.0}};
    if (name == "de1220")
        a = pagmo::de1220{gen, pagmo::de1220_statics<void>::allowed_variants, 1, 0.0, 0.0};
    if (name == "pso") a = pagmo::pso{gen};
    if (name == "cmaes") a = pagmo::cmaes{gen, -1, -1, -1, -1, 0.5, 0.0, 0.0, false, true};
    if (name == "xnes") a = pagmo::xnes{gen, -1, -1, -1, -1, 0.0, 0.0, false, true};
    a.set_seed(seed);
    return a;
}

int main(int argc, char** argv) try {
    std::string error;
    const auto o = islands::Parse_Island_Options(argc, argv, error);
    if (!o) return std::fprintf(stderr, "pagmo_island: %s\n", error.c_str()), 1;
    const std::string name = o->algorithm.empty() ? "sade" : o->algorithm;
    islands::CReporter out(o->progress_file);
    out.Line("start function=%s dim=%zu evals=%llu engine=pagmo-%s mode=%s", o->function.c_str(),
             o->dimension, (unsigned long long)o->evaluations, name.c_str(),
             o->isolated ? "isolated" : "cooperative");
    pagmo::population pop{
        pagmo::problem{demo_problem{
            islands::Make_Problem(o->function, o->dimension, o->problem_seed), o->eval_cost_us}},
        o->population, static_cast<unsigned>(o->seed)};
    const auto seed = static_cast<unsigned>(o->seed);
    const auto round = static_cast<unsigned>(o->migrate_every);
    const pagmo::algorithm algo = make_algorithm(name, round, seed);
    std::optional<quorvel::node> node;
    if (!o->isolated) {
        node.emplace(static_cast<quorvel::log_level>(o->log_level));
        out.Line("guid %s", quorvel::to_string(node->guid()).c_str());
        demo::Start(*node, *o, pop, out);
    }
    quorvel::pagmo::migration mig;  // pagmo's defaults
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t gen = 0;
    for (std::uint64_t last = UINT64_MAX;;) {
        const std::uint64_t evals = pop.get_problem().get_fevals();
        out.Line("progress evals=%llu gen=%llu best=%.17g sent=%llu received=%llu t=%.6f",
                 (unsigned long long)evals, (unsigned long long)gen, pop.champion_f()[0],
                 (unsigned long long)mig.sent(), (unsigned long long)mig.received(),
                 islands::Wall_Clock_Seconds());
        const std::uint64_t left = (o->evaluations - std::min(evals, o->evaluations)) / pop.size();
        if (left == 0 || evals == last) break;  // budget spent, or the algorithm stopped
        last = evals;
        if (left >= round) {
            pop = algo.evolve(pop);
        } else {  // the last, shorter round: an algorithm made for it
            pop = make_algorithm(name, static_cast<unsigned>(left), seed + 1).evolve(pop);
        }
        gen += (pop.get_problem().get_fevals() - evals) / pop.size();
        if (node) mig.exchange(pop);
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    auto received = mig.received_by_source();
    if (node) {
        for (const auto& [source, count] : demo::Final_Exchange(*node, *o, mig, pop, out))
            received[source] += count;
    }
    std::uint64_t total = 0;
    for (const auto& entry : received) total += entry.second;
    out.Line(
        "summary best=%.17g evals=%llu gen=%llu sent=%llu received=%llu accepted=%llu "
        "malformed=%llu seconds=%.3f",
        pop.champion_f()[0], (unsigned long long)pop.get_problem().get_fevals(),
        (unsigned long long)gen, (unsigned long long)mig.sent(), (unsigned long long)total,
        (unsigned long long)mig.taken(), (unsigned long long)mig.dropped(), seconds.count());
    for (const auto& [source, count] : received)
        out.Line("source %s received=%llu", source.c_str(), (unsigned long long)count);
    out.Line("done t=%.6f", islands::Wall_Clock_Seconds());
    if (node) node->finalize();
    out.Line("finalized t=%.6f", islands::Wall_Clock_Seconds());
} catch (const std::exception& e) {
    std::fprintf(stderr, "pagmo_island: %s\n", e.what());
    return 2;
}
