// The benchmark functions the islands minimise: Rastrigin, Rosenbrock,
// Ackley and Schwefel, each with its usual search box. Every function has
// its global minimum at (or within rounding of) 0, so fitness values can be
// compared and drawn on a log scale across functions.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace islands {

using TObjective = double (*)(std::span<const double> x);

struct TTest_Function {
    std::string name;
    TObjective evaluate;
    double lower;  // the search box is [lower, upper] in every coordinate
    double upper;
};

// The function registered under `name`, or nothing for an unknown name.
std::optional<TTest_Function> Find_Test_Function(const std::string& name);

// Names accepted by Find_Test_Function, joined by ", ", for usage texts.
std::string Test_Function_Names();

}  // namespace islands
