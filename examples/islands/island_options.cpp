#include "island_options.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <map>

#include "test_functions.h"

namespace islands {
namespace {

template <typename T>
bool Parse_Number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::string Island_Usage() {
    return "usage: quorvel_island [--function NAME] [--dim N] [--evals N] [--pop N] [--seed N]\n"
           "                      [--migrate-every GENERATIONS] [--migrants N] [--isolated]\n"
           "                      [--progress-file PATH] [--progress-every EVALS]\n"
           "                      [--expect-peers N] [--barrier] [--barrier-timeout SECONDS]\n"
           "                      [--log-level 0..5] [--eval-cost-us MICROSECONDS]\n"
           "functions: " +
           Test_Function_Names() +
           "\n"
           "Runs in its working directory, which holds quorvel.ini and the node list.\n";
}

std::optional<TIsland_Options> Parse_Island_Options(int argc, char** argv,
                                                    std::string& error) {
    TIsland_Options o;
    using TSetter = std::function<bool(const std::string&)>;
    const std::map<std::string, TSetter> with_value{
        {"--function", [&](const std::string& v) { o.function = v; return true; }},
        {"--dim", [&](const std::string& v) { return Parse_Number(v, o.dimension); }},
        {"--evals", [&](const std::string& v) { return Parse_Number(v, o.evaluations); }},
        {"--pop", [&](const std::string& v) { return Parse_Number(v, o.population); }},
        {"--seed", [&](const std::string& v) { return Parse_Number(v, o.seed); }},
        {"--migrate-every",
         [&](const std::string& v) { return Parse_Number(v, o.migrate_every); }},
        {"--migrants", [&](const std::string& v) { return Parse_Number(v, o.migrants); }},
        {"--progress-file", [&](const std::string& v) { o.progress_file = v; return true; }},
        {"--progress-every",
         [&](const std::string& v) { return Parse_Number(v, o.progress_every); }},
        {"--expect-peers", [&](const std::string& v) { return Parse_Number(v, o.expect_peers); }},
        {"--barrier-timeout",
         [&](const std::string& v) { return Parse_Number(v, o.barrier_timeout); }},
        {"--log-level", [&](const std::string& v) { return Parse_Number(v, o.log_level); }},
        {"--eval-cost-us", [&](const std::string& v) { return Parse_Number(v, o.eval_cost_us); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--isolated") {
            o.isolated = true;
        } else if (arg == "--barrier") {
            o.barrier = true;
        } else if (auto it = with_value.find(arg); it != with_value.end()) {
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
    if (!Find_Test_Function(o.function)) {
        error = "unknown function " + o.function;
        return std::nullopt;
    }
    if (o.dimension == 0 || o.population < 4 || o.migrate_every == 0 || o.evaluations == 0 ||
        o.log_level < 0 || o.log_level > 5 || !(o.barrier_timeout > 0.0) ||
        !(o.eval_cost_us >= 0.0)) {
        error = "need --dim >= 1, --pop >= 4, --evals >= 1, --migrate-every >= 1, "
                "--log-level 0..5, a positive --barrier-timeout and --eval-cost-us >= 0";
        return std::nullopt;
    }
    return o;
}

}  // namespace islands
