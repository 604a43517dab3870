// The benchmark problems the islands minimise: Rastrigin, Rosenbrock,
// Ackley and Schwefel, each with its usual search box, and a shifted and
// rotated Rastrigin whose shift and rotation are drawn from a problem seed.
// Every problem has its global minimum at (or within rounding of) 0, so
// fitness values can be compared and drawn on a log scale across problems.
//
// The shifted-rotated instance is built with an integer generator
// (splitmix64) and only +, -, *, / and sqrt, so the Python islands build
// bit-for-bit the same instance from the same seed (islands/problems.py
// mirrors this file).
//
// A problem is immutable once made and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace islands {

class CProblem {
  public:
    virtual ~CProblem() = default;
    virtual double Evaluate(std::span<const double> x) const = 0;

    const std::string& Name() const { return mName; }
    std::size_t Dimension() const { return mDimension; }
    // The search box is [Lower(), Upper()] in every coordinate.
    double Lower() const { return mLower; }
    double Upper() const { return mUpper; }

  protected:
    CProblem(std::string name, std::size_t dimension, double lower, double upper)
        : mName(std::move(name)), mDimension(dimension), mLower(lower), mUpper(upper) {}

  private:
    std::string mName;
    std::size_t mDimension;
    double mLower;
    double mUpper;
};

// The problem registered under `name` in `dimension` coordinates, or null
// for an unknown name. `problem_seed` fixes the shift and rotation of the
// shifted-rotated problems and is ignored by the others; islands that are to
// work on the same instance must be given the same seed.
std::shared_ptr<const CProblem> Make_Problem(const std::string& name, std::size_t dimension,
                                             std::uint64_t problem_seed);

// Names accepted by Make_Problem, joined by ", ", for usage texts.
std::string Problem_Names();

// The generator behind the shifted-rotated instances, exposed for the test
// that pins the C++ and Python instances to each other.
class CSplitmix64 {
  public:
    explicit CSplitmix64(std::uint64_t seed) : mState(seed) {}
    std::uint64_t Next();
    // Uniform in [0, 1) with 53 random bits.
    double Next_Unit();

  private:
    std::uint64_t mState;
};

}  // namespace islands
