// quorvel-run: lays out one libquorvel node per task and starts the
// program; `quorvel-run --help` says how.
//
// This command starts the plain `--local N` runs itself, in a few
// milliseconds: the tasks of a local run wait for the launcher, and Python's
// start alone took longer than an island's. Every other command line (a
// host list, a Slurm step, --help, an error to explain) it hands, unchanged,
// to the Python launcher (quorvel-run in the data directory, or
// QUORVEL_RUN_SCRIPT), which reads them all and is the reference for what
// this one does. Before handing over it has started nothing.
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "layout.h"
#include "local_step.h"
#include "paths.h"

#ifndef QUORVEL_RUN_SCRIPT_FROM_BINDIR
#define QUORVEL_RUN_SCRIPT_FROM_BINDIR "../share/quorvel/quorvel-run"
#endif

namespace {

std::string Own_Directory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size <= 0) return "";
    path.resize(static_cast<std::size_t>(size));
    return path.substr(0, path.find_last_of('/'));
}

// The Python launcher: named by QUORVEL_RUN_SCRIPT, else installed beside
// the library's data, else the source tree's (a build tree's binary).
std::string Python_Launcher() {
    if (const char* named = std::getenv("QUORVEL_RUN_SCRIPT"); named != nullptr && *named) {
        return named;
    }
    const std::string installed =
        launcher::Normal_Path(launcher::Join_Path(Own_Directory(), QUORVEL_RUN_SCRIPT_FROM_BINDIR));
    if (::access(installed.c_str(), X_OK) == 0) return installed;
#ifdef QUORVEL_RUN_SOURCE_SCRIPT
    return QUORVEL_RUN_SOURCE_SCRIPT;
#else
    return installed;
#endif
}

[[noreturn]] void Hand_Over(char** argv) {
    const std::string script = Python_Launcher();
    std::vector<char*> arguments{const_cast<char*>(script.c_str())};
    for (char** argument = argv + 1; *argument != nullptr; ++argument)
        arguments.push_back(*argument);
    arguments.push_back(nullptr);
    ::execv(script.c_str(), arguments.data());
    std::fprintf(stderr, "quorvel-run: cannot start the launcher %s: %s\n", script.c_str(),
                 std::strerror(errno));
    std::exit(2);
}

// A node holds one descriptor per session, and many systems start
// processes at a soft limit of 1024 while the hard limit allows far more.
void Raise_Descriptor_Limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace launcher;
    const auto args = Parse_Local_Arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!args) Hand_Over(argv);
    const std::string launch_dir = Current_Directory();
    if (launch_dir.empty()) Hand_Over(argv);
    const std::string workdir = Absolute_Path(args->workdir, launch_dir);
    const auto program = Find_Program(args->command[0], std::getenv("PATH"), launch_dir);
    if (!program) Hand_Over(argv);
    const auto count = static_cast<int>(args->local);
    const auto ephemeral = Ephemeral_Range();
    std::optional<long> base_port = args->base_port;
    if (*base_port == 0) base_port = Free_Port_Block(count, ephemeral);
    if (!base_port) Hand_Over(argv);
    const auto tasks = Local_Layout(count, *base_port, args->topology, ephemeral);
    if (!tasks || (args->allow_list && !Allow_List_Holds(*tasks))) Hand_Over(argv);
    for (const TTask& task : *tasks) {
        const std::string directory = Task_Directory(workdir, task.index);
        if (!Make_Directories(directory) ||
            !Write_File(Join_Path(directory, kSettings_File),
                        Settings_Text(task, args->allow_list)) ||
            !Write_File(Join_Path(directory, kNode_File), Node_List_Text(*tasks, task))) {
            Hand_Over(argv);  // which says what stands in the way
        }
    }
    Raise_Descriptor_Limit();
    CLocal_Step step(*tasks, *args, *program, Resolve_Arguments(args->command, launch_dir), workdir,
                     launch_dir);
    return step.Run();
}
