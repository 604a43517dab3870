/*
 * Builds a small network out of Linux network namespaces joined by one bridge, disturbs it, and
 * drives nodes across it to see how fast and how reliably their candidates spread. CHost_Network
 * runs `ip` and `nft` through the shell and keeps an error text in mError; CIn_Namespace moves the
 * calling thread into one of the namespaces. CExchange makes its members broadcast with rising
 * generation numbers and finds out what arrived by searching the receivers' output. Those searches
 * start at offsets that have to be taken before the event being measured. The network has to be
 * built before a link is cut, made lossy or delayed, and its helper processes are stopped before
 * the namespaces are deleted.
 */
#include "reliability.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace reliability {

namespace {

// Names come out as qvrel4321-br and qvrel4321-h0 for process 4321. Remove_Stale_Namespaces parses
// the pid back out of this form, so its pattern and the names built in CHost_Network have to
// change together.
constexpr const char* Namespace_Prefix = "qvrel";
constexpr const char* Netns_Dir = "/run/netns";

bool Command_Exists(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Namespaces named by an earlier run of this test whose process is gone.
void Remove_Stale_Namespaces() {
    DIR* dir = opendir(Netns_Dir);
    if (dir == nullptr) return;
    // Collected first and deleted after closedir, so the directory does not change while it is
    // being read.
    std::vector<std::string> stale;
    const std::regex own(std::string("^") + Namespace_Prefix + R"((\d+)-\w+$)");
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::smatch m;
        if (!std::regex_match(name, m, own)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; any other
        // error leaves the namespace in place, as does a pid that now belongs to another process.
        if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) {
        // Node processes an aborted run left inside (a stopped one would
        // never see its input close).
        if (FILE* pids = popen(("ip netns pids " + name + " 2>/dev/null").c_str(), "r")) {
            for (long pid = 0; std::fscanf(pids, "%ld", &pid) == 1;)
                kill(static_cast<pid_t>(pid), SIGKILL);
            pclose(pids);
        }
        const std::string command = "ip netns del " + name + " >/dev/null 2>&1";
        // Not fatal: a leftover carries another pid in its name, so it cannot clash with the
        // namespaces of this run.
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", name.c_str());
    }
}

}  // namespace

// An empty result means the requirement is met, otherwise the text says what is lacking. The two
// functions below follow the same convention.
std::string Namespaces_Unavailable() {
    if (geteuid() != 0)
        return "network namespaces need root (running as uid " + std::to_string(geteuid()) + ")";
    if (!Command_Exists("ip")) return "the 'ip' command (iproute2) is missing";
    return {};
}

std::string Nftables_Unavailable() {
    if (!Command_Exists("nft")) return "the 'nft' command (nftables) is missing";
    return {};
}

std::string Vde_Unavailable() {
    for (const char* tool : {"vde_switch", "wirefilter"}) {
        if (!Command_Exists(tool))
            return std::string("the '") + tool + "' command (Debian's vde2) is missing";
    }
    // Delay_Link creates a tap at both ends of the link, which needs this device for reading and
    // writing.
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun cannot be opened for taps";
    return {};
}

CHost_Network::CHost_Network(std::size_t hosts)
    : mPrefix(std::string(Namespace_Prefix) + std::to_string(getpid())), mHosts(hosts) {
    Remove_Stale_Namespaces();
    const std::string bridge_ns = mPrefix + "-br";
    bool ok = Run("ip netns add " + bridge_ns) &&
              Run("ip -n " + bridge_ns + " link add br0 type bridge") &&
              Run("ip -n " + bridge_ns + " link set br0 up");
    for (std::size_t i = 0; ok && i < hosts; ++i) {
        const std::string host = Host_Namespace(i);
        // Not "v" + std::to_string(i): GCC 12 at -O3 reports a false
        // -Wrestrict overlap inside `const char* + std::string&&`.
        const std::string port = std::string("v") + std::to_string(i);
        // The host's namespace has to exist before the veth pair, because the peer is created
        // directly inside it. That also lets every host call its end eth0 without a clash.
        // Loopback starts out down in a new namespace.
        ok = Run("ip netns add " + host) && Run("ip -n " + host + " link set lo up") &&
             Run("ip -n " + bridge_ns + " link add " + port + " type veth peer name eth0 netns " +
                 host) &&
             Run("ip -n " + bridge_ns + " link set " + port + " master br0") &&
             Run("ip -n " + bridge_ns + " link set " + port + " up") &&
             Run("ip -n " + host + " addr add " + Address(i) + "/24 dev eth0") &&
             Run("ip -n " + host + " link set eth0 up");
    }
}

CHost_Network::~CHost_Network() {
    // Helpers run inside these namespaces, and a namespace lives on without its name while a
    // process is still in it.
    Stop_Helpers();
    // Deleting a namespace removes the veth ends and the bridge inside it.
    for (std::size_t i = 0; i < mHosts; ++i)
        Run("ip netns del " + Host_Namespace(i) + " 2>/dev/null || true");
    // `|| true` covers a namespace that was never made because the constructor stopped early.
    Run("ip netns del " + mPrefix + "-br 2>/dev/null || true");
}

std::string CHost_Network::Host_Namespace(std::size_t host) const {
    return mPrefix + "-h" + std::to_string(host);
}

// Hosts count from 0 and addresses from 1, so host 2 is 10.77.0.3. The /24 has room for indexes up
// to 253.
std::string CHost_Network::Address(std::size_t host) const {
    return "10.77.0." + std::to_string(host + 1);
}

// Switches the bridge's port and not the host's own eth0, so the host keeps its address.
// Delay_Link gives its tap the same port name, so this works on a delayed link too.
bool CHost_Network::Set_Link(std::size_t host, bool up) {
    return Run("ip -n " + mPrefix + "-br link set v" + std::to_string(host) +
               (up ? " up" : " down"));
}

// Replaces the host's earlier fault instead of adding to it: the old table goes first, and
// NFault::None ends there. loss_percent has no effect on a partition.
bool CHost_Network::Set_Fault(std::size_t host, NFault fault, int loss_percent) {
    const std::string in_host = "ip netns exec " + Host_Namespace(host) + " nft ";
    // Deleting a table that does not exist fails; that is fine. Rules are
    // quoted: the shell would take their "<" for a redirection.
    Run(in_host + "delete table inet qvfault");
    if (fault == NFault::None) return true;
    // numgen draws 0 to 99 for each packet, so with 30 the draws 0 to 29 are dropped. The rule
    // sits on both input and output: a packet between two hosts that both lose 30% faces two draws
    // and gets through about 49% of the time.
    const std::string drop =
        fault == NFault::Partition
            ? std::string("drop")
            : "numgen random mod 100 < " + std::to_string(loss_percent) + " drop";
    // The order matters: chains need their table and rules need their chain. With policy accept
    // and rules bound to eth0, loopback traffic inside the host is untouched.
    return Run(in_host + "add table inet qvfault") &&
           Run(in_host +
               "'add chain inet qvfault in { type filter hook input priority 0 ; policy accept ; "
               "}'") &&
           Run(in_host +
               "'add chain inet qvfault out { type filter hook output priority 0 ; policy accept ; "
               "}'") &&
           Run(in_host + "'add rule inet qvfault in iifname eth0 " + drop + "'") &&
           Run(in_host + "'add rule inet qvfault out oifname eth0 " + drop + "'");
}

// Replaces the host's veth pair with a longer path: eth0 as a tap, a switch in the host's
// namespace, wirefilter holding frames back by the delay, a switch in the bridge's namespace, and
// the tap v<index> on br0. On failure the link stays as far as it got, and helpers already started
// run until Stop_Helpers.
bool CHost_Network::Delay_Link(std::size_t host, const std::string& delay) {
    if (!mWires) mWires = std::make_unique<e2e::CTemp_Dir>("wire");
    if (mWires->Path().empty()) {
        mError = "cannot make a directory for the vde sockets";
        return false;
    }
    // One pipe serves as standard input for the helpers of all delayed links. Nothing is written
    // to it; it stays open until Stop_Helpers closes it. Close-on-exec keeps the write end out of
    // the helpers, which would otherwise hold their own input open.
    if (mHelper_Input < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            mError = std::string("pipe2: ") + std::strerror(errno);
            return false;
        }
        mHelper_Output = ends[0];
        mHelper_Input = ends[1];
    }
    const std::string host_ns = Host_Namespace(host);
    const std::string bridge_ns = mPrefix + "-br";
    const std::string port = std::string("v") + std::to_string(host);
    // Deleting the host's end of the veth pair deletes the bridge's too.
    const bool taps = Run("ip -n " + host_ns + " link del eth0") &&
                      Run("ip -n " + host_ns + " tuntap add dev eth0 mode tap") &&
                      Run("ip -n " + bridge_ns + " tuntap add dev " + port + " mode tap") &&
                      Run("ip -n " + bridge_ns + " link set " + port + " master br0") &&
                      Run("ip -n " + bridge_ns + " link set " + port + " up");
    if (!taps) return false;

