// The DE island's optimiser and problems: emigration draws nothing from the
// search's generator, carried fitness spends no evaluation, and the
// shifted-rotated instance is what its seed says (the Python mirror pins the
// same numbers in tests/demo/test_problems.py).
#include "differential_evolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_functions.h"

namespace islands {
namespace {

struct TTrace {
    std::vector<double> best_by_generation;
    std::vector<double> best;
    std::uint64_t evaluations;
};

// Runs to the end of the budget; every `sample_every` generations (0: never)
// draws emigrants as a cooperative island does.
TTrace Run_To_Budget(const std::string& function, std::uint64_t seed, std::uint64_t sample_every) {
    CDifferential_Evolution de(Make_Problem(function, 10, 3), 20, 20000, seed);
    de.Initialize();
    TTrace trace;
    while (de.Step()) {
        trace.best_by_generation.push_back(de.Best_Fitness());
        if (sample_every != 0 && de.Generation() % sample_every == 0) {
            EXPECT_EQ(de.Sample_Members(3).size(), 3u);
        }
    }
    trace.best = de.Best();
    trace.evaluations = de.Evaluations();
    return trace;
}

TEST(Differential_Evolution, EmigrationLeavesTheSearchBitIdentical) {
    for (const char* function : {"rosenbrock", "rastrigin-sr"}) {
        SCOPED_TRACE(function);
        const TTrace alone = Run_To_Budget(function, 11, 0);
        for (std::uint64_t every : {1u, 7u, 30u}) {
            const TTrace sending = Run_To_Budget(function, 11, every);
            EXPECT_EQ(sending.best_by_generation, alone.best_by_generation);
            EXPECT_EQ(sending.best, alone.best);
            EXPECT_EQ(sending.evaluations, alone.evaluations);
        }
        EXPECT_NE(Run_To_Budget(function, 12, 0).best, alone.best) << "the seed must matter";
    }
}

TEST(Differential_Evolution, CarriedFitnessSpendsNoEvaluation) {
    auto problem = Make_Problem("rastrigin", 4, 1);
    CDifferential_Evolution de(problem, 8, 1000, 5);
    de.Initialize();
    const std::vector<double> optimum(4, 0.0);
    const std::uint64_t before = de.Evaluations();

    EXPECT_TRUE(de.Accept_Migrant(optimum, 0.0));
    EXPECT_EQ(de.Evaluations(), before);
    EXPECT_EQ(de.Best_Fitness(), 0.0);
    EXPECT_EQ(de.Best(), optimum);

    const std::vector<double> near(4, 0.01);
    EXPECT_TRUE(de.Accept_Migrant(near, std::nullopt));
    EXPECT_EQ(de.Evaluations(), before + 1) << "re-evaluating spends one evaluation";

    const std::vector<double> outside(4, 6.0);
    const std::vector<double> too_short(3, 0.0);
    EXPECT_FALSE(de.Accept_Migrant(outside, 0.0));
    EXPECT_FALSE(de.Accept_Migrant(too_short, 0.0));
    EXPECT_FALSE(de.Accept_Migrant(near, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(de.Evaluations(), before + 1);
}

TEST(Shifted_Rotated_Rastrigin, InstanceFollowsItsSeed) {
    auto a = Make_Problem("rastrigin-sr", 5, 7);
    auto same = Make_Problem("rastrigin-sr", 5, 7);
    auto other = Make_Problem("rastrigin-sr", 5, 8);
    const std::vector<double> origin(5, 0.0);
    EXPECT_EQ(a->Evaluate(origin), same->Evaluate(origin));
    EXPECT_NE(a->Evaluate(origin), other->Evaluate(origin));
    // Pinned here and in the Python mirror, so both build one instance.
    EXPECT_DOUBLE_EQ(a->Evaluate(origin), 75.385463071571849);

    // The minimum, 0, sits at the shift: the first n draws of the seed's
    // generator mapped to [-4, 4].
    CSplitmix64 random(7);
    std::vector<double> shift(5);
    for (double& o : shift) o = -4.0 + 8.0 * random.Next_Unit();
    EXPECT_NEAR(a->Evaluate(shift), 0.0, 1e-9);
}

TEST(Problems, UnknownNamesAndEmptyDimensionsAreRefused) {
    EXPECT_EQ(Make_Problem("sphere", 3, 1), nullptr);
    EXPECT_EQ(Make_Problem("rastrigin", 0, 1), nullptr);
    EXPECT_NE(Make_Problem("rosenbrock", 3, 1), nullptr);
}

}  // namespace
}  // namespace islands
