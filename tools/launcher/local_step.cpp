/*
 * Runs the tasks of a layout as child processes and looks after them from a single poll loop. Run
 * installs the signal handlers and calls Start, which opens the barrier pipes and spawns the
 * tasks; from then on the loop deals with signals, ended children, ready lines, output and time
 * limits. The handlers only set a flag and write a byte to the wake pipe, so everything else is
 * changed by ordinary code. Stop begins an ending that moves from a signal to SIGKILL, and Finish
 * clears up what is left.
 */
#include "local_step.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "paths.h"

extern char** environ;

namespace launcher {

namespace {

// The signals passed on to the tasks. The same list serves to install and remove the handlers, to
// check the flags and to reset the signals in each task.
constexpr int kHandled_Signals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's only work: a byte on this pipe, which wakes the loop.
int gWake_Write = -1;
// Indexed by signal number. SIGCHLD sets its entry too, but the loop reads only those of
// kHandled_Signals, since Reap runs every round anyway.
volatile sig_atomic_t gSeen[NSIG];

void On_Signal(int signum) {
    // The handler can run between a failed call and the code that reads its errno, so errno must
    // come out unchanged.
    const int saved = errno;
    gSeen[signum] = 1;
    const char byte = static_cast<char>(signum);
    // The result does not matter: the pipe does not block, and when it is full there are bytes
    // enough in it to wake the loop.
    [[maybe_unused]] const ssize_t ignored = ::write(gWake_Write, &byte, 1);
    errno = saved;
}

void Handle(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted reads and writes carry on. poll is not restarted by it, so a
    // signal still gets the loop moving.
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(signum, &action, nullptr);
}

void Say(const std::string& line) { Write_All(2, line + "\n"); }

bool Set_Inheritable(int fd, bool inheritable) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFD, inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
}

void Set_Nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Every descriptor above standard error that this launcher was given is
// closed on exec, except `keep`: a task gets only the descriptors meant for
// it, whatever its starter left open.
void Keep_Descriptors_From_Tasks(const std::set<int>& keep) {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        // The entries "." and ".." turn into 0 here and fall out with the standard descriptors.
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own && keep.count(fd) == 0) Set_Inheritable(fd, false);
    }
    ::closedir(directory);
}

// A time span given in seconds on the command line, held to a century:
// a clock's nanoseconds cannot count to 1e308 seconds.
std::chrono::steady_clock::duration Seconds(double seconds) {
    // A century is about 3.2e18 nanoseconds, below the 9.2e18 that a signed 64-bit count can hold;
    // negative spans become 0.
    const double bounded = std::min(std::max(seconds, 0.0), 100 * 365.25 * 86400.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded));
}

// Follows the shell's convention: a task killed by SIGKILL (9) gives 137, one that exits by itself
// gives its own status.
int Exit_Code(int raw) {
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
}

}  // namespace

// mWidth is the number of digits in the highest task index, so that labels line up: 12 tasks end
// at 11 and need 2. There must be at least one task, as size() - 1 would wrap around on an empty
// table.
CLocal_Step::CLocal_Step(std::vector<TTask> tasks, TArguments args, std::string program,
                         std::vector<std::string> command, std::string workdir,
                         std::string launch_dir)
    : mTasks(std::move(tasks)),
      mArgs(std::move(args)),
      mProgram(std::move(program)),
      mCommand(std::move(command)),
      mWorkdir(std::move(workdir)),
      mLaunch_Dir(std::move(launch_dir)),
      mWidth(static_cast<int>(std::to_string(mTasks.size() - 1).size())) {}

// ------------------------------------------------------------------ barrier

void CLocal_Step::Open_Barrier() {
    // Both pipes close on exec; a task gets exactly the two ends it uses,
    // never the go pipe's write end, so the launcher's close is the one that
    // counts.
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    mReady_Read = ready[0];
    mReady_Write = ready[1];
    mGo_Read = go[0];
    mGo_Write = go[1];
    // Only the launcher's end is made non-blocking. The flag belongs to the open pipe end, so on
    // an end the tasks inherit it would change their reads or writes too.
    Set_Nonblocking(mReady_Read);
    Set_Inheritable(mReady_Write, true);
    Set_Inheritable(mGo_Read, true);
}

// Nothing is written to the go pipe: closing its write end gives end of file to every task waiting
// on it, all at once. mReleased makes later calls do nothing, whether the barrier opened by
// arrival or by timeout.
void CLocal_Step::Release() {
    if (mReleased) return;
    mReleased = true;
    if (mGo_Write >= 0) ::close(mGo_Write);
    mGo_Write = -1;
}