    // A switch opens its tap in the namespace it runs in.
    const std::string base = mWires->Path() + "/" + port;
    const std::string bridge_switch = base + "-bridge";
    const std::string host_switch = base + "-host";
    const pid_t bridge_side = Start_Helper(
        {"ip", "netns", "exec", bridge_ns, "vde_switch", "-s", bridge_switch, "-t", port},
        bridge_switch + ".log");
    const pid_t host_side = Start_Helper(
        {"ip", "netns", "exec", host_ns, "vde_switch", "-s", host_switch, "-t", "eth0"},
        host_switch + ".log");
    // A switch creates its ctl socket when it can take connections, and wirefilter needs both
    // sockets to be there.
    if (bridge_side < 0 || host_side < 0 ||
        !Until_Ready(bridge_side, bridge_switch + ".log",
                     [&] { return std::filesystem::exists(bridge_switch + "/ctl"); }) ||
        !Until_Ready(host_side, host_switch + ".log",
                     [&] { return std::filesystem::exists(host_switch + "/ctl"); }))
        return false;
    // wirefilter joins both switches before it says it is starting.
    const std::string wire_log = base + "-wire.log";
    // Needs no namespace of its own, since it reaches both switches through socket paths in the
    // file system.
    const pid_t wire = Start_Helper(
        {"wirefilter", "-v", bridge_switch + ":" + host_switch, "-d", delay}, wire_log);
    if (wire < 0 || !Until_Ready(wire, wire_log, [&] {
            std::ifstream in(wire_log);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            return text.find("starting") != std::string::npos;
        }))
        return false;
    // The address went away with the old eth0, and a new tap starts out down. Both are set last,
    // once the whole path carries frames.
    return Run("ip -n " + host_ns + " addr add " + Address(host) + "/24 dev eth0") &&
           Run("ip -n " + host_ns + " link set eth0 up");
}

