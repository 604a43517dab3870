// An island of the island-model demo built on pagmo2: a pagmo algorithm
// (sade, de1220, pso, cmaes or xnes) evolving a pagmo population of one of
// the demo's problems, trading migrants with the other islands through the
// library between evolve calls. What pagmo's own archipelago does inside
// one process (or with MPI), across processes and machines over TCP.
//
// Every --migrate-every generations the island takes in the foreign bests
// and candidates it pops, each replacing the worst individual it beats
// (population::set_xf with the fitness the migrant carries, or set_x to
// evaluate it with --reevaluate), then broadcasts its champion and
// --migrants random individuals, each with its fitness as the last value.
//
// Every algorithm runs with memory on, so that an isolated island evolves
// as one long evolve call would (measured on 30-D Rosenbrock, 2e5
// evaluations: the same result to the last digit). sade and de1220 take
// one generation per call. pso, cmaes and xnes take one call per exchange:
// pso loses its swarm state at one generation per call (2e5 instead of 0.5),
// and cmaes and xnes with memory off restart their distribution at every
// call (8e2 instead of 1e-27 for cmaes). With memory on, cmaes and xnes
// sample each generation from their own distribution: a migrant enters
// their population and champion, but steers them less than it steers the
// population-based algorithms.
//
// The options and the lines written are those of every island program
// (island_runtime.h); --algorithm picks the algorithm.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <pagmo/algorithm.hpp>
#include <pagmo/algorithms/cmaes.hpp>
#include <pagmo/algorithms/de1220.hpp>
#include <pagmo/algorithms/pso.hpp>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/algorithms/xnes.hpp>
#include <pagmo/population.hpp>
#include <pagmo/problem.hpp>
#include <pagmo/types.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "island_network.h"
#include "island_options.h"
#include "island_runtime.h"
#include "test_functions.h"