void CLocal_Step::Take_Ready_Lines() {
    char buffer[4096];
    const ssize_t got = ::read(mReady_Read, buffer, sizeof buffer);
    if (got == 0) {
        // Every task has closed its end, the ones that never arrived too:
        // from now on only their end (or the timeout) opens the barrier.
        ::close(mReady_Read);
        // With -1 the descriptor stays out of the next poll set, and Finish does not close it
        // again.
        mReady_Read = -1;
        return;
    }
    if (got < 0) return;
    std::istringstream words(mReady_Partial + std::string(buffer, static_cast<std::size_t>(got)));
    mReady_Partial.clear();
    // Ids are separated by white space, and a read can end inside one. If "3\n1" arrives and then
    // "2\n", the first read takes 3 and keeps "1", and the second joins them to 12.
    const bool cut = !std::isspace(static_cast<unsigned char>(buffer[got - 1]));
    std::string word;
    while (words >> word) {
        // eof() is set only when the word ran up to the end of the text, so this is the last word,
        // perhaps unfinished.
        if (cut && words.eof()) {
            mReady_Partial = word;  // the rest of it comes with the next read
            break;
        }
        // At most nine digits keep std::stoi within int; a word of any other form is passed over.
        if (!word.empty() && word.size() < 10 &&
            word.find_first_not_of("0123456789") == std::string::npos) {
            // A set, so a task that reports twice, or reports and then ends, counts once.
            mReady.insert(std::stoi(word));
        }
    }
    Release_When_All_Arrived();
}

void CLocal_Step::Release_When_All_Arrived() {
    if (mReady.size() >= mTasks.size()) Release();
}

// ------------------------------------------------------------------ output

void CLocal_Step::Take_Output(int fd) {
    // One read for each call, so a task that writes a lot takes turns with the others in the poll
    // loop.
    TStream& stream = mStreams.at(fd);
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return;
    if (got == 0) {
        // A last line without a newline is still written out, and Write_Lines adds the newline.
        if (!stream.partial.empty()) Write_Lines(stream, {stream.partial});
        // The reference `stream` is dead after this, so the partial line must be written first.
        // Removing the entry also lets Busy become false.
        mStreams.erase(fd);
        ::close(fd);
        return;
    }
    std::string data = stream.partial + std::string(buffer, static_cast<std::size_t>(got));
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Takes out the complete lines: "ab\ncd" gives "ab" now, and "cd" waits in stream.partial for
    // the next read.
    for (std::size_t end; (end = data.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(data.substr(begin, end - begin));
    }
    stream.partial = data.substr(begin);
    Write_Lines(stream, lines);
}

void CLocal_Step::Write_Lines(const TStream& stream, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    char prefix[32];
    // The index is padded to mWidth: with a width of 2, task 3 is labelled " 3: ".
    std::snprintf(prefix, sizeof prefix, "%*d: ", mWidth, stream.index);
    std::string text;
    for (const std::string& line : lines) text += prefix + line + "\n";
    // The test of mStopping keeps further failed writes, which follow while the tasks are ending,
    // from sending SIGPIPE again.
    if (!Write_All(stream.target, text) && errno == EPIPE && !mStopping) {
        // Nobody reads the run's output any more (`quorvel-run ... | head`):
        // the tasks get the SIGPIPE they would have had writing there
        // themselves, rather than running on unseen.
        Stop(SIGPIPE);
    }
}

// ------------------------------------------------------------------ tasks

std::vector<std::string> CLocal_Step::Task_Environment(const TTask& task,
                                                       const std::string& directory) const {
    std::vector<std::pair<std::string, std::string>> values = {
        {"QUORVEL_TASK", std::to_string(task.index)},
        {"QUORVEL_NTASKS", std::to_string(mTasks.size())},
        {"QUORVEL_ADDRESS", kLocal_Address},
        {"QUORVEL_PORT", std::to_string(task.port)},
        {"QUORVEL_TOPOLOGY", mArgs.topology},
        {"QUORVEL_PEERS", Id_List(task.peers)},
        {"QUORVEL_HEARS_FROM", Id_List(Hears_From(mTasks, task.index))},
        {"QUORVEL_TASK_DIR", directory},
        {"QUORVEL_LAUNCH_DIR", mLaunch_Dir},
    };
    // Without --level the name is not in the list, so a QUORVEL_LEVEL inherited from the
    // launcher's environment reaches the task.
    if (mArgs.level) values.emplace_back("QUORVEL_LEVEL", std::to_string(*mArgs.level));
    // Inherited descriptors keep their numbers across exec, so the launcher's numbers are valid in
    // the task. They must be read before Start closes its copies.
    values.emplace_back("QUORVEL_READY_FD", std::to_string(mReady_Write));
    values.emplace_back("QUORVEL_GO_FD", std::to_string(mGo_Read));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Inherited entries with one of these names are left out, so that a task does not find the
        // same name twice with different values.
        const bool replaced = std::any_of(values.begin(), values.end(),
                                          [&](const auto& value) { return value.first == name; });
        if (!replaced) env.push_back(text);
    }
    for (const auto& [name, value] : values) env.push_back(name + "=" + value);
    return env;
}

