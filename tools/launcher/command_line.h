// The command lines quorvel-run starts natively: `--local N` with every
// option once, spelled out, its value beside it or after '=', and valid.
// Every other line (a host list, Slurm, --help, anything doubtful or wrong)
// goes to the Python launcher, which reads it with argparse and explains
// what is wrong; so a refusal reads the same whichever part saw it first.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct TArguments {
    std::string topology = "mesh";
    long base_port = 12001;
    std::string workdir = "quorvel-work";
    std::optional<int> level;
    bool allow_list = false;
    long local = 0;
    bool label = true;
    bool kill_on_bad_exit = true;
    double grace = 10.0;
    double barrier_timeout = 120.0;
    std::vector<std::string> command;
};

// The arguments after the program name, or nothing when the line is not one
// this launcher starts itself.
std::optional<TArguments> Parse_Local_Arguments(const std::vector<std::string>& argv);

}  // namespace launcher
