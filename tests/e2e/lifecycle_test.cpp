// Bringing a node up and down inside one process: a second init/start after
// deinit, an exit without deinit, deinit waking a blocked finalize, and
// descriptors that do not fit the reactor's select set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

class Lifecycle : public CE2E_Test {
  protected:
    void Two_Linked_Nodes(int level = 4) {
        const auto ports = Free_Ports(2);
        mA = &Add_Node("a", Node_Options(ports[0], ports, level));
        mB = &Add_Node("b", Node_Options(ports[1], ports, level));
        mA->Bring_Up();
        mB->Bring_Up();
        ASSERT_TRUE(Wait_Linked(*mA, *mB));
        ASSERT_TRUE(Wait_Linked(*mB, *mA));
    }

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

    static std::string Linked_Line(CNode& to) {
        return "Handshake complete with 127\\.0\\.0\\.1 " + std::to_string(to.Port()) + "$";
    }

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

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t a_from = a.Offset(), b_from = b.Offset();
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

        const size_t a_run = a.Offset(), b_run = b.Offset();
        for (CNode* node : {&a, &b}) {
            EXPECT_EQ(node->Command("init 4"), "0") << node->Name();
            EXPECT_EQ(
                node->Count("INFO : Loaded 2 nodes from node file$", node == &a ? a_run : b_run),
                1u)
                << node->Name() << " does not read its node list afresh";
            EXPECT_EQ(node->Command("start"), "0") << node->Name() << " could not listen again";
        }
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
        EXPECT_EQ(b.Command("pop_cand"),
                  "0 1 3 " + guid + " " + Fnv_Text({3.5}) + " " + Values_Text({3.5}));
        EXPECT_EQ(b.Command("pop_cand"), "6") << "the old sessions still carry payloads";
        // One operating session per peer in the second run.
        EXPECT_EQ(a.Count("Handshake complete with", a_run), 1u);
        EXPECT_EQ(b.Count("Handshake complete with", b_run), 1u);
        EXPECT_EQ(a.Count(R"(Handshake request \(OK\) from)", a_run), 1u);
        EXPECT_EQ(b.Count(R"(Handshake request \(OK\) from)", b_run), 1u);
    }
}

TEST_F(Lifecycle, ExitWithoutDeinitEndsCleanly) {
    Two_Linked_Nodes();
    for (CNode* node : {mA, mB}) {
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
    ASSERT_EQ(a.Command("finalize_async"), "0");
    // b received a's finalize unit; b itself never finalises, so a waits.
    ASSERT_TRUE(
        b.Saw(R"(Setting inbound session \d+ state to <terminated>$)", Default_Timeout, b_from));
    EXPECT_EQ(a.Count("^@@ finalize ", a_from), 0u)
        << "finalize returned while b's session was operating";
    EXPECT_EQ(a.Command("deinit"), "0");
    const auto lines = a.Answer("finalize", a_from);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "@@ finalize 0");
    const int status = a.Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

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
    const size_t before = Open_Descriptors(a.Pid());
    EXPECT_EQ(a.Command("start"), "4");
    EXPECT_TRUE(a.Saw("ERROR : Unable to bind to given address 127\\.0\\.0\\.1 " +
                      std::to_string(taken) + " EADDRINUSE$"));
    EXPECT_EQ(Open_Descriptors(a.Pid()), before) << "the failed start kept its socket";
    close(holder);
    const uint16_t free_port = Free_Port();
    EXPECT_EQ(a.Command("start 127.0.0.1 " + std::to_string(free_port)), "0");
    EXPECT_TRUE(
        a.Saw("INFO : Override bind address 127\\.0\\.0\\.1 " + std::to_string(free_port) + "$"));
}

// Descriptors above the select set's range: connections that get one are
// refused with an error and the node goes on; once descriptors are free
// again the peers link up.
TEST_F(Lifecycle, DescriptorsBeyondTheSelectSetAreRefused) {
    const auto ports = Free_Ports(2);
    CNode& a = Add_Node("a", Node_Options(ports[0], ports));
    CNode& b = Add_Node("b", Node_Options(ports[1], ports));
    a.Spawn();
    ASSERT_EQ(a.Command("init 4"), "0");
    ASSERT_EQ(a.Command("start"), "0");
    const std::string hog = a.Command("hog_fds 1024");
    if (Field(hog, 0) == "unsupported")
        GTEST_SKIP() << "cannot raise the descriptor limit: " << hog;
    ASSERT_EQ(Field(hog, 0), "0") << hog;
    const size_t offset = a.Offset();
    b.Bring_Up();
    // b's connection reaches a on a descriptor above 1023.
    ASSERT_TRUE(
        b.Saw("Established connection to 127\\.0\\.0\\.1 " + std::to_string(a.Port()) + "$"));
    EXPECT_TRUE(a.Saw("ERROR : (?!Could not connect to)", Default_Timeout, offset))
        << "no error line for a descriptor that does not fit";
    EXPECT_EQ(Field(a.Command("guid"), 0), "0") << "a stopped answering";

    const std::string freed = a.Command("free_fds");
    ASSERT_EQ(Field(freed, 0), "0");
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
}

}  // namespace
}  // namespace e2e
