/*
 * Evolves a population of real vectors towards the minimum of a box-bounded function within a
 * fixed number of evaluations. Initialize has to come first: on an empty population Step and
 * Accept_Migrant return false and Sample_Members returns nothing. New points go through Evaluate,
 * which counts them and records the best seen but leaves the budget test to its callers. A migrant
 * that carries its fitness bypasses Evaluate, so Accept_Migrant updates that record itself.
 */
#include "differential_evolution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>

namespace islands {
namespace {

// jDE's adaptation constants: a member draws a new F or CR with these
// probabilities before building its trial vector.
constexpr double kTau_F = 0.1;
constexpr double kTau_CR = 0.1;
constexpr double kF_Lower = 0.1;
constexpr double kF_Range = 0.9;

// Derives the migration generator's seed from the island's seed, so one
// seed on the command line fixes both streams and they never coincide.
std::uint64_t Migration_Seed(std::uint64_t seed) {
    // seed_seq works on 32-bit words, so both halves go in; without the upper one, seeds 1 and
    // 2^32 + 1 would share a migration stream.
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           0x6d696772U};
    std::array<std::uint32_t, 2> words{};
    sequence.generate(words.begin(), words.end());
    return (static_cast<std::uint64_t>(words[0]) << 32) | words[1];
}

}  // namespace

// `problem` must not be null, as its dimension is read here. A population below 4 is raised to 4,
// since mutation needs three members besides the target.
CDifferential_Evolution::CDifferential_Evolution(std::shared_ptr<const CProblem> problem,
                                                 std::size_t population_size, std::uint64_t budget,
                                                 std::uint64_t seed,
                                                 std::chrono::nanoseconds evaluation_cost)
    : mProblem(std::move(problem)),
      mDimension(mProblem->Dimension()),
      mPopulation_Size(std::max<std::size_t>(population_size, 4)),
      mBudget(budget),
      mEvaluation_Cost(evaluation_cost),
      mRandom(seed),
      mMigration_Random(Migration_Seed(seed)),
      mBest(mDimension, 0.0),
      mBest_Fitness(std::numeric_limits<double>::infinity()) {}

double CDifferential_Evolution::Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(mRandom);
}

double CDifferential_Evolution::Evaluate(std::span<const double> x) {
    ++mEvaluations;
    // Short costs add up until a sleep is worthwhile: at 300 us per evaluation the fourth call
    // owes 1200 us, sleeps once and starts again from zero.
    mCost_Owed += mEvaluation_Cost;
    if (mCost_Owed >= std::chrono::milliseconds(1)) {
        std::this_thread::sleep_for(mCost_Owed);
        mCost_Owed = std::chrono::nanoseconds(0);
    }
    const double fitness = mProblem->Evaluate(x);
    // The strict comparison keeps the earlier of two equal points and never lets a NaN become the
    // best.
    if (fitness < mBest_Fitness) {
        mBest_Fitness = fitness;
        mBest.assign(x.begin(), x.end());
    }
    return fitness;
}

void CDifferential_Evolution::Initialize() {
    mPopulation.clear();
    // A budget smaller than the population leaves fewer members: with 3 evaluations there are 3,
    // and Step then refuses to run.
    for (std::size_t i = 0; i < mPopulation_Size && Budget_Left(); ++i) {
        TMember member{std::vector<double>(mDimension), 0.0, 0.5, 0.9};
        for (double& v : member.x) v = Uniform(mProblem->Lower(), mProblem->Upper());
        member.fitness = Evaluate(member.x);
        mPopulation.push_back(std::move(member));
    }
}