namespace islands {
namespace {

constexpr const char* kDefault_Algorithm = "sade";
constexpr std::array<const char*, 5> kAlgorithms{"sade", "de1220", "pso", "cmaes", "xnes"};

std::string Algorithm_Names() {
    std::string names;
    for (const char* name : kAlgorithms) names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

bool Known_Algorithm(const std::string& name) {
    return std::find(kAlgorithms.begin(), kAlgorithms.end(), name) != kAlgorithms.end();
}

// The smallest population each algorithm evolves; pagmo throws below it.
std::size_t Minimum_Population(const std::string& name) {
    if (name == "sade" || name == "de1220") return 7;
    if (name == "cmaes") return 5;
    return 4;
}

// Waits out a simulated cost per evaluation, in slices of at least a
// millisecond. Shared by the copies pagmo makes of the problem.
struct TEvaluation_Cost {
    std::chrono::nanoseconds each{0};
    std::chrono::nanoseconds owed{0};
    void Spend() {
        owed += each;
        if (owed >= std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(owed);
            owed = std::chrono::nanoseconds(0);
        }
    }
};

// One of the demo's problems as a pagmo user-defined problem.
class CPagmo_Problem {
  public:
    CPagmo_Problem() = default;
    CPagmo_Problem(std::shared_ptr<const CProblem> problem, std::shared_ptr<TEvaluation_Cost> cost)
        : mProblem(std::move(problem)), mCost(std::move(cost)) {}

    pagmo::vector_double fitness(const pagmo::vector_double& x) const {
        mCost->Spend();
        return {mProblem->Evaluate(x)};
    }
    std::pair<pagmo::vector_double, pagmo::vector_double> get_bounds() const {
        return {pagmo::vector_double(mProblem->Dimension(), mProblem->Lower()),
                pagmo::vector_double(mProblem->Dimension(), mProblem->Upper())};
    }
    std::string get_name() const { return mProblem->Name(); }

  private:
    std::shared_ptr<const CProblem> mProblem;
    std::shared_ptr<TEvaluation_Cost> mCost;
};

bool One_Generation_Per_Call(const std::string& name) { return name == "sade" || name == "de1220"; }

// The algorithm `name` running `generations` per evolve call. Stopping
// tolerances are off: the island stops on its evaluation budget alone.
pagmo::algorithm Make_Algorithm(const std::string& name, unsigned generations, unsigned seed) {
    if (name == "sade") {
        return pagmo::algorithm{pagmo::sade(generations, 2u, 1u, 0.0, 0.0, true, seed)};
    }
    if (name == "de1220") {
        return pagmo::algorithm{pagmo::de1220(
            generations, pagmo::de1220_statics<void>::allowed_variants, 1u, 0.0, 0.0, true, seed)};
    }
    if (name == "pso") {
        return pagmo::algorithm{
            pagmo::pso(generations, 0.7298, 2.05, 2.05, 0.5, 5u, 2u, 4u, true, seed)};
    }
    if (name == "cmaes") {
        return pagmo::algorithm{
            pagmo::cmaes(generations, -1, -1, -1, -1, 0.5, 0.0, 0.0, true, true, seed)};
    }
    return pagmo::algorithm{pagmo::xnes(generations, -1, -1, -1, -1, 0.0, 0.0, true, true, seed)};
}

class CPagmo_Island {
  public:
    CPagmo_Island(const TIsland_Options& o, const std::shared_ptr<const CProblem>& problem)
        : mOptions(o),
          mProblem(problem),
          mCost(std::make_shared<TEvaluation_Cost>()),
          mAlgorithm_Name(o.algorithm.empty() ? kDefault_Algorithm : o.algorithm),
          mSeed(static_cast<unsigned>(o.seed)),
          mMigration_Random(o.seed ^ 0x6d69677261746531ULL),
          mPopulation(pagmo::problem{CPagmo_Problem(problem, mCost)},
                      static_cast<pagmo::population::size_type>(
                          std::min<std::uint64_t>(o.population, o.evaluations)),
                      mSeed) {
        mCost->each = std::chrono::nanoseconds(static_cast<std::int64_t>(o.eval_cost_us * 1000.0));
    }

    std::uint64_t Evaluations() const { return mPopulation.get_problem().get_fevals(); }
    std::uint64_t Generation() const { return mGeneration; }
    double Best_Fitness() const { return mPopulation.champion_f()[0]; }
    pagmo::vector_double Best() const { return mPopulation.champion_x(); }
    const pagmo::population& Population() const { return mPopulation; }

    // Evolves until the next exchange or the end of the budget. Returns
    // false when no whole generation fits the budget any more.
    bool Evolve_Until_Exchange() {
        const std::uint64_t per_generation = mPopulation.size();
        const std::uint64_t spent = std::min(mOptions.evaluations, Evaluations());
        const std::uint64_t fit =
            (mOptions.evaluations - spent) / std::max<std::uint64_t>(per_generation, 1);
        const std::uint64_t generations = std::min<std::uint64_t>(mOptions.migrate_every, fit);
        if (per_generation < 4 || generations == 0) return false;
        const std::uint64_t before = Evaluations();
        if (One_Generation_Per_Call(mAlgorithm_Name)) {
            if (!mAlgorithm) mAlgorithm = Make_Algorithm(mAlgorithm_Name, 1u, mSeed);
            for (std::uint64_t g = 0; g < generations; ++g) {
                mPopulation = mAlgorithm->evolve(mPopulation);
            }
        } else if (generations == mOptions.migrate_every) {
            if (!mAlgorithm) {
                mAlgorithm =
                    Make_Algorithm(mAlgorithm_Name, static_cast<unsigned>(generations), mSeed);
            }
            mPopulation = mAlgorithm->evolve(mPopulation);
        } else {
            // The last, shorter stretch of the budget needs an object of its
            // own (the generation count is fixed at construction).
            pagmo::algorithm algorithm =
                Make_Algorithm(mAlgorithm_Name, static_cast<unsigned>(generations),
                               mSeed + static_cast<unsigned>(mGeneration));
            mPopulation = algorithm.evolve(mPopulation);
        }
        mGeneration += generations;
        return Evaluations() > before;
    }

    bool Accept_Migrant(std::span<const double> x, std::optional<double> fitness) {
        if (x.size() != mProblem->Dimension() || mPopulation.size() == 0) return false;
        for (double v : x) {
            if (!(v >= mProblem->Lower() && v <= mProblem->Upper())) return false;
        }
        const pagmo::vector_double decision(x.begin(), x.end());
        pagmo::vector_double f;
        if (fitness) {
            if (std::isnan(*fitness)) return false;
            f = {*fitness};
        } else {
            if (Evaluations() >= mOptions.evaluations) return false;
            f = mPopulation.get_problem().fitness(decision);
        }
        const auto worst = mPopulation.worst_idx();
        if (f[0] >= mPopulation.get_f()[worst][0]) return false;
        mPopulation.set_xf(worst, decision, f);
        return true;
    }

    // `count` individuals other than the best, drawn without repetition
    // from the migration generator.
    std::vector<std::size_t> Sample_Members(std::size_t count) {
        std::vector<std::size_t> order(mPopulation.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::erase(order, mPopulation.best_idx());
        std::shuffle(order.begin(), order.end(), mMigration_Random);
        order.resize(std::min(count, order.size()));
        return order;
    }

  private:
    const TIsland_Options& mOptions;
    std::shared_ptr<const CProblem> mProblem;
    std::shared_ptr<TEvaluation_Cost> mCost;
    std::string mAlgorithm_Name;
    unsigned mSeed;
    std::mt19937_64 mMigration_Random;  // which individuals emigrate; never the search's
    pagmo::population mPopulation;
    std::optional<pagmo::algorithm> mAlgorithm;  // made once for the memory-keeping ones
    std::uint64_t mGeneration = 0;
};

void Send_Emigrants(CPagmo_Island& island, CIsland_Network& net, std::size_t migrants) {
    const pagmo::vector_double best = island.Best();
    net.Broadcast_Best(best, island.Best_Fitness(), island.Generation());
    const pagmo::population& pop = island.Population();
    for (std::size_t i : island.Sample_Members(migrants)) {
        net.Broadcast_Candidate(pop.get_x()[i], pop.get_f()[i][0], island.Generation());
    }
}

int Run(const TIsland_Options& o) {
    CReporter out(o.progress_file);
    if (!out.Ok()) {
        std::fprintf(stderr, "quorvel_pagmo_island: cannot write %s\n", o.progress_file.c_str());
        return 1;
    }
    CIsland_Network net;
    const std::string algorithm = o.algorithm.empty() ? kDefault_Algorithm : o.algorithm;
    if (!Begin(o, "pagmo-" + algorithm, net, out)) return 2;
    CPagmo_Island island(o, Make_Problem(o.function, o.dimension, o.problem_seed));
    Warm_Up(o, island.Best(), island.Best_Fitness(), net, out);

    const std::uint64_t progress_every =
        o.progress_every > 0 ? o.progress_every : std::max<std::uint64_t>(o.evaluations / 100, 1);
    std::uint64_t next_progress = 0;
    TRun_Summary summary{};
    auto accept = [&island](std::span<const double> x, std::optional<double> fitness) {
        return island.Accept_Migrant(x, fitness);
    };
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (island.Evaluations() >= next_progress) {
            Report_Progress(out, island.Evaluations(), island.Generation(), island.Best_Fitness(),
                            net);
            next_progress = island.Evaluations() + progress_every;
        }
        if (!island.Evolve_Until_Exchange()) break;
        if (!o.isolated) {
            summary.accepted +=
                Take_In_Migrants(net, o.dimension, o.reevaluate, accept, summary.malformed);
            Send_Emigrants(island, net, o.migrants);
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    Report_Progress(out, island.Evaluations(), island.Generation(), island.Best_Fitness(), net);
    summary.best_x = island.Best();
    summary.best = island.Best_Fitness();
    summary.evaluations = island.Evaluations();
    summary.generations = island.Generation();
    summary.seconds = seconds.count();
    return Finish(o, summary, net, out);
}

}  // namespace
}  // namespace islands

int main(int argc, char** argv) {
    if (islands::Wants_Help(argc, argv)) {
        std::printf("%salgorithms: %s (default %s)\n",
                    islands::Island_Usage("quorvel_pagmo_island").c_str(),
                    islands::Algorithm_Names().c_str(), islands::kDefault_Algorithm);
        return 0;
    }
    std::string error;
    auto options = islands::Parse_Island_Options(argc, argv, error);
    if (options && !options->algorithm.empty() && !islands::Known_Algorithm(options->algorithm)) {
        error = "unknown --algorithm " + options->algorithm;
        options.reset();
    }
    if (options) {
        const std::string name =
            options->algorithm.empty() ? islands::kDefault_Algorithm : options->algorithm;
        const std::size_t minimum = islands::Minimum_Population(name);
        if (options->population < minimum || options->evaluations < minimum) {
            error = name + " needs --pop and --evals of at least " + std::to_string(minimum);
            options.reset();
        }
    }
    if (!options) {
        std::fprintf(stderr, "quorvel_pagmo_island: %s\n%salgorithms: %s (default %s)\n",
                     error.c_str(), islands::Island_Usage("quorvel_pagmo_island").c_str(),
                     islands::Algorithm_Names().c_str(), islands::kDefault_Algorithm);
        return 1;
    }
    try {
        return islands::Run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel_pagmo_island: %s\n", e.what());
        return 2;
    }
}
