#include "test_functions.h"

#include <array>
#include <cmath>
#include <numbers>

namespace islands {
namespace {

double Rastrigin(std::span<const double> x) {
    double sum = 10.0 * static_cast<double>(x.size());
    for (double v : x) sum += v * v - 10.0 * std::cos(2.0 * std::numbers::pi * v);
    return sum;
}

double Rosenbrock(std::span<const double> x) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        const double b = 1.0 - x[i];
        sum += 100.0 * a * a + b * b;
    }
    return sum;
}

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

const std::array<TTest_Function, 4> kFunctions{{
    {"rastrigin", Rastrigin, -5.12, 5.12},
    {"rosenbrock", Rosenbrock, -5.0, 10.0},
    {"ackley", Ackley, -32.768, 32.768},
    {"schwefel", Schwefel, -500.0, 500.0},
}};

}  // namespace

std::optional<TTest_Function> Find_Test_Function(const std::string& name) {
    for (const TTest_Function& f : kFunctions) {
        if (f.name == name) return f;
    }
    return std::nullopt;
}

std::string Test_Function_Names() {
    std::string names;
    for (const TTest_Function& f : kFunctions) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

}  // namespace islands
