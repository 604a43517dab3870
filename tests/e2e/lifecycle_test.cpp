// Bringing a node up and down inside one process: a second init/start after
// deinit, an exit without deinit, deinit waking a blocked finalize, the
// listening queue, and the descriptors a node needs and may use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

// Runs nodes as processes of their own, steers them with text commands and judges them by their
// answers and log lines. Most tests link two nodes first and then take one through finalize,
// deinit, init and start, or end it early; the others start a node under a taken port, a crowded
// descriptor table or a low limit. A log offset is taken before the action under test, so that a
// later search neither misses a line nor matches one from an earlier step. Commands to one node
// run in order, so a call that may block needs Send or a thread in the node.
class Lifecycle : public CE2E_Test {
  protected:
    // Each node gets the full port list, its own port included. Both directions are awaited
    // because each node dials the other: a link from a to b says nothing yet about the one from b
    // to a.
    void Two_Linked_Nodes(int level = 4) {
        const auto ports = Free_Ports(2);
        mA = &Add_Node("a", Node_Options(ports[0], ports, level));
        mB = &Add_Node("b", Node_Options(ports[1], ports, level));
        mA->Bring_Up();
        mB->Bring_Up();
        ASSERT_TRUE(Wait_Linked(*mA, *mB));
        ASSERT_TRUE(Wait_Linked(*mB, *mA));
    }

    // Generation 2 travels as the value 2.125, which a double holds exactly. The first pop must
    // succeed and the second must answer 6, the code for an empty queue, so a duplicate shows up
    // at once. Any candidate left unpopped by an earlier step would fail this check too.
    static void Expect_Delivered_Once(CNode& from, CNode& to, uint64_t generation) {
        const size_t offset = to.Offset();
        ASSERT_EQ(from.Command("cand " + std::to_string(generation) + " " +
                               Values_Text({static_cast<double>(generation) + 0.125})),
                  "0");
        ASSERT_TRUE(to.Saw("Received a valid candidate of length 1 generation " +
                               std::to_string(generation) + " from source GUID " +
                               Quote(from.Guid()) + "$",
                           Default_Timeout, offset))
            << from.Name() << " -> " << to.Name();
        EXPECT_EQ(Field(to.Command("pop_cand"), 0), "0");
        EXPECT_EQ(to.Command("pop_cand"), "6") << "delivered more than once";
    }

    // A regular expression, hence the escaped dots. The closing $ keeps port 4000 from matching a
    // line about port 40001.
    static std::string Linked_Line(CNode& to) {
        return "Handshake complete with 127\\.0\\.0\\.1 " + std::to_string(to.Port()) + "$";
    }

    // Both stay null until Two_Linked_Nodes has run.
    CNode* mA = nullptr;
    CNode* mB = nullptr;
};

TEST_F(Lifecycle, SecondInitAndStartInOneProcessExchangesLikeTheFirst) {
    Two_Linked_Nodes();
    CNode& a = *mA;
    CNode& b = *mB;
    Expect_Delivered_Once(a, b, 1);
    Expect_Delivered_Once(b, a, 2);
    const std::string first_guid = a.Guid();

    // Run 1 tears down the first session and starts the second; run 2 only tears the second down,
    // leaving at the break.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t a_from = a.Offset(), b_from = b.Offset();
        // Sent without waiting for an answer: finalize on one node blocks until the other
        // finalises too, so waiting for a before asking b would hang.
        a.Send("finalize");
        b.Send("finalize");
        for (auto [node, from] : {std::pair{&a, a_from}, std::pair{&b, b_from}}) {
            const auto lines = node->Answer("finalize", from);
            ASSERT_FALSE(lines.empty()) << node->Name() << " did not return from quorvel_finalize";
            EXPECT_EQ(lines.back(), "@@ finalize 0");
        }
        EXPECT_EQ(a.Command("deinit"), "0");
        EXPECT_EQ(b.Command("deinit"), "0");
        if (run == 2) break;

        // Taken after deinit, so the counts below cover the second run alone.
        const size_t a_run = a.Offset(), b_run = b.Offset();
        for (CNode* node : {&a, &b}) {
            EXPECT_EQ(node->Command("init 4"), "0") << node->Name();
            EXPECT_EQ(
                node->Count("INFO : Loaded 2 nodes from node file$", node == &a ? a_run : b_run),
                1u)
                << node->Name() << " does not read its node list afresh";
            EXPECT_EQ(node->Command("start"), "0") << node->Name() << " could not listen again";
        }
        // Field 0 of the answer is the return code, field 1 the GUID.
        const std::string guid = Field(a.Command("guid"), 1);
        EXPECT_NE(guid, first_guid) << "every start draws a new GUID";
        ASSERT_TRUE(a.Saw(Linked_Line(b), Default_Timeout, a_run));
        ASSERT_TRUE(b.Saw(Linked_Line(a), Default_Timeout, b_run));
        // Guid() is what the harness read at the first start; use the new one.
        const size_t b_offset = b.Offset();
        ASSERT_EQ(a.Command("cand 3 " + Values_Text({3.5})), "0");
        ASSERT_TRUE(b.Saw("Received a valid candidate of length 1 generation 3 from source GUID " +
                              Quote(guid) + "$",
                          Default_Timeout, b_offset));
        // The answer lists code, length, generation, source, FNV-1a hash and values. Values are
        // compared as bit patterns: 3.5 is #400C000000000000.
        EXPECT_EQ(b.Command("pop_cand"),
                  "0 1 3 " + guid + " " + Fnv_Text({3.5}) + " " + Values_Text({3.5}));
        EXPECT_EQ(b.Command("pop_cand"), "6") << "the old sessions still carry payloads";
        // One operating session per peer in the second run.
        EXPECT_EQ(a.Count("Handshake complete with", a_run), 1u);
        // Exactly one, although the node list also names the node's own port: a link to itself
        // would make it two.
        EXPECT_EQ(b.Count("Handshake complete with", b_run), 1u);
        EXPECT_EQ(a.Count(R"(Handshake request \(OK\) from)", a_run), 1u);
        EXPECT_EQ(b.Count(R"(Handshake request \(OK\) from)", b_run), 1u);
    }
}

