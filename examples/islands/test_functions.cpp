/*
 * Evaluates the benchmark objectives and builds them by name. Make_Problem looks the name up in
 * kPlain and wraps the matching function in a CPlain_Problem, or constructs the shifted and
 * rotated variant, whose data CSplitmix64 draws from the problem seed. Both kinds end in a pure
 * function of the point, and the rotated one feeds its transformed point to the same Rastrigin_Sum
 * as the plain one. All random drawing happens during construction, so Evaluate only reads the
 * problem.
 */
#include "test_functions.h"

#include <array>
#include <cmath>
#include <numbers>

namespace islands {
namespace {

double Rastrigin_Sum(std::span<const double> z) {
    double sum = 0.0;
    for (double v : z) sum += v * v - 10.0 * std::cos(2.0 * std::numbers::pi * v) + 10.0;
    return sum;
}

double Rosenbrock(std::span<const double> x) {
    double sum = 0.0;
    // Written as i + 1 < size, since size() - 1 would wrap around on an empty span. A single
    // coordinate has no pair to sum and gives 0.
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        const double b = 1.0 - x[i];
        sum += 100.0 * a * a + b * b;
    }
    return sum;
}

// Needs at least one coordinate, because both means divide by n. At the origin the terms are -20 -
// e + 20 + e, which cancel to within rounding.
double Ackley(std::span<const double> x) {
    const double n = static_cast<double>(x.size());
    double squares = 0.0;
    double cosines = 0.0;
    for (double v : x) {
        squares += v * v;
        cosines += std::cos(2.0 * std::numbers::pi * v);
    }
    return -20.0 * std::exp(-0.2 * std::sqrt(squares / n)) - std::exp(cosines / n) + 20.0 +
           std::numbers::e;
}

// Shifted by 418.9828872724338 per coordinate so that the minimum, at
// x_i = 420.9687..., is 0 to within rounding.
double Schwefel(std::span<const double> x) {
    double sum = 418.9828872724338 * static_cast<double>(x.size());
    for (double v : x) sum -= v * std::sin(std::sqrt(std::fabs(v)));
    return sum;
}

using TObjective = double (*)(std::span<const double> x);

class CPlain_Problem final : public CProblem {
  public:
    CPlain_Problem(std::string name, std::size_t dimension, double lower, double upper,
                   TObjective objective)
        : CProblem(std::move(name), dimension, lower, upper), mObjective(objective) {}
    double Evaluate(std::span<const double> x) const override { return mObjective(x); }

  private:
    TObjective mObjective;
};

// f(x) = Rastrigin(M (x - o)) with o uniform in [-4, 4]^n and M orthogonal
// (modified Gram-Schmidt over a matrix uniform in [-1, 1]), as in the CEC
// 2005 suite. The rotation couples the coordinates, so DE's coordinate-wise
// crossover no longer finds the separable structure that makes the plain
// function easy, and the shift moves the optimum away from the centre.
class CShifted_Rotated_Rastrigin final : public CProblem {
  public:
    CShifted_Rotated_Rastrigin(std::size_t dimension, std::uint64_t seed)
        : CProblem("rastrigin-sr", dimension, -5.0, 5.0),
          mShift(dimension),
          mRotation(dimension * dimension) {
        CSplitmix64 random(seed);
        // The shift is drawn before the matrix, from one generator. Changing the order or number
        // of draws gives a different instance for the same seed. A draw of 0.5 gives a shift of 0,
        // and the optimum stays at least 1 inside the box of -5 to 5.
        for (double& o : mShift) o = -4.0 + 8.0 * random.Next_Unit();
        for (double& m : mRotation) m = 2.0 * random.Next_Unit() - 1.0;
        Orthonormalise_Rows();
    }

    double Evaluate(std::span<const double> x) const override {
        const std::size_t n = Dimension();
        // One scratch buffer per thread, so concurrent calls on a shared problem don't collide and
        // repeated calls reuse the storage. It is resized on each call because problems of
        // different dimensions share it.
        thread_local std::vector<double> z;
        z.assign(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) sum += mRotation[i * n + j] * (x[j] - mShift[j]);
            z[i] = sum;
        }
        return Rastrigin_Sum(z);
    }

  private:
    void Orthonormalise_Rows() {
        const std::size_t n = Dimension();
        for (std::size_t i = 0; i < n; ++i) {
            double* row = &mRotation[i * n];
            // Each dot product uses the row as already reduced by the earlier ones, not the
            // original row. With rows (0.3, 0.4) and (0.5, 0), the first becomes (0.6, 0.8); the
            // second has dot 0.3, reduces to (0.32, -0.24) and is scaled to (0.8, -0.6).
            for (std::size_t k = 0; k < i; ++k) {
                const double* done = &mRotation[k * n];
                double dot = 0.0;
                for (std::size_t j = 0; j < n; ++j) dot += row[j] * done[j];
                for (std::size_t j = 0; j < n; ++j) row[j] -= dot * done[j];
            }
            double squares = 0.0;
            for (std::size_t j = 0; j < n; ++j) squares += row[j] * row[j];
            const double norm = std::sqrt(squares);
            for (std::size_t j = 0; j < n; ++j) row[j] /= norm;
        }
    }

    std::vector<double> mShift;
    std::vector<double> mRotation;  // row-major n x n
};

struct TPlain_Entry {
    const char* name;
    TObjective objective;
    double lower;
    double upper;
};

// Make_Problem and Problem_Names both walk this table, so a new entry is accepted and listed at
// once. The seeded problem is handled separately in each.
const std::array<TPlain_Entry, 4> kPlain{{
    {"rastrigin", Rastrigin_Sum, -5.12, 5.12},
    {"rosenbrock", Rosenbrock, -5.0, 10.0},
    {"ackley", Ackley, -32.768, 32.768},
    {"schwefel", Schwefel, -500.0, 500.0},
}};

}  // namespace

// The state advances only by a constant, wrapping modulo 2^64; the mixing works on a copy and
// never feeds back.
std::uint64_t CSplitmix64::Next() {
    mState += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = mState;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53 and
// never 1. An output of 2^63 gives 0.5.
double CSplitmix64::Next_Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

std::shared_ptr<const CProblem> Make_Problem(const std::string& name, std::size_t dimension,
                                             std::uint64_t problem_seed) {
    if (dimension == 0) return nullptr;
    for (const TPlain_Entry& e : kPlain) {
        if (name == e.name) {
            return std::make_shared<CPlain_Problem>(e.name, dimension, e.lower, e.upper,
                                                    e.objective);
        }
    }
    if (name == "rastrigin-sr") {
        return std::make_shared<CShifted_Rotated_Rastrigin>(dimension, problem_seed);
    }
    return nullptr;
}

std::string Problem_Names() {
    std::string names;
    for (const TPlain_Entry& e : kPlain) {
        names += e.name;
        names += ", ";
    }
    return names + "rastrigin-sr";
}

}  // namespace islands
