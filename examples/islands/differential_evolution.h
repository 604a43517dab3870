// Self-adaptive differential evolution (DE/rand/1/bin with per-member F and
// CR in the manner of jDE) over a box-bounded objective.
//
// Promises: the optimiser never evaluates the objective more often than its
// budget allows; Step runs at most one generation; every member stays in
// the search box. The search draws only from its own generator and
// migration (Sample_Members) only from a second one, so a run that never
// takes a migrant in is bit for bit the run of an isolated island with the
// same seed, however many emigrants it sent. Not thread safe: one island
// drives one optimiser.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "test_functions.h"

namespace islands {

class CDifferential_Evolution {
  public:
    // `evaluation_cost` is waited out per evaluation (in slices of at least
    // a millisecond), to stand in for an expensive objective.
    CDifferential_Evolution(std::shared_ptr<const CProblem> problem, std::size_t population_size,
                            std::uint64_t budget, std::uint64_t seed,
                            std::chrono::nanoseconds evaluation_cost = std::chrono::nanoseconds(0));

    // Draws and evaluates the initial population (as far as the budget goes).
    void Initialize();

    // One generation: one trial vector per member, each replacing its parent
    // when at least as good. Returns false when the budget ran out first.
    bool Step();

    // Puts the migrant `x` in place of the worst member when it is better.
    // With `fitness` the sender's value is taken as it is and no evaluation
    // is spent; without it `x` is evaluated here (counted in the budget).
    // A migrant of the wrong length, outside the box or with a fitness that
    // is not a number is rejected without an evaluation. Returns true when
    // the migrant was taken in.
    bool Accept_Migrant(std::span<const double> x, std::optional<double> fitness);

    bool Budget_Left() const { return mEvaluations < mBudget; }
    std::uint64_t Evaluations() const { return mEvaluations; }
    std::uint64_t Generation() const { return mGeneration; }
    double Best_Fitness() const { return mBest_Fitness; }
    const std::vector<double>& Best() const { return mBest; }

    struct TSample {
        std::vector<double> x;
        double fitness;
    };
    // `count` members other than the best, drawn at random without
    // repetition (fewer when the population is smaller), from the migration
    // generator only.
    std::vector<TSample> Sample_Members(std::size_t count);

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

    std::shared_ptr<const CProblem> mProblem;
    std::size_t mDimension;
    std::size_t mPopulation_Size;
    std::uint64_t mBudget;
    std::uint64_t mEvaluations = 0;
    std::uint64_t mGeneration = 0;
    std::chrono::nanoseconds mEvaluation_Cost;
    std::chrono::nanoseconds mCost_Owed{0};
    std::mt19937_64 mRandom;            // the search: initial members, mutation, crossover
    std::mt19937_64 mMigration_Random;  // which members emigrate
    std::vector<TMember> mPopulation;
    std::vector<double> mBest;
    double mBest_Fitness;
};

}  // namespace islands
