// What the sessions of two node processes write about themselves: keepalive
// numbering and the single connect-failure line of a peer that comes late.
#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class Session_Log : public CE2E_Test {};

// Each node accepts the other's connection, so each sends keepalive requests
// on its accepting side once the link has been quiet for five seconds, and
// the other answers with the same number.
TEST_F(Session_Log, KeepaliveRequestIsAnsweredWithTheSameNumber) {
    const auto ports = Free_Ports(2);
    CNode& a = Add_Node("a", Node_Options(ports[0], ports));
    CNode& b = Add_Node("b", Node_Options(ports[1], ports));
    a.Bring_Up();
    b.Bring_Up();
    ASSERT_TRUE(Wait_Linked(a, b));
    ASSERT_TRUE(Wait_Linked(b, a));
    // Both ends of a connection ask a silent peer; whichever asks first
    // makes the other hear from it, so only one of the two may ask.
    const std::string sending = R"(DEBUG : Sending keepalive request, sequence number (\d+)$)";
    CNode* sender = nullptr;
    TMatch request;
    const auto deadline = std::chrono::steady_clock::now() + Default_Timeout;
    while (sender == nullptr && std::chrono::steady_clock::now() < deadline) {
        for (CNode* node : {&a, &b}) {
            request = node->Wait_For(sending, 0ms);
            if (!request.empty()) {
                sender = node;
                break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(sender, nullptr) << "no keepalive request was sent";
    CNode* answerer = sender == &a ? &b : &a;
    EXPECT_EQ(request[1], "1") << "the first request of a session carries 1";
    EXPECT_TRUE(
        answerer->Saw("DEBUG : Received keepalive request, sequence number " + request[1] + "$"));
    EXPECT_TRUE(
        sender->Saw("DEBUG : Received keepalive reply, sequence number " + request[1] + "$"));
    // Keepalives keep the link: it still carries a candidate.
    const size_t offset = b.Offset();
    ASSERT_EQ(a.Command("cand 5 " + Values_Text({0.5})), "0");
    EXPECT_TRUE(
        b.Saw("Received a valid candidate of length 1 generation 5 ", Default_Timeout, offset));
}

TEST_F(Session_Log, LatePeerIsReportedOnceAndThenConnected) {
    const auto ports = Free_Ports(2);
    CNode& a = Add_Node("a", Node_Options(ports[0], {ports[1]}));
    CNode& b = Add_Node("b", Node_Options(ports[1], {}));
    a.Bring_Up();
    const std::string refused = "ERROR : Could not connect to 127\\.0\\.0\\.1 port " +
                                std::to_string(b.Port()) + " error = \\d+$";
    ASSERT_TRUE(a.Saw(refused));
    // The peer comes up late: let the connect task fail a good many times.
    std::this_thread::sleep_for(1500ms);
    b.Bring_Up();
    EXPECT_TRUE(a.Saw("INFO : Established connection to 127\\.0\\.0\\.1 " +
                      std::to_string(b.Port()) + "$"));
    ASSERT_TRUE(Wait_Linked(a, b));
    EXPECT_EQ(a.Count(refused), 1u);
    EXPECT_EQ(a.Count("Could not connect to"), 1u);
    const size_t offset = b.Offset();
    ASSERT_EQ(a.Command("best 3 " + Values_Text({-3.0})), "0");
    EXPECT_TRUE(b.Saw("Received a valid best solution of length 1 generation 3 from source GUID " +
                          Quote(a.Guid()),
                      Default_Timeout, offset));
}

}  // namespace
}  // namespace e2e
