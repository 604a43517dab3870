/*
 * Walks the argument vector once from the left, looks up each leading option in a static table and
 * converts its value by the kind found there. The field name in the table row both catches a
 * second option for the same field and picks the member to assign. The converters refuse instead
 * of clamping, and the first refusal ends the parse with nothing. Checks that need the whole line
 * come last, after the command is split off.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace launcher {

namespace {

enum class EKind { Text, Whole, Real, Flag };

struct TOption {
    const char* field;  // options that set the same field exclude each other
    EKind kind;
    // Read only for Flag rows: the value the field takes when the option is present, so --no-label
    // stores false.
    bool flag_value = false;
};

const std::map<std::string, TOption>& Options() {
    static const std::map<std::string, TOption> options = {
        {"--topology", {"topology", EKind::Text}},
        {"--base-port", {"base_port", EKind::Whole}},
        {"--workdir", {"workdir", EKind::Text}},
        {"--level", {"level", EKind::Whole}},
        {"--local", {"local", EKind::Whole}},
        {"--grace", {"grace", EKind::Real}},
        {"--barrier-timeout", {"barrier_timeout", EKind::Real}},
        {"--allow-list", {"allow_list", EKind::Flag, true}},
        {"--label", {"label", EKind::Flag, true}},
        {"--no-label", {"label", EKind::Flag, false}},
        {"--kill-on-bad-exit", {"kill_on_bad_exit", EKind::Flag, true}},
        {"--no-kill-on-bad-exit", {"kill_on_bad_exit", EKind::Flag, false}},
    };
    return options;
}

// Digits only: anything Python's int() reads in other ways ("+4", " 4",
// "4_0") is left to the Python launcher.
std::optional<long> Whole_Number(const std::string& text) {
    // Nine digits at most keep the value to 999999999, which fits even a 32-bit long, so strtol
    // cannot overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::strtol(text.c_str(), nullptr, 10);
}

// A finite decimal number such as "10", "0.5" or "1e-3".
std::optional<double> Real_Number(const std::string& text) {
    // The character set shuts out forms strtod would take as well: leading blanks, hexadecimal,
    // "inf" and "nan".
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return std::nullopt;
    }
    // strtod sets errno only on a range error, so an old value has to be cleared first; "1e999" is
    // refused this way.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "1e" passes the character set, but strtod stops after the
    // "1".
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

bool Set(TArguments& args, const std::string& field, const TOption& option,
         const std::string& value) {
    if (option.kind == EKind::Flag) {
        if (field == "allow_list") args.allow_list = option.flag_value;
        if (field == "label") args.label = option.flag_value;
        if (field == "kill_on_bad_exit") args.kill_on_bad_exit = option.flag_value;
        return true;
    }
    if (option.kind == EKind::Text) {
        (field == "topology" ? args.topology : args.workdir) = value;
        return true;
    }
    if (option.kind == EKind::Real) {
        const auto number = Real_Number(value);
        if (!number) return false;
        (field == "grace" ? args.grace : args.barrier_timeout) = *number;
        return true;
    }
    const auto number = Whole_Number(value);
    if (!number) return false;
    if (field == "base_port") args.base_port = *number;
    if (field == "local") args.local = *number;
    if (field == "level") {
        // Whole_Number admits no sign, so the accepted levels are 0 to 5.
        if (*number > 5) return false;
        args.level = static_cast<int>(*number);
    }
    return true;
}

}  // namespace

std::optional<TArguments> Parse_Local_Arguments(const std::vector<std::string>& argv) {
    TArguments args;
    std::set<std::string> seen;
    std::size_t position = 0;
    // The first word without a leading '-' starts the command, so options after it belong to the
    // command.
    while (position < argv.size() && !argv[position].empty() && argv[position][0] == '-' &&
           argv[position] != "--") {
        const std::string& word = argv[position++];
        const std::size_t equals = word.find('=');
        // Without a '=' `equals` is npos, and substr then gives the whole word.
        const auto found = Options().find(word.substr(0, equals));
        if (found == Options().end() || !seen.insert(found->second.field).second) {
            return std::nullopt;
        }
        const TOption& option = found->second;
        std::string value;
        if (option.kind == EKind::Flag) {
            if (equals != std::string::npos) return std::nullopt;
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else {
            if (position == argv.size()) return std::nullopt;
            value = argv[position++];
        }
        // This holds for both spellings: "--grace -1" and "--grace=-1" end here.
        if (option.kind != EKind::Flag && (value.empty() || value[0] == '-')) return std::nullopt;
        if (!Set(args, option.field, option, value)) return std::nullopt;
    }
    // Only one "--" is dropped; a second one would be the command's first word.
    if (position < argv.size() && argv[position] == "--") ++position;
    args.command.assign(argv.begin() + static_cast<std::ptrdiff_t>(position), argv.end());
    if (args.command.empty() || seen.count("local") == 0 || args.local < 1 ||
        !(args.barrier_timeout > 0) || !(args.grace >= 0)) {
        return std::nullopt;
    }
    return args;
}

}  // namespace launcher
