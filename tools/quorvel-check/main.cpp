// quorvel-check [--many N] [DIRECTORY | DIRECTORY/quorvel.ini]...
//
// Checks the settings file and node list of each node directory as the
// library reads them. Findings go to standard output as
// "file:line: severity: message"; the exit status is 1 when a node would
// fail or read something other than what was written, 2 for a usage error,
// 0 otherwise.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "check.h"

namespace {

constexpr int Exit_Clean = 0;
constexpr int Exit_Findings = 1;
constexpr int Exit_Usage = 2;

const char* const Usage = "usage: quorvel-check [-h] [--many N] [DIRECTORY ...]";

void Print_Help() {
    std::cout << Usage << "\n\n"
              << "Checks a node's quorvel.ini and node list as libquorvel reads them, and reports\n"
                 "what the library refuses, ignores or reads differently from what was written,\n"
                 "as file:line: severity: message.\n\n"
                 "positional arguments:\n"
                 "  DIRECTORY   a node's working directory, or the quorvel.ini in it\n"
                 "              (default: the current directory)\n\n"
                 "options:\n"
                 "  -h, --help  show this help and exit\n"
                 "  --many N    warn about a range that expands to more than N nodes\n"
                 "              (default: 256)\n\n"
                 "exit status: 0 when every node reads its files as written (notes and\n"
                 "warnings allowed), 1 when one would fail or misread, 2 for a usage error.\n";
}

// Returns the status instead of exiting, so that main can report and leave in one statement.
int Usage_Error(const std::string& message) {
    std::cerr << Usage << "\nquorvel-check: error: " << message << "\n";
    return Exit_Usage;
}

bool Parse_Count(const std::string& text, std::uint64_t& count) {
    // The digits are checked first because stoull also takes leading spaces and signs: "-1" would
    // become a huge count.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    try {
        count = std::stoull(text);
    } catch (...) {
        // Digits alone can still be too many for 64 bits; stoull then throws and count keeps its
        // value.
        return false;
    }
    return true;
}

}  // namespace

// All arguments are read before any directory is checked, so a usage error leaves no findings
// behind. Help acts as soon as it is met, even if a later argument is wrong.
int main(int argc, char** argv) {
    TCheck_Options options;
    std::vector<std::string> paths;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // After "--" everything is a path, even "-x"; an empty argument and a lone "-" are paths
        // anywhere.
        if (options_done || argument.empty() || argument[0] != '-' || argument == "-") {
            paths.push_back(argument);
        } else if (argument == "--") {
            options_done = true;
        } else if (argument == "-h" || argument == "--help") {
            Print_Help();
            return Exit_Clean;
        } else if (argument == "--many" || argument.rfind("--many=", 0) == 0) {
            std::string value;
            if (argument == "--many") {
                if (i + 1 >= argc) return Usage_Error("argument --many: expected one argument");
                // The next argument is taken whatever it looks like: in "--many --help" the value
                // is "--help", which Parse_Count refuses.
                value = argv[++i];
            } else {
                // 7 is the length of "--many="; with nothing after it the value is empty and
                // refused. If the option is repeated, the last count holds.
                value = argument.substr(7);
            }
            if (!Parse_Count(value, options.mMany_Nodes)) {
                return Usage_Error("argument --many: not a count: '" + value + "'");
            }
        } else {
            return Usage_Error("unrecognized arguments: " + argument);
        }
    }
    if (paths.empty()) paths.push_back(".");

    bool errors = false;
    std::size_t warnings = 0;
    // An error in one directory does not stop the others from being checked.
    for (const std::string& path : paths) {
        const std::vector<TFinding> findings = Check_Node_Directory(path, options);
        for (const TFinding& finding : findings) {
            std::cout << Format_Finding(finding) << "\n";
            // The number only decides the wording of the summary; warnings do not change the exit
            // status.
            if (finding.mSeverity == NSeverity::Warning) ++warnings;
        }
        errors = errors || Has_Errors(findings);
    }
    // Findings go out before the summary on standard error, which keeps them in order when both
    // streams share a terminal.
    std::cout.flush();
    if (errors) return Exit_Findings;
    // Two directories with a warning give "quorvel-check: 2 nodes read as written, with warnings".
    // It goes to standard error so that standard output holds findings alone.
    std::cerr << "quorvel-check: " << paths.size() << (paths.size() == 1 ? " node" : " nodes")
              << " read as written" << (warnings ? ", with warnings" : "") << "\n";
    return Exit_Clean;
}
