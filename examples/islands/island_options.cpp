/*
 * Turns the command line into a checked TIsland_Options, or into an error text. Parsing starts
 * from the struct's defaults, overwrites the fields that are named, and checks ranges only once
 * the whole line is read, so the order of options does not matter. Callers ask Wants_Help first,
 * because the parser itself treats --help as an unknown option.
 */
#include "island_options.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <map>

#include "test_functions.h"

namespace islands {
namespace {

// The whole text must be one number that fits T: "12x" stops before the end, an empty string has
// no digits, and "-3" fails for an unsigned field. A leading space or plus sign is refused as
// well.
template <typename T>
bool Parse_Number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

// Looks at every argument after the program name, so help wins even when other options are wrong.
bool Wants_Help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

std::string Island_Usage(const std::string& program) {
    // Lines continuation rows up with the first option: "usage: " and the space after the name
    // make 8, so a 14-letter name gives 22 spaces.
    const std::string pad(program.size() + 8, ' ');
    return "usage: " + program + " [--function NAME] [--dim N] [--problem-seed N]\n" + pad +
           "[--evals N] [--pop N] [--seed N] [--algorithm NAME]\n" + pad +
           "[--migrate-every GENERATIONS] [--migrants N] [--reevaluate] [--isolated]\n" + pad +
           "[--progress-file PATH] [--progress-every EVALS]\n" + pad +
           "[--expect-peers N] [--expect-outbound N]\n" + pad +
           "[--barrier-timeout SECONDS] [--finalize-timeout SECONDS]\n" + pad +
           "[--log-level 0..5] [--eval-cost-us MICROSECONDS]\n"
           "functions: " +
           Problem_Names() +
           "\n"
           "Runs in its working directory, which holds quorvel.ini and the node list.\n"
           "A migrant is the decision vector followed by its fitness; --reevaluate\n"
           "evaluates received migrants instead of taking that fitness.\n";
}

std::optional<TIsland_Options> Parse_Island_Options(int argc, char** argv, std::string& error) {
    TIsland_Options o;
    using TSetter = std::function<bool(const std::string&)>;
    // Each setter writes straight into `o` through a reference, and the field's type decides which
    // numbers Parse_Number accepts. An option that takes a value needs an entry here and a line in
    // the usage text.
    const std::map<std::string, TSetter> with_value{
        {"--function",
         [&](const std::string& v) {
             o.function = v;
             return true;
         }},
        {"--dim", [&](const std::string& v) { return Parse_Number(v, o.dimension); }},
        {"--problem-seed", [&](const std::string& v) { return Parse_Number(v, o.problem_seed); }},
        {"--algorithm",
         [&](const std::string& v) {
             o.algorithm = v;
             return true;
         }},
        {"--evals", [&](const std::string& v) { return Parse_Number(v, o.evaluations); }},
        {"--pop", [&](const std::string& v) { return Parse_Number(v, o.population); }},
        {"--seed", [&](const std::string& v) { return Parse_Number(v, o.seed); }},
        {"--migrate-every", [&](const std::string& v) { return Parse_Number(v, o.migrate_every); }},
        {"--migrants", [&](const std::string& v) { return Parse_Number(v, o.migrants); }},
        {"--progress-file",
         [&](const std::string& v) {
             o.progress_file = v;
             return true;
         }},
        {"--progress-every",
         [&](const std::string& v) { return Parse_Number(v, o.progress_every); }},
        {"--expect-peers", [&](const std::string& v) { return Parse_Number(v, o.expect_peers); }},
        {"--expect-outbound",
         [&](const std::string& v) { return Parse_Number(v, o.expect_outbound); }},
        {"--barrier-timeout",
         [&](const std::string& v) { return Parse_Number(v, o.barrier_timeout); }},
        {"--finalize-timeout",
         [&](const std::string& v) { return Parse_Number(v, o.finalize_timeout); }},
        {"--log-level", [&](const std::string& v) { return Parse_Number(v, o.log_level); }},
        {"--eval-cost-us", [&](const std::string& v) { return Parse_Number(v, o.eval_cost_us); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--isolated") {
            o.isolated = true;
        } else if (arg == "--reevaluate") {
            o.reevaluate = true;
        } else if (auto it = with_value.find(arg); it != with_value.end()) {
            // The bounds test comes first, so a trailing option never reads past the arguments.
            // The next word is taken as the value even if it starts with dashes: "--seed
            // --isolated" fails as a number. A repeated option keeps its last value.
            if (i + 1 >= argc || !it->second(argv[i + 1])) {
                error = "bad or missing value for " + arg;
                return std::nullopt;
            }
            ++i;
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    // Probes the name with dimension 1, because Make_Problem also returns null for dimension 0,
    // which would then be reported as an unknown function.
    if (!Make_Problem(o.function, 1, o.problem_seed)) {
        error = "unknown function " + o.function;
        return std::nullopt;
    }
    if (o.dimension > kMax_Dimension) {
        error = "--dim " + std::to_string(o.dimension) + " does not fit a payload: at most " +
                std::to_string(kMax_Dimension) + " (" + std::to_string(kMax_Payload_Values) +
                " values, one of them the fitness)";
        return std::nullopt;
    }
    // The floating-point tests are negated because "nan" parses as a number and fails every
    // comparison. A zero --migrate-every must stop here, as the main loop takes the generation
    // modulo it. A population below 4 is refused rather than silently raised as the optimiser
    // would do.
    if (o.dimension == 0 || o.population < 4 || o.migrate_every == 0 || o.evaluations == 0 ||
        o.log_level < 0 || o.log_level > 5 || !(o.barrier_timeout > 0.0) ||
        !(o.finalize_timeout >= 0.0) || !(o.eval_cost_us >= 0.0)) {
        error =
            "need --dim >= 1, --pop >= 4, --evals >= 1, --migrate-every >= 1, "
            "--log-level 0..5, a positive --barrier-timeout, --finalize-timeout >= 0 and "
            "--eval-cost-us >= 0";
        return std::nullopt;
    }
    return o;
}

}  // namespace islands
