// Self-adaptive differential evolution (DE/rand/1/bin with per-member F and
// CR in the manner of jDE) over a box-bounded objective.
//
// Promises: the optimiser never evaluates the objective more often than its
// budget allows; Step runs at most one generation; every member stays in
// the search box. Not thread safe: one island drives one optimiser.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "test_functions.h"

namespace islands {

class CDifferential_Evolution {
public:
    // `evaluation_cost` is waited out per evaluation (in slices of at least
    // a millisecond), to stand in for an expensive objective.
    CDifferential_Evolution(const TTest_Function& function, std::size_t dimension,
                            std::size_t population_size, std::uint64_t budget,
                            std::uint64_t seed,
                            std::chrono::nanoseconds evaluation_cost = std::chrono::nanoseconds(0));

    // Draws and evaluates the initial population (as far as the budget goes).
    void Initialize();

    // One generation: one trial vector per member, each replacing its parent
    // when at least as good. Returns false when the budget ran out first.
    bool Step();

    // Evaluates `values` and puts it in place of the worst member when it is
    // better. Values of the wrong length or outside the box are rejected
    // without an evaluation. Returns true when the migrant was taken in.
    bool Accept_Migrant(std::span<const double> values);

    bool Budget_Left() const { return mEvaluations < mBudget; }
    std::uint64_t Evaluations() const { return mEvaluations; }
    std::uint64_t Generation() const { return mGeneration; }
    double Best_Fitness() const { return mBest_Fitness; }
    const std::vector<double>& Best() const { return mBest; }

    // `count` members other than the best, drawn at random without
    // repetition (fewer when the population is smaller).
    std::vector<std::vector<double>> Sample_Members(std::size_t count);

private:
    struct TMember {
        std::vector<double> x;
        double fitness;
        double f;   // mutation factor, adapted per member
        double cr;  // crossover rate, adapted per member
    };

    double Evaluate(std::span<const double> x);
    double Uniform(double lo, double hi);
    std::size_t Worst_Index() const;
    std::size_t Best_Index() const;

    TTest_Function mFunction;
    std::size_t mDimension;
    std::size_t mPopulation_Size;
    std::uint64_t mBudget;
    std::uint64_t mEvaluations = 0;
    std::uint64_t mGeneration = 0;
    std::chrono::nanoseconds mEvaluation_Cost;
    std::chrono::nanoseconds mCost_Owed{0};
    std::mt19937_64 mRandom;
    std::vector<TMember> mPopulation;
    std::vector<double> mBest;
    double mBest_Fitness;
};

}  // namespace islands