// Returns the pid, or -1 with mError set. A program that cannot be executed is not noticed here:
// the child exits with 127 and Until_Ready finds it gone. Needs the pipe that Delay_Link opens.
pid_t CHost_Network::Start_Helper(const std::vector<std::string>& argv, const std::string& log) {
    // Built before the fork, because the child of a threaded process must not allocate. The
    // pointers refer to the strings in argv, which outlive the exec.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        mError = "cannot write " + log;
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a threaded
        // process; dup2 clears close-on-exec on the copies.
        if (dup2(mHelper_Output, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out);
    if (pid < 0) {
        mError = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    mHelpers.push_back(pid);
    return pid;
}

// Polls every 20 ms for up to 10 s, and gives up early once the helper has exited. The first line
// of its log then goes into mError.
bool CHost_Network::Until_Ready(pid_t helper, const std::string& log,
                                const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        // Looked at without reaping, so that Stop_Helpers reaps it once.
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when the helper is still running. si_pid then stays
        // 0, so it is the pid that tells the two cases apart.
        if (waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == helper)
            break;
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    mError = "a vde helper did not get ready (" + log + ": " + first + ")";
    return false;
}

// Ends the helpers by closing their input and sending SIGTERM, then reaps them. A second call does
// nothing, as the descriptors are -1 and the list is empty.
void CHost_Network::Stop_Helpers() {
    if (mHelper_Input >= 0) close(mHelper_Input);
    if (mHelper_Output >= 0) close(mHelper_Output);
    mHelper_Input = mHelper_Output = -1;
    for (const pid_t pid : mHelpers) kill(pid, SIGTERM);
    // One deadline for the whole list: several stuck helpers cost about 5 s together, not 5 s
    // each. Past it, a helper still running is killed and reaped at once.
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (const pid_t pid : mHelpers) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    mHelpers.clear();
}

// True only for exit status 0. mError keeps the first failure, so errors that follow from it do
// not hide the cause.
bool CHost_Network::Run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) == 0) return true;
    if (mError.empty()) mError = "failed: " + command;
    return false;
}