bool CDifferential_Evolution::Step() {
    const std::size_t n = mPopulation.size();
    if (n < 4) return false;
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::uniform_int_distribution<std::size_t> pick_dim(0, mDimension - 1);
    std::vector<double> trial(mDimension);

    for (std::size_t i = 0; i < n; ++i) {
        // Running out here keeps the replacements already made in this generation but does not
        // count it in mGeneration.
        if (!Budget_Left()) return false;
        TMember& target = mPopulation[i];
        // The redrawn f and cr stay in locals and reach the member only if the trial wins, so
        // settings that produce a worse trial are dropped with it.
        const double f =
            Uniform(0.0, 1.0) < kTau_F ? kF_Lower + kF_Range * Uniform(0.0, 1.0) : target.f;
        const double cr = Uniform(0.0, 1.0) < kTau_CR ? Uniform(0.0, 1.0) : target.cr;

        std::size_t r1, r2, r3;
        // Redrawing until the indices differ ends only because n is at least 4; with n = 4 and i =
        // 0 the three are some order of 1, 2 and 3.
        do r1 = pick(mRandom);
        while (r1 == i);
        do r2 = pick(mRandom);
        while (r2 == i || r2 == r1);
        do r3 = pick(mRandom);
        while (r3 == i || r3 == r1 || r3 == r2);
        const auto& a = mPopulation[r1].x;
        const auto& b = mPopulation[r2].x;
        const auto& c = mPopulation[r3].x;

        // One coordinate is taken from the mutant whatever cr is, so even cr = 0 does not merely
        // re-evaluate the parent's crossover copy.
        const std::size_t forced = pick_dim(mRandom);
        for (std::size_t d = 0; d < mDimension; ++d) {
            if (d == forced || Uniform(0.0, 1.0) < cr) {
                // With a = 1, b = 3, c = 2 and f = 0.5 this gives 1.5. In a box from -5 to 5, a
                // result of -6 with the parent at -4 becomes -4.5.
                double v = a[d] + f * (b[d] - c[d]);
                // A coordinate that leaves the box lands halfway between the
                // parent and the violated bound, which keeps the search near
                // the boundary without piling members onto it.
                if (v < mProblem->Lower()) v = 0.5 * (mProblem->Lower() + target.x[d]);
                if (v > mProblem->Upper()) v = 0.5 * (mProblem->Upper() + target.x[d]);
                trial[d] = v;
            } else {
                trial[d] = target.x[d];
            }
        }

        const double fitness = Evaluate(trial);
        // Accepting ties lets members drift across flat regions. The replacement is in place, so
        // later targets in this generation can already draw on it.
        if (fitness <= target.fitness) {
            target.x = trial;
            target.fitness = fitness;
            target.f = f;
            target.cr = cr;
        }
    }
    ++mGeneration;
    return true;
}

std::size_t CDifferential_Evolution::Worst_Index() const {
    std::size_t worst = 0;
    for (std::size_t i = 1; i < mPopulation.size(); ++i) {
        if (mPopulation[i].fitness > mPopulation[worst].fitness) worst = i;
    }
    return worst;
}

std::size_t CDifferential_Evolution::Best_Index() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < mPopulation.size(); ++i) {
        if (mPopulation[i].fitness < mPopulation[best].fitness) best = i;
    }
    return best;
}

bool CDifferential_Evolution::Accept_Migrant(std::span<const double> x,
                                             std::optional<double> fitness) {
    if (x.size() != mDimension || mPopulation.empty()) return false;
    for (double v : x) {
        // Written as a negated range test so that a NaN coordinate, which fails both comparisons,
        // is rejected too.
        if (!(v >= mProblem->Lower() && v <= mProblem->Upper())) return false;
    }
    if (fitness) {
        if (std::isnan(*fitness)) return false;
    } else {
        if (!Budget_Left()) return false;
        fitness = Evaluate(x);
    }
    TMember& worst = mPopulation[Worst_Index()];
    if (*fitness >= worst.fitness) return false;
    // Only x and fitness change; the slot's f and cr stay and now serve the migrant.
    worst.x.assign(x.begin(), x.end());
    worst.fitness = *fitness;
    // True only for a carried fitness, as Evaluate has already recorded its own result.
    if (*fitness < mBest_Fitness) {
        mBest_Fitness = *fitness;
        mBest.assign(x.begin(), x.end());
    }
    return true;
}

std::vector<CDifferential_Evolution::TSample> CDifferential_Evolution::Sample_Members(
    std::size_t count) {
    std::vector<std::size_t> order(mPopulation.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Removed by value while the indices are unique: with 4 members and the best at 2, 0, 1 and 3
    // remain, so a count of 5 yields 3 samples.
    std::erase(order, Best_Index());
    std::shuffle(order.begin(), order.end(), mMigration_Random);
    order.resize(std::min(count, order.size()));
    std::vector<TSample> members;
    for (std::size_t i : order) members.push_back({mPopulation[i].x, mPopulation[i].fitness});
    return members;
}

}  // namespace islands
