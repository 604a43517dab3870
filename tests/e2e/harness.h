// End-to-end harness: runs node processes (the quorvel_node driver) on
// 127.0.0.1, each in a temporary directory of its own with its settings file
// and node list, talks to them over their standard input and watches their
// log files. Every wait polls with a bound; nothing here sleeps in place of a
// condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

constexpr auto Default_Timeout = 20s;

// A sanitizer's own memory and address space make some bounds meaningless;
// the tests that measure them skip in such builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// The groups of one regex match (whole match first); empty when nothing
// matched.
using TMatch = std::vector<std::string>;

// A TCP port on 127.0.0.1 that was free a moment ago, from the block reserved
// for this test when it shares the host's network (tests/support/free_port.h).
uint16_t Free_Port();

// A directory under the system's temporary directory, removed with its
// contents on destruction.
class CTemp_Dir {
  public:
    explicit CTemp_Dir(const std::string& prefix);
    ~CTemp_Dir();
    const std::string& Path() const { return mPath; }

  private:
    std::string mPath;
};

struct TNode_Options {
    uint16_t port = 0;            // listening port; 0 picks a free one
    std::vector<uint16_t> peers;  // node list, all on 127.0.0.1
    std::string extra_ini;        // appended to quorvel.ini as is
    int level = 4;                // log level given to "init"
};

inline TNode_Options Node_Options(uint16_t port, std::vector<uint16_t> peers, int level = 4,
                                  std::string extra_ini = "") {
    TNode_Options options;
    options.port = port;
    options.peers = std::move(peers);
    options.level = level;
    options.extra_ini = std::move(extra_ini);
    return options;
}

// One node process. The log of every run stays in the node's directory
// (run-1.log, run-2.log, ...); the accessors look at the current run.
class CNode {
  public:
    CNode(std::string name, TNode_Options options);
    ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    const std::string& Name() const { return mName; }
    uint16_t Port() const { return mOptions.port; }
    pid_t Pid() const { return mPid; }
    const std::string& Guid() const { return mGuid; }

    // Start the process (again, after Kill).
    void Spawn();
    // Spawn, "init LEVEL", "start", and read the GUID.
    void Bring_Up();

    // Write one command line without waiting for its answer.
    void Send(const std::string& line);
    // Wait for the answer "@@ NAME ..." to a command sent after log offset
    // `from` and return all "@@ " lines from there up to and including it.
    std::vector<std::string> Answer(const std::string& name, size_t from,
                                    std::chrono::milliseconds timeout = Default_Timeout);
    // Send and wait; returns the final answer line without "@@ NAME ".
    std::string Command(const std::string& line,
                        std::chrono::milliseconds timeout = Default_Timeout);
    // Like Command, but returns every answer line.
    std::vector<std::string> Command_Lines(const std::string& line,
                                           std::chrono::milliseconds timeout = Default_Timeout);

    // Current size of the log in bytes: an offset for Wait_For and Count.
    size_t Offset();
    // Whole log text of the current run.
    std::string Log();
    // Wait until a line at or after `from` matches `pattern`; returns the
    // match of the first such line, or an empty match on time-out.
    TMatch Wait_For(const std::string& pattern, std::chrono::milliseconds timeout = Default_Timeout,
                    size_t from = 0);
    bool Saw(const std::string& pattern, std::chrono::milliseconds timeout = Default_Timeout,
             size_t from = 0) {
        return !Wait_For(pattern, timeout, from).empty();
    }
    // Number of lines at or after `from` that match `pattern`.
    size_t Count(const std::string& pattern, size_t from = 0);
    // Every match of `pattern` at or after `from`, in log order.
    std::vector<TMatch> Matches(const std::string& pattern, size_t from = 0);
    // Whether the log holds `text` (plain text, not a pattern) at or after
    // `from`: a look that stays cheap in a log of millions of lines, where
    // a pattern tried on every line takes seconds in a sanitizer build.
    bool Contains(const std::string& text, size_t from = 0);

    // SIGKILL and reap.
    void Kill();
    // `command` ("quit": deinitialise if needed and leave; "exit": leave
    // at once), close stdin, wait (bounded) for the exit; SIGKILL if it does
    // not come. Returns the wait status, or -1 when the process was killed.
    int Quit(std::chrono::milliseconds timeout = 10s, const std::string& command = "quit");
    bool Running() const { return mPid > 0; }

    // The last `lines` lines of every run's log, for failure reports.
    std::string Tail(size_t lines = 60);

  private:
    void Write_Files();
    std::string Log_Path(int run) const;
    bool Reap(std::chrono::milliseconds timeout, int& status);

    std::string mName;
    TNode_Options mOptions;
    CTemp_Dir mDir;
    pid_t mPid = -1;
    int mStdin = -1;
    int mRun = 0;
    std::string mGuid;
    std::string mLog;  // cached text of the current run's log
};