// setns moves the calling thread alone, so the object has to be destroyed on the thread that made
// it. Threads and processes started from that thread in the meantime inherit the namespace. If a
// step fails, mOk is false and the thread stays where it was.
CIn_Namespace::CIn_Namespace(const std::string& name) {
    mOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open((std::string(Netns_Dir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    mOk = mOriginal >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

CIn_Namespace::~CIn_Namespace() {
    if (mOriginal < 0) return;
    if (mOk && setns(mOriginal, CLONE_NEWNET) != 0) std::abort();  // the test would run astray
    close(mOriginal);
}

// Members are plain pointers, so a node has to be removed here before it is destroyed if the
// exchange is used again. Removing a node that is not a member changes nothing.
void CExchange::Remove(CNode& node) {
    mMembers.erase(std::remove(mMembers.begin(), mMembers.end(), &node), mMembers.end());
}

// Every broadcast takes a fresh generation: three members starting at 10 send 10, 11 and 12, and
// the next round begins at 13. A failed broadcast marks the test as failed but the round goes on.
// mLongest keeps the slowest answer, timeouts included.
void CExchange::Pump(std::chrono::milliseconds answer_timeout) {
    for (CNode* node : mMembers) {
        const auto begin = std::chrono::steady_clock::now();
        const std::string answer =
            node->Command("cand " + std::to_string(mGeneration++) + " 1.5,2.5", answer_timeout);
        EXPECT_EQ(answer, "0") << node->Name() << ": broadcast failed";
        mLongest = std::max(mLongest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin));
    }
}

// The interval is a pause after each round, so rounds start further apart than that. A round begun
// just before the end is still completed.
void CExchange::Pump_For(std::chrono::milliseconds duration, std::chrono::milliseconds interval) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        std::this_thread::sleep_for(interval);
    }
}

// Pumps until every member has received a candidate of generation base or later from every other,
// and returns the milliseconds each "from->to" pair took. After a timeout the map is simply
// smaller, so the caller has to check its size. base has to be above 0, because Newest_From
// returns 0 for a pair that has heard nothing.
std::map<std::string, std::int64_t> CExchange::Until_Mesh(
    std::uint64_t base, const std::map<CNode*, std::size_t>& offsets,
    std::chrono::milliseconds timeout) {
    // Raised but never lowered. If the counter is already past base, earlier candidates can count
    // as well unless the offsets skip them.
    if (mGeneration < base) mGeneration = base;
    const auto begin = std::chrono::steady_clock::now();
    std::map<std::string, std::int64_t> seen;
    // Directions count separately, so 3 members make 6 pairs. With no member or a single one this
    // is 0 and the loop does not run.
    const std::size_t pairs = mMembers.size() * (mMembers.size() - 1);
    while (seen.size() < pairs && std::chrono::steady_clock::now() - begin < timeout) {
        Pump();
        for (CNode* to : mMembers) {
            for (CNode* from : mMembers) {
                if (from == to) continue;
                const std::string key = from->Name() + "->" + to->Name();
                if (seen.count(key)) continue;
                // A receiver without an entry is searched from the start of its output.
                const auto offset = offsets.count(to) ? offsets.at(to) : 0;
                if (Newest_From(*to, from->Guid(), offset) >= base) {
                    seen[key] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count();
                }
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return seen;
}

// Takes the highest generation and not the last one, so a late, older candidate does not lower the
// result.
std::uint64_t Newest_From(CNode& to, const std::string& source, std::size_t from) {
    std::uint64_t newest = 0;
    for (const auto& m : to.Matches(
             "Received a valid candidate of length \\d+ generation (\\d+) from source GUID " +
                 e2e::Quote(source) + "$",
             from)) {
        newest = std::max<std::uint64_t>(newest, std::stoull(m[1]));
    }
    return newest;
}

// Take these before the event under test; passed to Until_Mesh, they keep earlier receptions from
// counting.
std::map<CNode*, std::size_t> Offsets(const std::vector<CNode*>& nodes) {
    std::map<CNode*, std::size_t> offsets;
    for (CNode* node : nodes) offsets[node] = node->Offset();
    return offsets;
}

// Gives text such as "a->b 120 ms, b->a 95 ms" and sets largest to 120. An empty map gives an
// empty text and 0; largest may be null.
std::string Describe(const std::map<std::string, std::int64_t>& times, std::int64_t* largest) {
    std::ostringstream out;
    std::int64_t top = 0;
    for (const auto& [pair, ms] : times) {
        out << (out.tellp() > 0 ? ", " : "") << pair << " " << ms << " ms";
        top = std::max(top, ms);
    }
    if (largest) *largest = top;
    return out.str();
}

// An unset variable, text that does not start with a number, zero and negative values all give the
// fallback.
long Env_Number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

// AddressSanitizer holds freed memory in a quarantine that counts towards VmRSS, which would look
// like growth in Expect_Usage_Within. It reads its options at startup, so this affects processes
// started afterwards and not the running test. Options already set are kept, with the new ones
// appended after a colon.
void Small_Quarantine() {
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current ? current : "";
    options += std::string(options.empty() ? "" : ":") +
               "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// The three vectors run in parallel, with one entry per node in the same order. Only growth fails:
// with a slack of 2, going from 40 descriptors to 42 passes and 43 does not.
void Expect_Usage_Within(const std::vector<CNode*>& nodes, const std::vector<TProcess_Usage>& start,
                         const std::vector<TProcess_Usage>& end, long descriptor_slack) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::printf("soak: %s VmRSS %ld -> %ld kB, descriptors %ld -> %ld\n",
                    nodes[i]->Name().c_str(), start[i].mRss_Kb, end[i].mRss_Kb,
                    start[i].mDescriptors, end[i].mDescriptors);
        EXPECT_LE(end[i].mDescriptors, start[i].mDescriptors + descriptor_slack)
            << nodes[i]->Name();
        EXPECT_LE(end[i].mRss_Kb, start[i].mRss_Kb + Rss_Slack_Kb) << nodes[i]->Name();
    }
}

void Expect_All_Finalise(const std::vector<CNode*>& nodes) {
    std::vector<std::size_t> offsets;
    for (CNode* node : nodes) {
        // Taken before the command is sent, so that a quick answer is not missed. Sending to all
        // nodes before waiting lets them finalise at the same time.
        offsets.push_back(node->Offset());
        node->Send("finalize");
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto lines = nodes[i]->Answer("finalize", offsets[i], std::chrono::seconds(60));
        // Leaves the function at the first silent node, so the ones after it go unchecked. It also
        // guards lines.back() against an empty answer.
        ASSERT_FALSE(lines.empty()) << nodes[i]->Name() << " did not finalise";
        EXPECT_EQ(lines.back(), "@@ finalize 0") << nodes[i]->Name();
    }
}

}  // namespace reliability