bool CLocal_Step::Spawn_Task(const TTask& task, const std::string& directory) {
    std::vector<std::string> env = Task_Environment(task, directory);
    // -1 marks a pipe that was not made; the closing loop below skips it.
    int outputs[2][2] = {{-1, -1}, {-1, -1}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // Tasks share no standard input: N readers of one stream would each get
    // an arbitrary part of it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Without labels the tasks write straight to the launcher's own output and error, and mStreams
    // stays empty.
    if (mArgs.label) {
        for (int target = 1; target <= 2; ++target) {
            int* ends = outputs[target - 1];
            // Without a pipe the task keeps the launcher's own descriptor for this stream, and its
            // lines go out without labels.
            if (::pipe2(ends, O_CLOEXEC) != 0) continue;
            Set_Nonblocking(ends[0]);
            // Registered before the spawn: if that fails, closing the write end brings end of
            // file, and Take_Output removes the entry.
            mStreams[ends[0]] = TStream{task.index, target, ""};
            // The copy made by dup2 stays open across exec, while both original ends close there.
            posix_spawn_file_actions_adddup2(&actions, ends[1], target);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // Exec resets caught signals but keeps ignored ones ignored. Run ignores SIGPIPE, so without
    // this list the tasks would ignore it too.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    for (const int signum : kHandled_Signals) sigaddset(&defaults, signum);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group whose id is the task's pid. That is why killpg(child.pid) reaches
    // the task and its children, and why Ctrl-C at the terminal reaches the launcher alone, which
    // passes it on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // These pointers borrow the text of mCommand and `env`, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (const std::string& argument : mCommand)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // `error`.
    const int error =
        ::posix_spawn(&pid, mProgram.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The launcher must give up its write ends, or the read ends would never see end of file and
    // Busy would stay true.
    for (const auto& ends : outputs) {
        if (ends[1] >= 0) ::close(ends[1]);
    }
    if (error != 0) {
        Say("quorvel-run: cannot start " + mProgram + " for task " + std::to_string(task.index) +
            ": " + std::strerror(error));
        return false;
    }
    // Recorded only after success, so signals go only to groups that were really started. An empty
    // code means the task has not been reaped.
    mChildren[task.index] = TChild{pid, std::nullopt};
    return true;
}

bool CLocal_Step::Start() {
    Open_Barrier();
    if (mGo_Write < 0) {
        Say(std::string("quorvel-run: cannot open the start barrier: ") + std::strerror(errno));
        return false;
    }
    // Has to follow Open_Barrier, because the two barrier ends must be known to be spared.
    Keep_Descriptors_From_Tasks({mReady_Write, mGo_Read});
    bool started = true;
    for (const TTask& task : mTasks) {
        const std::string directory = Task_Directory(mWorkdir, task.index);
        Say(Describe(mTasks, task, directory));
        // The first failure ends the loop; the tasks already started stay in mChildren for Run to
        // stop.
        if (!Spawn_Task(task, directory)) {
            started = false;
            break;
        }
    }
    ::close(mReady_Write);
    ::close(mGo_Read);
    // Now that its own copy is closed, the launcher gets end of file on the ready pipe once the
    // last task's end is closed.
    mReady_Write = mGo_Read = -1;
    return started;
}

void CLocal_Step::Signal_Groups(int signum) const {
    for (const auto& [index, child] : mChildren) ::killpg(child.pid, signum);
}

// Whether a live process of any task's group is still there (a task that
// ended may have left children behind in its group). Read from /proc rather
// than asked with killpg(pgid, 0), which also counts the zombies that the
// orphans' new parent has not reaped yet.
bool CLocal_Step::Groups_Left() const {
    std::set<pid_t> groups;
    for (const auto& [index, child] : mChildren) groups.insert(child.pid);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return std::any_of(groups.begin(), groups.end(),
                           [](pid_t group) { return ::killpg(group, 0) == 0; });
    }
    bool left = false;
    while (const dirent* entry = ::readdir(proc)) {
        // Only names that start with a digit are processes. After a match the loop runs on without
        // opening further files.
        if (left || entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream source(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(source)),
                         std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself hold blanks or ')', so the fields
        // are counted from the last one: "812 (a) b) S 1 800" gives state S, parent 1 and group
        // 800.
        const std::size_t paren = stat.rfind(')');
        // A process that ended since the directory was read leaves the text empty and is skipped
        // here.
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 1));
        std::string state;
        long parent = 0;
        long group = 0;
        if (fields >> state >> parent >> group && state != "Z" &&
            groups.count(static_cast<pid_t>(group)) != 0) {
            left = true;
        }
    }
    ::closedir(proc);
    return left;
}

void CLocal_Step::Stop(int signum, const std::string& why) {
    if (!why.empty()) Say("quorvel-run: " + why);
    // The first signal fixes the reported status and the time of the SIGKILL. Later ones are still
    // passed on to the tasks but do not extend the grace period.
    if (!mStopping) {
        mStopping = signum;
        mKill_At = TClock::now() + Seconds(mArgs.grace);
    }
    Signal_Groups(signum);
}

void CLocal_Step::Reap() {
    // Several ends can merge into one SIGCHLD, so each child without a code is asked about by its
    // pid.
    for (auto& [index, child] : mChildren) {
        if (child.code) continue;
        int raw = 0;
        const pid_t pid = ::waitpid(child.pid, &raw, WNOHANG);
        if (pid == 0) continue;
        // A failed waitpid counts as status 0, so the child is marked as ended and not waited for
        // forever.
        const int code = pid < 0 ? 0 : Exit_Code(raw);
        child.code = code;
        // A task that ends before it is ready (or never uses the barrier)
        // must not hold the others back: it counts as arrived.
        mReady.insert(index);
        Release_When_All_Arrived();
        if (code == 0 || mStopping) continue;  // or ended by the signal passed on
        Say("quorvel-run: task " + std::to_string(index) + " exited with status " +
            std::to_string(code));
        // Only the first failure sets the launcher's status and can stop the others; later ones
        // are just reported.
        if (mFailed_Task) continue;
        mStatus = code;
        mFailed_Task = index;
        std::vector<int> others;
        for (const auto& [other, running] : mChildren) {
            if (!running.code) others.push_back(other);
        }
        if (!others.empty() && mArgs.kill_on_bad_exit) {
            std::string list;
            for (const int other : others) {
                if (!list.empty()) list += ", ";
                list += std::to_string(other);
            }
            // Stop sets mStopping, so tasks that now end by SIGTERM are not reported as further
            // failures.
            Stop(SIGTERM, std::string("ending task") + (others.size() > 1 ? "s " : " ") + list +
                              " because task " + std::to_string(index) +
                              " failed (--no-kill-on-bad-exit lets them run on)");
        }
    }
}

bool CLocal_Step::Running() const {
    return std::any_of(mChildren.begin(), mChildren.end(),
                       [](const auto& entry) { return !entry.second.code; });
}

bool CLocal_Step::Busy() const {
    // Streams can outlive the tasks, as a task's children may still hold the write ends. Groups
    // are looked at only after a stop, and last, because that reads through /proc.
    return Running() || !mStreams.empty() || (mStopping && Groups_Left());
}

// Stops only what this launcher started, should it leave early.
void CLocal_Step::Finish() {
    for (auto& [index, child] : mChildren) {
        // A task with a code has already been reaped, so there is nothing to wait for.
        if (child.code) continue;
        ::killpg(child.pid, SIGKILL);
        int raw = 0;
        while (::waitpid(child.pid, &raw, 0) < 0 && errno == EINTR) {
        }
        child.code = Exit_Code(raw);
    }
    for (const auto& [fd, stream] : mStreams) ::close(fd);
    mStreams.clear();
    if (mReady_Read >= 0) ::close(mReady_Read);
    mReady_Read = -1;
    if (mGo_Write >= 0) ::close(mGo_Write);
    // Closed descriptors become -1 and reaped tasks have a code, so a second call finds nothing to
    // do.
    mGo_Write = -1;
}

int CLocal_Step::Run() {
    int wake[2];
    // Neither end may block: the handler must return even when the pipe is full, and the draining
    // loop ends when a read finds the pipe empty.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Say(std::string("quorvel-run: cannot make a pipe: ") + std::strerror(errno));
        return 2;
    }
    // Must be set before the handlers are installed, which in turn comes before Start, so that
    // even a task that ends at once wakes the loop.
    gWake_Write = wake[1];
    for (const int signum : kHandled_Signals) Handle(signum, On_Signal);
    Handle(SIGCHLD, On_Signal);
    // A closed output is an error to write, not the launcher's end: it
    // still has tasks to stop (see Write_Lines).
    Handle(SIGPIPE, SIG_IGN);
    // Counted from before the first spawn, so the time taken to start the tasks is part of it.
    const TClock::time_point deadline = TClock::now() + Seconds(mArgs.barrier_timeout);
    const bool started = Start();
    if (!started) Stop(SIGTERM);  // the tasks started so far
    while (Busy()) {
        // Comes before Reap: once mStopping is set, tasks ended by the signal passed on are not
        // taken for failures.
        for (const int signum : kHandled_Signals) {
            if (gSeen[signum]) {
                // Cleared before Stop, so that the same signal arriving during it is seen in the
                // next round.
                gSeen[signum] = 0;
                Stop(signum);
            }
        }
        Reap();
        const TClock::time_point now = TClock::now();
        // After the timeout the tasks go ahead without those that have not arrived.
        if (!mReleased && now >= deadline) Release();
        // Happens once, as mKill_At is reset. With a grace of 0 the SIGKILL comes at once, and the
        // limit after it is still 5 seconds.
        if (mKill_At && now >= *mKill_At) {
            Signal_Groups(SIGKILL);
            mKill_At.reset();
            mGive_Up_At = now + Seconds(std::max(mArgs.grace, 5.0));
        }
        if (mGive_Up_At && now >= *mGive_Up_At) break;  // even SIGKILL does not end it
        // Reap may just have taken the last task; poll could then wait for an event that never
        // comes.
        if (!Busy()) break;
        std::optional<TClock::time_point> wait_until = mKill_At;
        // The barrier's deadline matters only while the barrier is closed; the earlier of the two
        // times wins.
        if (!mReleased && (!wait_until || deadline < *wait_until)) wait_until = deadline;
        int timeout_ms = -1;
        if (wait_until) {
            const auto left = std::chrono::duration<double, std::milli>(*wait_until - now).count();
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on 0. The cap of an
            // hour keeps the number within int; a longer wait just goes round the loop again.
            timeout_ms = static_cast<int>(std::min(std::ceil(std::max(left, 0.0)), 3.6e6));
        }
        if (mStopping && !Running() && mStreams.empty()) {
            // Only stray members of a group are left: their end sends no
            // signal here, so look again now and then.
            timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
        }
        // Built anew each round because streams come to an end. A signal that arrives after the
        // flags were checked has left its byte in the wake pipe, so poll returns at once.
        std::vector<pollfd> readers{{wake[0], POLLIN, 0}};
        for (const auto& [fd, stream] : mStreams) readers.push_back({fd, POLLIN, 0});
        if (!mReleased && mReady_Read >= 0) readers.push_back({mReady_Read, POLLIN, 0});
        // A poll interrupted by a signal ends up here, and the next round looks at the flags.
        if (::poll(readers.data(), readers.size(), timeout_ms) < 0) continue;
        for (const pollfd& reader : readers) {
            // A hang-up is reported without being asked for; the read that follows then finds end
            // of file.
            if (reader.revents == 0) continue;
            if (reader.fd == wake[0]) {
                char drained[512];
                // The bytes are thrown away, since gSeen already tells which signals came.
                while (::read(wake[0], drained, sizeof drained) > 0) {
                }
            } else if (reader.fd == mReady_Read) {
                Take_Ready_Lines();
            } else if (mStreams.count(reader.fd) != 0) {
                Take_Output(reader.fd);
            }
        }
    }
    // The handlers go before the wake pipe is closed, or a late signal would write to a closed or
    // reused descriptor.
    for (const int signum : kHandled_Signals) Handle(signum, SIG_DFL);
    Handle(SIGCHLD, SIG_DFL);
    Handle(SIGPIPE, SIG_DFL);
    Finish();
    ::close(wake[0]);
    ::close(wake[1]);
    gWake_Write = -1;
    if (!started) return 127;
    // A stop from outside gives 128 plus the signal, so SIGINT (2) gives 130. If a task had failed
    // first, that task's status is returned instead.
    if (mStopping && !mFailed_Task) return 128 + *mStopping;
    return mStatus;
}

}  // namespace launcher