TEST_F(Lifecycle, ExitWithoutDeinitEndsCleanly) {
    Two_Linked_Nodes();
    for (CNode* node : {mA, mB}) {
        // The driver leaves main with the library still running. A crash during process teardown
        // would end in a signal, which WIFEXITED tells apart from an exit code.
        const int status = node->Quit(10s, "exit");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << node->Name() << " ended with wait status " << status;
    }
}

TEST_F(Lifecycle, DeinitWakesABlockedFinalize) {
    Two_Linked_Nodes(5);
    CNode& a = *mA;
    CNode& b = *mB;
    const size_t a_from = a.Offset(), b_from = b.Offset();
    // Runs on a thread of the node, so its command loop stays free to read the deinit that must
    // wake it.
    ASSERT_EQ(a.Command("finalize_async"), "0");
    // b received a's finalize unit; b itself never finalises, so a waits.
    ASSERT_TRUE(
        b.Saw(R"(Setting inbound session \d+ state to <terminated>$)", Default_Timeout, b_from));
    // The space after "finalize" keeps the "@@ finalize_async 0" answer from matching.
    EXPECT_EQ(a.Count("^@@ finalize ", a_from), 0u)
        << "finalize returned while b's session was operating";
    EXPECT_EQ(a.Command("deinit"), "0");
    const auto lines = a.Answer("finalize", a_from);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "@@ finalize 0");
    // The driver joins the finalize thread before it exits, so a thread still blocked would keep
    // the process from ending.
    const int status = a.Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Counts the entries of another process's descriptor directory, so descriptors the test itself
// opens do not matter. Errors end the count instead of throwing; a directory that cannot be opened
// gives 0.
size_t Open_Descriptors(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// A start that cannot bind gives its socket back, and a later start on a
// free port works.
TEST_F(Lifecycle, FailedStartLeavesNoSocketBehind) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // Port 0 lets the kernel pick a free port; getsockname then tells which one is taken.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t taken = ntohs(address.sin_port);

    CNode& a = Add_Node("a", Node_Options(taken, {}));
    a.Spawn();
    ASSERT_EQ(a.Command("init 4"), "0");
    // Counted after init, so that only what start opens can change the figure.
    const size_t before = Open_Descriptors(a.Pid());
    EXPECT_EQ(a.Command("start"), "4");
    EXPECT_TRUE(a.Saw("ERROR : Unable to bind to given address 127\\.0\\.0\\.1 " +
                      std::to_string(taken) + " EADDRINUSE$"));
    EXPECT_EQ(Open_Descriptors(a.Pid()), before) << "the failed start kept its socket";
    close(holder);
    const uint16_t free_port = Free_Port();
    // No new init comes between: the failed start must leave the library initialised.
    EXPECT_EQ(a.Command("start 127.0.0.1 " + std::to_string(free_port)), "0");
    EXPECT_TRUE(
        a.Saw("INFO : Override bind address 127\\.0\\.0\\.1 " + std::to_string(free_port) + "$"));
}

