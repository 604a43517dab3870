// The tasks of `quorvel-run --local N` on this machine, watched from one
// event loop.
//
// Every task runs in a process group of its own (so that a terminal's
// Ctrl-C reaches the launcher alone, which passes it on once) and every
// signal the launcher passes on goes to the whole group: a wrapper such as
// `sh -c '...; exec python ...'` and whatever it started get it too. A group
// left running --grace seconds after a signal is killed. When a task exits
// non-zero the others are ended (unless --no-kill-on-bad-exit) and the run
// exits with that task's status.
//
// The start barrier: every task gets the write end of a shared "ready" pipe
// (QUORVEL_READY_FD), where it writes its id once ready, and the read end of
// a "go" pipe (QUORVEL_GO_FD) whose only write end the launcher keeps. The
// launcher closes it when every task has arrived (or ended), or after
// --barrier-timeout: every task waiting on it sees end of file at once.
//
// The loop waits on descriptors only: the ready pipe, the tasks' output
// pipes (with --label) and a pipe the signal handler writes to on SIGCHLD
// and the forwarded signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "layout.h"

namespace launcher {

class CLocal_Step {
  public:
    CLocal_Step(std::vector<TTask> tasks, TArguments args, std::string program,
                std::vector<std::string> command, std::string workdir, std::string launch_dir);
    CLocal_Step(const CLocal_Step&) = delete;
    CLocal_Step& operator=(const CLocal_Step&) = delete;

    // Starts the tasks, watches them to the end; returns the run's exit
    // status.
    int Run();

  private:
    using TClock = std::chrono::steady_clock;

    struct TChild {
        pid_t pid = -1;
        std::optional<int> code;  // once reaped: its status, 128+N for signal N
    };
    struct TStream {
        int index = 0;
        int target = 1;  // the launcher's descriptor the lines go to
        std::string partial;
    };

    bool Start();
    bool Spawn_Task(const TTask& task, const std::string& directory);
    std::vector<std::string> Task_Environment(const TTask& task,
                                              const std::string& directory) const;
    void Open_Barrier();
    void Release();
    void Take_Ready_Lines();
    void Release_When_All_Arrived();
    void Take_Output(int fd);
    void Write_Lines(const TStream& stream, const std::vector<std::string>& lines);
    void Signal_Groups(int signum) const;
    bool Groups_Left() const;
    void Stop(int signum, const std::string& why = "");
    void Reap();
    bool Running() const;
    bool Busy() const;
    void Finish();

    const std::vector<TTask> mTasks;
    const TArguments mArgs;
    const std::string mProgram;
    const std::vector<std::string> mCommand;
    const std::string mWorkdir;
    const std::string mLaunch_Dir;

    std::map<int, TChild> mChildren;  // task index -> its process
    std::map<int, TStream> mStreams;  // output pipe -> whose lines
    int mStatus = 0;
    std::optional<int> mFailed_Task;
    std::optional<int> mStopping;  // the signal being passed on
    std::optional<TClock::time_point> mKill_At;
    std::optional<TClock::time_point> mGive_Up_At;
    std::set<int> mReady;
    std::string mReady_Partial;
    bool mReleased = false;
    int mReady_Read = -1;
    int mReady_Write = -1;
    int mGo_Read = -1;
    int mGo_Write = -1;
    const int mWidth;
};

}  // namespace launcher
