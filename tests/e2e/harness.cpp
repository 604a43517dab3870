/*
 * Runs node processes for the end-to-end tests and talks to them in two ways: through their stdin
 * and log file, and as a hand-made peer over TCP. A CNode writes its configuration into a
 * temporary directory, forks the driver there, sends commands down a pipe and finds the answers by
 * polling the log for lines that start with "@@ ". Log positions tie this together: a caller takes
 * an offset before it acts and searches from there, so older lines cannot match. The fixture owns
 * the nodes and stops them before it checks and prints their logs. The byte builders and CRaw_Peer
 * produce and exchange single protocol units without a node on the sending side, and the last
 * functions read a process's state from the kernel.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "free_port.h"

#ifndef QUORVEL_NODE_PATH
#error "QUORVEL_NODE_PATH must name the quorvel_node driver"
#endif

namespace e2e {

namespace {

// The pace of both log polling and waiting for an exit, so a result may be noticed about this much
// late.
constexpr auto Poll_Interval = 20ms;
// A line of a sanitizer's report in a node's log.
constexpr const char* Sanitizer_Report =
    "ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:";

// Writing to the stdin of a node that has died must fail, not end the test.
const bool gSigpipe_Ignored = [] {
    // This runs during static initialisation, ahead of the tests. An ignored signal stays ignored
    // across exec, so the nodes start with SIGPIPE ignored as well.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Returns the bytes from `offset` to the end, or nothing if the file cannot be opened or has not
// grown past `offset`. Binary mode keeps offsets equal to byte counts.
std::string Read_File_From(const std::string& path, size_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    if (size <= offset) return {};
    in.seekg(static_cast<std::streamoff>(offset));
    std::string text(size - offset, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to what was really read, so a short read leaves no zero bytes in the log text.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Complete lines (ending in a newline) that start at or after `from`; a
// `from` inside a line counts from that line's start.
template <typename TVisit>
void For_Each_Line(const std::string& text, size_t from, TVisit visit) {
    // In "ab\ncd\n" a start of 4 lies inside "cd" and moves back to 3. A start beyond the end is
    // first brought back to the end.
    if (from > text.size()) from = text.size();
    while (from > 0 && text[from - 1] != '\n') --from;
    size_t start = from;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // An unfinished last line is held back. The node may still be writing it, and a polling
        // caller sees it whole on a later pass.
        if (end == std::string::npos) return;
        // The visitor returns false to stop the walk early.
        if (!visit(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

// Group 0 is the whole match, so a result is not empty even for a pattern without groups. Wait_For
// relies on this to tell a match from a timeout.
TMatch To_Match(const std::smatch& m) {
    TMatch groups;
    for (const auto& g : m) groups.push_back(g.str());
    return groups;
}

}  // namespace

uint16_t Free_Port() { return test_support::Free_Port(); }

CTemp_Dir::CTemp_Dir(const std::string& prefix) {
    // mkdtemp replaces the X characters in place, so it needs a string of its own that it may
    // write to.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("quorvel-e2e-" + prefix + "-XXXXXX")).string();
    // On failure mPath stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
}

CTemp_Dir::~CTemp_Dir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
}

// mDir is built from the member mName, and members are initialised in the order of their
// declaration, so mName must be declared before mDir.
CNode::CNode(std::string name, TNode_Options options)
    : mName(std::move(name)), mOptions(std::move(options)), mDir(mName) {
    // Port 0 asks for a free one. It must be settled before Write_Files puts the number into the
    // configuration.
    if (mOptions.port == 0) mOptions.port = Free_Port();
    Write_Files();
}

CNode::~CNode() {
    if (Running()) Quit(5s);
    // Quit and Kill set mStdin to -1, so this closes just a pipe that neither of them has dealt
    // with.
    if (mStdin >= 0) close(mStdin);
}

// Written once by the constructor, so a restarted node comes back with the same port and peers.
// The relative name nodes.txt works because Spawn changes into this directory. Lines in extra_ini
// continue the [network] section unless they open another.
void CNode::Write_Files() {
    std::ofstream ini(mDir.Path() + "/quorvel.ini");
    ini << "[general]\nnode-file=nodes.txt\n[network]\nbind-address=127.0.0.1\nbind-port="
        << mOptions.port << "\n"
        << mOptions.extra_ini;
    std::ofstream nodes(mDir.Path() + "/nodes.txt");
    for (uint16_t peer : mOptions.peers) nodes << "127.0.0.1:" << peer << "\n";
}

std::string CNode::Log_Path(int run) const {
    return mDir.Path() + "/run-" + std::to_string(run) + ".log";
}

// Starts the next run of the node with a fresh log file. A failed assertion leaves this function
// but not its caller.
void CNode::Spawn() {
    ASSERT_FALSE(Running()) << mName << " is already running";
    int in[2];
    // Close-on-exec keeps these descriptors out of nodes started later. Such a node would
    // otherwise hold the write end open, and this node would not see end of file when the test
    // closes its own copy.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string log_path = Log_Path(++mRun);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    // Built before the fork because allocating memory is not allowed in the child.
    const std::string dir = mDir.Path();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        // A process group of its own: the kernel kills a stopped member of a
        // group that is orphaned (SIGHUP), and ctest's group is orphaned as
        // soon as whatever started ctest in the background ends. With the
        // test as its parent, the node's group is orphaned only when the test
        // ends.
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(in[0], 0);
        // Both streams share one open file and thus one write position, so neither overwrites the
        // other. The copies made by dup2 do not inherit close-on-exec and survive the exec.
        dup2(log, 1);
        dup2(log, 2);
        execl(QUORVEL_NODE_PATH, "quorvel_node", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up the read end: while it held a copy, a write to a dead node would
    // fill the pipe instead of failing.
    close(in[0]);
    close(log);
    ASSERT_GT(pid, 0) << "fork failed";
    mPid = pid;
    mStdin = in[1];
    // mLog covers the current run alone, so offsets taken during an earlier run have no meaning
    // from here on.
    mLog.clear();
    mGuid.clear();
}

// The commands go out in the order init, start, guid, each after the answer to the one before. The
// GUID is asked for anew on each start because a restarted node has a different one.
void CNode::Bring_Up() {
    Spawn();
    EXPECT_EQ(Command("init " + std::to_string(mOptions.level)), "0") << mName;
    EXPECT_EQ(Command("start"), "0") << mName;
    const std::string guid = Command("guid");
    EXPECT_EQ(Field(guid, 0), "0") << mName;
    mGuid = Field(guid, 1);
}

void CNode::Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // write may take just part of the text, so the loop goes on from where it stopped.
        const ssize_t n = write(mStdin, text.data() + done, text.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << mName << ": cannot write command '" << line << "'";
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Collects the "@@ " lines from `from` up to and including the one that names the command. For
// drain_cand these are the "@@ item" lines and then "@@ drain_cand 0 2". An empty result means a
// timeout, since a success holds at least the closing line.
std::vector<std::string> CNode::Answer(const std::string& name, size_t from,
                                       std::chrono::milliseconds timeout) {
    const std::string final_prefix = "@@ " + name;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Offset();
        // Each pass scans again from `from`, so the list starts empty to avoid duplicates.
        std::vector<std::string> lines;
        bool done = false;
        For_Each_Line(mLog, from, [&](const std::string& line) {
            if (line.rfind("@@ ", 0) != 0) return true;
            lines.push_back(line);
            // The name must be followed by a blank or the end of the line. Without this, "@@
            // cand_n 0" would pass as the answer to "cand".
            if (line.rfind(final_prefix, 0) == 0 &&
                (line.size() == final_prefix.size() || line[final_prefix.size()] == ' ')) {
                done = true;
                return false;
            }
            return true;
        });
        if (done) return lines;
        // Checked after the scan, so the log is read at least once even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << mName << ": no answer to '" << name << "' within " << timeout.count()
                          << " ms";
            return {};
        }
        std::this_thread::sleep_for(Poll_Interval);
    }
}

std::vector<std::string> CNode::Command_Lines(const std::string& line,
                                              std::chrono::milliseconds timeout) {
    // Taken before sending, because the node may answer before Send returns.
    const size_t from = Offset();
    Send(line);
    return Answer(Field(line, 0), from, timeout);
}

// Returns the closing line without its prefix: "init 4" answered by "@@ init 0" gives "0". After a
// timeout the text "<no answer>" cannot be mistaken for a status. Item lines are dropped, so
// callers that need them use Command_Lines.
std::string CNode::Command(const std::string& line, std::chrono::milliseconds timeout) {
    const auto lines = Command_Lines(line, timeout);
    if (lines.empty()) return "<no answer>";
    const std::string prefix = "@@ " + Field(line, 0);
    const std::string& last = lines.back();
    return last.size() > prefix.size() ? last.substr(prefix.size() + 1) : std::string();
}

// Also the one place that brings mLog up to date: it appends what the file holds beyond the bytes
// already read. The searches below call it first for that reason. Before the first run it returns
// 0.
size_t CNode::Offset() {
    if (mRun > 0) mLog += Read_File_From(Log_Path(mRun), mLog.size());
    return mLog.size();
}

std::string CNode::Log() {
    Offset();
    return mLog;
}

// The pattern is tried line by line, so it cannot span lines and "$" means the end of a line. The
// first match wins, and an empty result means the time ran out.
TMatch CNode::Wait_For(const std::string& pattern, std::chrono::milliseconds timeout, size_t from) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Offset();
        TMatch found;
        For_Each_Line(mLog, from, [&](const std::string& line) {
            std::smatch m;
            if (!std::regex_search(line, m, re)) return true;
            found = To_Match(m);
            return false;
        });
        if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(Poll_Interval);
    }
}

// Searches what has been logged so far without waiting, so a caller that needs a complete list
// first waits for the last line it expects.
std::vector<TMatch> CNode::Matches(const std::string& pattern, size_t from) {
    const std::regex re(pattern);
    Offset();
    std::vector<TMatch> all;
    For_Each_Line(mLog, from, [&](const std::string& line) {
        std::smatch m;
        if (std::regex_search(line, m, re)) all.push_back(To_Match(m));
        return true;
    });
    return all;
}

size_t CNode::Count(const std::string& pattern, size_t from) {
    return Matches(pattern, from).size();
}

// Unlike the pattern searches, this takes plain text and also looks at an unfinished last line.
bool CNode::Contains(const std::string& text, size_t from) {
    Offset();
    return from <= mLog.size() && mLog.find(text, from) != std::string::npos;
}

// Polls for the exit so that a hanging node cannot block the test. `status` holds a result only
// when this returns true.
bool CNode::Reap(std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid || r < 0) {
            // The pid is dropped once the child is gone, because the system may hand the number to
            // another process.
            mPid = -1;
            return r > 0;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(Poll_Interval);
    }
}

// SIGKILL cannot be caught, so the node has no chance to say goodbye to its peers. The pipe is
// closed afterwards so that a later Spawn can set a new one.
void CNode::Kill() {
    if (!Running()) return;
    kill(mPid, SIGKILL);
    int status = 0;
    Reap(10s, status);
    close(mStdin);
    mStdin = -1;
    Offset();
}

int CNode::Quit(std::chrono::milliseconds timeout, const std::string& command) {
    if (!Running()) return -1;
    Send(command);
    // Closing the pipe after the command gives the node an end of file on its stdin as well.
    close(mStdin);
    mStdin = -1;
    int status = 0;
    if (Reap(timeout, status)) {
        Offset();
        // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
        return status;
    }
    ADD_FAILURE() << mName << " did not exit within " << timeout.count() << " ms; killed";
    kill(mPid, SIGKILL);
    Reap(10s, status);
    Offset();
    return -1;
}

// Reads the files of all runs, since mLog has forgotten those before a restart. Lines are cut to
// 400 characters to keep the output readable.
std::string CNode::Tail(size_t lines) {
    std::ostringstream out;
    for (int run = 1; run <= mRun; ++run) {
        const std::string text = Read_File_From(Log_Path(run), 0);
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            all.push_back(line.size() > 400 ? line.substr(0, 400) + " ..." : line);
        // A sanitizer's report near the end is shown whole: its first lines
        // name the accesses that raced or the fault, and it is often longer
        // than `lines`.
        size_t from = all.size() > lines ? all.size() - lines : 0;
        static const std::regex report(Sanitizer_Report);
        for (size_t i = all.size() > 10 * lines ? all.size() - 10 * lines : 0; i < from; ++i)
            if (std::regex_search(all[i], report)) {
                from = i;
                break;
            }
        out << "----- " << mName << " (port " << mOptions.port << ", run " << run << ", last "
            << all.size() - from << " of " << all.size() << " lines) -----\n";
        for (size_t i = from; i < all.size(); ++i) out << all[i] << "\n";
    }
    return out.str();
}

CNode& CE2E_Test::Add_Node(const std::string& name, TNode_Options options) {
    // The nodes are held by pointer, so references handed out earlier survive growth of the
    // vector. They end when TearDown clears it.
    mNodes.push_back(std::make_unique<CNode>(name, std::move(options)));
    return *mNodes.back();
}

void CE2E_Test::TearDown() {
    // The nodes are stopped before their logs are checked, because a leak report is written when
    // the process exits.
    for (auto& node : mNodes)
        if (node->Running()) node->Quit(10s);
    for (auto& node : mNodes) {
        const auto reports = node->Matches(Sanitizer_Report);
        // The message is evaluated when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(reports.empty())
            << node->Name() << ": sanitizer report: " << reports.front()[0];
    }
    // Printed after the sanitizer check, so that its failures show the logs too, and before the
    // nodes are cleared, since that deletes the directories holding the log files.
    if (HasFailure())
        for (auto& node : mNodes) std::printf("%s", node->Tail().c_str());
    mNodes.clear();
}

// Looks in the log of `from`, so it proves one direction. The "$" keeps port 4000 from matching
// 40001.
bool CE2E_Test::Wait_Linked(CNode& from, CNode& to, size_t offset) {
    return from.Saw(
        "DEBUG : Handshake complete with 127\\.0\\.0\\.1 " + std::to_string(to.Port()) + "$",
        Default_Timeout, offset);
}

std::vector<uint16_t> Free_Ports(size_t count) {
    std::vector<uint16_t> ports;
    // Repeated ports and the value 0 are thrown away and tried again. The limit of 100 attempts
    // ends the loop when no more ports can be had, and the result is then shorter than `count`.
    for (int attempt = 0; ports.size() < count && attempt < 100; ++attempt) {
        const uint16_t port = Free_Port();
        if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

// Puts a backslash before each special character, where "$&" stands for the character found.
// "{01}" becomes "\{01\}", whose braces no longer read as a repeat count.
std::string Quote(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Counts from 0 and splits at blanks: field 1 of "init 4" is "4". A missing field gives an empty
// string.
std::string Field(const std::string& line, size_t index) {
    std::istringstream in(line);
    std::string field;
    for (size_t i = 0; i <= index; ++i)
        if (!(in >> field)) return {};
    return field;
}

// This is 64-bit FNV-1a, which mixes in the byte first and multiplies afterwards; the other order
// gives different hashes. It runs over the bytes in memory, so 0.0 and -0.0 differ. An empty list
// gives CBF29CE484222325.
std::string Fnv_Text(const std::vector<double>& values) {
    uint64_t h = 14695981039346656037ull;
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(double); ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIX64, h);
    return text;
}

// Writes the bits rather than a decimal number, so that no value is rounded and a NaN keeps its
// payload. 1.0 becomes "#3FF0000000000000" and -0.0 becomes "#8000000000000000".
std::string Value_Text(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[20];
    std::snprintf(text, sizeof text, "#%016" PRIX64, bits);
    return text;
}

// Joined by commas without blanks, so the list stays one field of a command or an answer. {1.0,
// -2.0} gives "#3FF0000000000000,#C000000000000000".
std::string Values_Text(const std::vector<double>& values) {
    std::string text;
    // Appended in two steps: GCC 12 at -O3 reports a false -Wrestrict
    // overlap inside `const char* + std::string&&`.
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ',';
        text += Value_Text(values[i]);
    }
    return text;
}

std::string Offset_Guid(const std::string& guid, uint32_t delta) {
    // A GUID in braces has 38 characters, and a text of another length is returned unchanged.
    if (guid.size() != 38) return guid;
    const auto first = static_cast<uint32_t>(std::strtoul(guid.substr(1, 8).c_str(), nullptr, 16));
    char group[12];
    // The sum wraps within 32 bits, so FFFFFFFF plus 1 gives 00000000 and the group keeps its
    // eight digits.
    std::snprintf(group, sizeof group, "%08" PRIX32, first + delta);
    // Built by appending for the same GCC 12 -Wrestrict false positive.
    std::string text = "{";
    text += group;
    text += guid.substr(9);
    return text;
}

// ---- raw peer -----------------------------------------------------------

void Put(TBytes& out, uint64_t value, int width) {
    // The lowest byte goes first: 0x1234 with width 2 becomes 34 12. Higher bytes that do not fit
    // the width are dropped.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put_Double(TBytes& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Put(out, bits, 8);
}

// Takes 24 bytes: three numbers of 4, 2 and 2 bytes with the low byte first, the value 8 in eight
// bytes, and the last eight bytes in the order of the text. "{0123ABCD-4567-..." thus begins CD AB
// 23 01 67 45. The text must have the full braced form, since the positions are fixed.
void Put_Guid(TBytes& out, const std::string& text) {
    Put(out, std::strtoul(text.substr(1, 8).c_str(), nullptr, 16), 4);
    Put(out, std::strtoul(text.substr(10, 4).c_str(), nullptr, 16), 2);
    Put(out, std::strtoul(text.substr(15, 4).c_str(), nullptr, 16), 2);
    Put(out, 8, 8);
    const std::string tail = text.substr(20, 4) + text.substr(25, 12);
    for (size_t i = 0; i < 16; i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(tail.substr(i, 2).c_str(), nullptr, 16)));
}

const std::string Zero_Guid = "{00000000-0000-0000-0000-000000000000}";

// Nine bytes: magic, payload size and opcode. The size does not count the header, and it is taken
// as given, so it can differ from what the caller sends after it.
TBytes Header(uint32_t payload_size, uint8_t opcode, uint32_t magic) {
    TBytes out;
    Put(out, magic, 4);
    Put(out, payload_size, 4);
    out.push_back(opcode);
    return out;
}

TBytes Unit(uint8_t opcode, const TBytes& payload, uint32_t magic) {
    // Here the size comes from the payload itself, so the two agree.
    TBytes out = Header(static_cast<uint32_t>(payload.size()), opcode, magic);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The version takes 2 bytes and the GUID 24, which makes a payload of 26 bytes and a unit of 35.
TBytes Handshake(uint16_t version, const std::string& guid) {
    TBytes payload;
    Put(payload, version, 2);
    Put_Guid(payload, guid);
    return Unit(Op_Handshake, payload);
}

TBytes Reply(uint8_t code, const std::string& guid) {
    TBytes payload{code};
    Put_Guid(payload, guid);
    return Unit(Op_Reply, payload);
}

TBytes Values_Unit(uint8_t opcode, uint64_t generation, const std::vector<double>& values,
                   const std::string& source, int64_t claimed) {
    TBytes payload;
    // 40 is the fixed part: 8 for the generation, 8 for the count and 24 for the source. Two
    // values make 56 bytes.
    payload.reserve(40 + 8 * values.size());
    Put(payload, generation, 8);
    // A negative `claimed` writes the true count. Another number is written in its place while the
    // values stay as they are, which yields a unit whose count and contents disagree.
    Put(payload, claimed < 0 ? values.size() : static_cast<uint64_t>(claimed), 8);
    for (double v : values) Put_Double(payload, v);
    Put_Guid(payload, source);
    return Unit(opcode, payload);
}

TBytes Keepalive(uint32_t sequence, bool reply) {
    TBytes payload;
    Put(payload, sequence, 4);
    payload.push_back(reply ? 1 : 0);
    return Unit(Op_Keepalive, payload);
}

TBytes Finalize() { return Unit(Op_Finalize, {1}); }

// Joining units lets a single Write carry several of them back to back.
TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A different k gives a different GUID: 1 gives "{5EED0001-0000-4000-8000-00000000CAFE}".
std::string Source(int k) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-0000-4000-8000-00000000CAFE}",
                  0x5EED0000u + static_cast<uint32_t>(k));
    return text;
}

std::string Hex(const TBytes& bytes) {
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

// The reverse of Put_Guid: the first three groups are read backwards because their low byte comes
// first, and bytes 8 to 15, which hold the value 8, are skipped. `b` must point to at least 24
// bytes.
std::string Guid_Of(const uint8_t* b) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[16], b[17], b[18], b[19], b[20],
                  b[21], b[22], b[23]);
    return text;
}

CRaw_Peer::~CRaw_Peer() { Close(); }

void CRaw_Peer::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

// An empty source address leaves the choice to the system.
bool CRaw_Peer::Connect(uint16_t port) { return Connect(port, ""); }

bool CRaw_Peer::Connect(uint16_t port, const std::string& from) {
    // Drops an earlier connection, so one object can connect repeatedly. After a failure the
    // descriptor stays in mFd until the next Close.
    Close();
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return false;
    const int one = 1;
    // Small writes go out at once instead of being held back to be merged with later ones.
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Without a limit, Write would hang on a peer that has stopped reading. After 20 s the send
    // fails and Write returns false.
    timeval limit{20, 0};
    setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!from.empty()) {
        // The local port stays 0, so the kernel picks one and just the address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
    }
    const sockaddr_in address = test_support::Loopback_Address(port);
    return connect(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

uint16_t CRaw_Peer::Local_Port() const { return test_support::Local_Port(mFd); }

bool CRaw_Peer::Write(const TBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
        const ssize_t n = send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns fewer than `count` bytes when the time runs out, the peer closes or an error occurs, so
// the caller must check the size.
TBytes CRaw_Peer::Read(size_t count, std::chrono::milliseconds timeout) {
    TBytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buffer[4096];
        // Asks for no more than is still missing, so bytes of a following unit stay in the socket
        // for the next Read.
        const ssize_t n = recv(mFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Data that still arrives is read and thrown away, because the end of the stream shows up after
// it.
bool CRaw_Peer::Wait_Closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        // Going round again works out the time left anew, and the check above then ends the wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
        // A return of 0 is an orderly close. An error such as a reset counts as closed too, while
        // an interrupted or empty read does not.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// ---- the node process's resources --------------------------------------

TProcess_Usage Usage_Of(pid_t pid) {
    // Values that cannot be read, as when the process is gone, keep what the structure starts
    // with.
    TProcess_Usage usage;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offset 6 is the length of "VmRSS:". strtol skips the blanks that follow and stops
        // before the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            usage.mRss_Kb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0)
            usage.mThreads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    if (DIR* dir = opendir((proc + "/fd").c_str())) {
        long count = 0;
        // The entries "." and ".." are left out; the others are one per open descriptor.
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        usage.mDescriptors = count;
    }
    // Fields 14 and 15 of the stat line, counted after the command name in
    // parentheses (which may itself hold blanks).
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis is the right one, because the command name may contain some of its own.
    const size_t close_paren = text.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        long long utime = -1, stime = -1;
        // Skipping the parenthesis and the blank after it makes the first field read number 3, so
        // i matches the numbering of the whole line.
        for (int i = 3; i <= 15 && (fields >> field); ++i) {
            if (i == 14) utime = std::atoll(field.c_str());
            if (i == 15) stime = std::atoll(field.c_str());
        }
        // User and system time are added in clock ticks, and just when both were found.
        if (utime >= 0 && stime >= 0) usage.mCpu_Ticks = utime + stime;
    }
    return usage;
}

// Tells how a child of the test ended, or gives an empty string while it still runs. WNOWAIT
// leaves the child to be collected, so Reap can still obtain its status.
std::string Death_Of(pid_t pid) {
    siginfo_t info{};
    if (pid <= 0 ||
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid)
        return {};
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "killed by signal " + std::to_string(info.si_status);
}

// The kernel's table lists the sockets of the whole network namespace, not those of one process.
// The sockets in the wanted state are therefore gathered first and then matched against the
// process's own descriptors.
long Close_Wait_Sockets(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    std::ifstream tcp(proc + "/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 08 is CLOSE_WAIT. The text is built in the form that a descriptor's link has, such
        // as "socket:[12345]".
        if (state == "08") inodes.push_back("socket:[" + inode + "]");
    }
    long count = 0;
    std::error_code error;
    // If the directory cannot be opened, the loop has nothing to visit and the count is 0.
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) ++count;
    }
    return count;
}

// Changes the limit of a running process and keeps its hard limit, which is why the current pair
// is read first.
bool Set_Soft_Limit(pid_t pid, int resource, unsigned long long soft) {
    rlimit current{};
    if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &current) != 0)
        return false;
    rlimit wanted = current;
    wanted.rlim_cur = static_cast<rlim_t>(soft);
    // A soft limit above the hard one would be refused, so it is lowered: 10000 against a hard
    // limit of 4096 becomes 4096, and the call still reports success.
    if (current.rlim_max != RLIM_INFINITY && wanted.rlim_cur > current.rlim_max)
        wanted.rlim_cur = current.rlim_max;
    return prlimit(pid, static_cast<__rlimit_resource>(resource), &wanted, nullptr) == 0;
}

}  // namespace e2e