// With 1,024 descriptors taken, every socket of a's sessions lies above
// select's old limit: they are served like any other, both ways.
TEST_F(Lifecycle, DescriptorsBeyondTheOldSelectLimitAreServed) {
    const auto ports = Free_Ports(2);
    CNode& a = Add_Node("a", Node_Options(ports[0], ports));
    CNode& b = Add_Node("b", Node_Options(ports[1], ports));
    a.Spawn();
    ASSERT_EQ(a.Command("init 4"), "0");
    ASSERT_EQ(a.Command("start"), "0");
    // Comes after start and before b exists, so the session sockets are opened later. The node
    // duplicates /dev/null until descriptor 1023 is in use, making 1024 the next number. It needs
    // a soft limit of 1024 + 256 = 1280 and answers "unsupported" if it cannot get that.
    const std::string hog = a.Command("hog_fds 1024");
    if (Field(hog, 0) == "unsupported")
        GTEST_SKIP() << "cannot raise the descriptor limit: " << hog;
    ASSERT_EQ(Field(hog, 0), "0") << hog;
    const size_t offset = a.Offset();
    b.Bring_Up();
    EXPECT_TRUE(Wait_Linked(b, a));
    EXPECT_TRUE(Wait_Linked(a, b));
    const size_t b_offset = b.Offset();
    ASSERT_EQ(a.Command("cand 4 " + Values_Text({4.0})), "0");
    EXPECT_TRUE(
        b.Saw("Received a valid candidate of length 1 generation 4 ", Default_Timeout, b_offset));
    const size_t a_offset = a.Offset();
    ASSERT_EQ(b.Command("cand 5 " + Values_Text({5.0})), "0");
    EXPECT_TRUE(
        a.Saw("Received a valid candidate of length 1 generation 5 ", Default_Timeout, a_offset));
    // The lookahead lets failed connection attempts pass, since a dials b before b is up. The zero
    // timeout only examines what is already logged.
    EXPECT_FALSE(a.Saw("ERROR : (?!Could not connect to)", std::chrono::milliseconds{0}, offset))
        << "an error line while serving high descriptors";
    ASSERT_EQ(Field(a.Command("free_fds"), 0), "0");
}

// The accept queue is the system's largest, not a literal 10: a connection
// storm (a mesh coming up) would otherwise wait for SYN retransmissions.
// A listening socket's Send-Q, as ss shows it, is its queue length.
TEST_F(Lifecycle, ListenQueueIsTheSystemsLargest) {
    std::ifstream setting("/proc/sys/net/core/somaxconn");
    long system_most = 0;
    if (!(setting >> system_most)) GTEST_SKIP() << "needs /proc/sys/net/core/somaxconn";
    CNode& a = Add_Node("a", Node_Options(Free_Port(), {}));
    a.Bring_Up();
    // The flags select listening TCP sockets, numeric ports and no header, so the first line read
    // is the socket itself.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(a.Port()) + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!read) GTEST_SKIP() << "ss (iproute2) shows no listening socket";
    std::istringstream fields(line);
    std::string state;
    long queued = -1, queue = -1;
    fields >> state >> queued >> queue;
    // The kernel caps a listen backlog at somaxconn: with SOMAXCONN 4096 and a setting of 128, the
    // queue is 128.
    EXPECT_EQ(queue, std::min<long>(SOMAXCONN, system_most)) << line;
}

// A node list that may bring more sessions than the soft open-file limit
// allows draws a warning at start, naming both figures and the hard limit.
TEST_F(Lifecycle, WarnsWhenTheOpenFileLimitIsTooLowForTheNodeList) {
    const auto ports = Free_Ports(40);
    CNode& a = Add_Node("a", Node_Options(ports[0], ports));
    a.Spawn();
    // 39 peers besides itself: 2 x 39 + 24 = 102 descriptors.
    ASSERT_TRUE(Set_Soft_Limit(a.Pid(), RLIMIT_NOFILE, 64));
    ASSERT_EQ(a.Command("init 4"), "0");
    ASSERT_EQ(a.Command("start"), "0");
    EXPECT_TRUE(
        a.Saw("WARN : Open-file limit of 64 descriptors is below the 102 that 39 node-list "
              "peers may need; raise the soft limit \\(ulimit -n\\), up to the hard "
              "limit of \\d+$"));
    // Raised again so that the node does not have to shut down under the low limit.
    ASSERT_TRUE(Set_Soft_Limit(a.Pid(), RLIMIT_NOFILE, 1024));
}

}  // namespace
}  // namespace e2e