// Fixture: owns the nodes of one test; on failure prints the tail of every
// node's log; after every test fails it if a sanitizer reported in a log.
class CE2E_Test : public ::testing::Test {
  protected:
    CNode& Add_Node(const std::string& name, TNode_Options options = {});
    void TearDown() override;
    // Wait until `from`'s outbound session to `to` has completed its
    // handshake (looking at `from`'s log from `offset` on).
    bool Wait_Linked(CNode& from, CNode& to, size_t offset = 0);

    std::vector<std::unique_ptr<CNode>> mNodes;
};

// `count` distinct free ports.
std::vector<uint16_t> Free_Ports(size_t count);

// Regex-escape a literal (GUID braces, dots of an address).
std::string Quote(const std::string& text);

// Field `index` (0-based, split at blanks) of an answer line.
std::string Field(const std::string& line, size_t index);

// FNV-1a over the bytes of the values, in the driver's 16-digit text form.
std::string Fnv_Text(const std::vector<double>& values);

// "#" and the 16 hex digits of the value's bits, as the driver writes it.
std::string Value_Text(double value);
std::string Values_Text(const std::vector<double>& values);

// The GUID text with `delta` added to its first group, as the driver's
// cand_n command derives the sources of a burst.
std::string Offset_Guid(const std::string& guid, uint32_t delta);

// ---- raw peer: bytes of the peer protocol built by hand ----------------
//
// Little-endian by hand, so that a test can send what a faulty or hostile
// peer would and compare the node's answers byte for byte.

using TBytes = std::vector<uint8_t>;

void Put(TBytes& out, uint64_t value, int width);
void Put_Double(TBytes& out, double value);
// GUID text "{11111111-2222-3333-4444-555555555555}" in its 24 wire bytes:
// the three first groups little-endian, the count 8, then the last 8 bytes.
void Put_Guid(TBytes& out, const std::string& text);

extern const std::string Zero_Guid;
constexpr uint32_t Magic = 0x4449454D;
enum : uint8_t {
    Op_Handshake = 1,
    Op_Reply = 2,
    Op_Candidate = 3,
    Op_Best = 4,
    Op_Keepalive = 5,
    Op_Finalize = 6
};

TBytes Header(uint32_t payload_size, uint8_t opcode, uint32_t magic = Magic);
TBytes Unit(uint8_t opcode, const TBytes& payload, uint32_t magic = Magic);
TBytes Handshake(uint16_t version, const std::string& guid);
TBytes Reply(uint8_t code, const std::string& guid);
// A candidate or best-solution unit. `claimed` overrides the value count
// written before the values.
TBytes Values_Unit(uint8_t opcode, uint64_t generation, const std::vector<double>& values,
                   const std::string& source, int64_t claimed = -1);
TBytes Keepalive(uint32_t sequence, bool reply);
TBytes Finalize();
TBytes Concat(std::initializer_list<TBytes> parts);
// A GUID text of its own for every k.
std::string Source(int k);
std::string Hex(const TBytes& bytes);
// The GUID text of the 24 wire bytes at `bytes` (the reverse of Put_Guid).
std::string Guid_Of(const uint8_t* bytes);

// One TCP connection to a node on 127.0.0.1, written and read by hand.
class CRaw_Peer {
  public:
    CRaw_Peer() = default;
    ~CRaw_Peer();
    CRaw_Peer(const CRaw_Peer&) = delete;
    CRaw_Peer& operator=(const CRaw_Peer&) = delete;

    bool Connect(uint16_t port);
    // The same from another loopback address of 127.0.0.0/8 (`from`).
    bool Connect(uint16_t port, const std::string& from);
    uint16_t Local_Port() const;
    bool Write(const TBytes& bytes);
    // Exactly `count` bytes, or fewer when the time runs out or the node
    // closes the connection.
    TBytes Read(size_t count, std::chrono::milliseconds timeout = Default_Timeout);
    // Reads and drops whatever arrives until the node closes the connection
    // (true) or the time runs out (false).
    bool Wait_Closed(std::chrono::milliseconds timeout = Default_Timeout);
    void Close();
    bool Connected() const { return mFd >= 0; }

  private:
    int mFd = -1;
};

// ---- the node process's resources --------------------------------------

// Resident memory (kB), open descriptors, threads and CPU time (user +
// system, in clock ticks) of a process; -1 where it could not be read.
struct TProcess_Usage {
    long mRss_Kb = -1;
    long mDescriptors = -1;
    long mThreads = -1;
    long long mCpu_Ticks = -1;
};
TProcess_Usage Usage_Of(pid_t pid);

// Empty while the child process runs (or is stopped); else how it ended,
// e.g. "killed by signal 11". Does not reap it.
std::string Death_Of(pid_t pid);

// Sockets of a process in TCP state CLOSE_WAIT (the peer closed, the
// process did not).
long Close_Wait_Sockets(pid_t pid);

// Sets the soft limit of a resource of a running process (RLIMIT_NOFILE,
// RLIMIT_AS, ...); the hard limit stays. Returns false when refused.
bool Set_Soft_Limit(pid_t pid, int resource, unsigned long long soft);

}  // namespace e2e
