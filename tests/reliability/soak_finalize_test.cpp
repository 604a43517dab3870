// Soak of peers that finish properly: three nodes on 127.0.0.1 exchange
// continuously while one short-lived node after another joins them, sends
// its payloads, finalises, deinitialises and leaves. Each leaver is an
// inbound peer of the three that ends with a finalize unit and a closed
// connection; the three must not keep anything of it: their descriptors
// and memory stay where they were, with no socket left in CLOSE_WAIT.
//
// QUORVEL_SOAK_LEAVERS (default 40) sets how many nodes come and go.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "reliability.h"

namespace reliability {
namespace {

// A connection of the current leaver may still be on its way out.
constexpr long Descriptor_Slack = 1;

using Soak_Finalize = e2e::CE2E_Test;

TEST_F(Soak_Finalize, PeersThatFinaliseAndLeaveLeaveNothingBehind) {
    const long leavers = Env_Number("QUORVEL_SOAK_LEAVERS", 40);
    Small_Quarantine();
    const auto ports = e2e::Free_Ports(4);
    ASSERT_EQ(ports.size(), 4u);
    const std::vector<std::uint16_t> stayers(ports.begin(), ports.begin() + 3);
    std::vector<CNode*> nodes;
    for (std::size_t i = 0; i < 3; ++i)
        nodes.push_back(&Add_Node(std::string(1, static_cast<char>('a' + i)),
                                  e2e::Node_Options(ports[i], stayers, 3)));
    for (CNode* node : nodes) ASSERT_NO_FATAL_FAILURE(node->Bring_Up());
    CExchange exchange;
    for (CNode* node : nodes) exchange.Add(*node);
    std::uint64_t base = 1'000'000;
    ASSERT_EQ(exchange.Until_Mesh(base, Offsets(nodes), 30s).size(), 6u);

    // The leavers list the three; the three do not list them, so every
    // leaver is an inbound peer only and finalises without waiting.
    CNode& leaver = Add_Node("leaver", e2e::Node_Options(ports[3], stayers, 4));
    auto come_and_go = [&](long round) {
        ASSERT_NO_FATAL_FAILURE(leaver.Bring_Up());
        for (CNode* node : nodes) ASSERT_TRUE(Wait_Linked(leaver, *node)) << "round " << round;
        EXPECT_EQ(e2e::Field(leaver.Command("cand_n " + std::to_string(round * 10) + " 100 3"), 0),
                  "0");
        EXPECT_EQ(leaver.Command("finalize", 30s), "0") << "round " << round;
        EXPECT_EQ(leaver.Command("deinit", 30s), "0");
        const int status = leaver.Quit(30s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "leaver exit status " << status;
        exchange.Pump();
    };
    // Warm-up: the allocators of the three reach their working size.
    for (long round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(come_and_go(round));
    for (CNode* node : nodes) node->Command("drain_cand", 30s);
    std::vector<TProcess_Usage> start;
    for (CNode* node : nodes) start.push_back(Usage_Of(node->Pid()));

    const auto begin = std::chrono::steady_clock::now();
    for (long round = 3; round < 3 + leavers; ++round) ASSERT_NO_FATAL_FAILURE(come_and_go(round));
    base += 1'000'000;
    ASSERT_EQ(exchange.Until_Mesh(base, Offsets(nodes), 30s).size(), 6u)
        << "the three stopped exchanging";
    for (CNode* node : nodes) node->Command("drain_cand", 30s);

    // No waiting for an inactivity sweep: what ended is gone within seconds.
    std::vector<TProcess_Usage> end(nodes.size());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (bool settled = false; !settled && std::chrono::steady_clock::now() < deadline;) {
        settled = true;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            end[i] = Usage_Of(nodes[i]->Pid());
            settled = settled && end[i].mDescriptors <= start[i].mDescriptors + Descriptor_Slack &&
                      e2e::Close_Wait_Sockets(nodes[i]->Pid()) == 0;
        }
        if (!settled) std::this_thread::sleep_for(200ms);
    }
    std::printf("soak: %ld leavers in %lld s\n", leavers,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count()));
    Expect_Usage_Within(nodes, start, end, Descriptor_Slack);
    for (CNode* node : nodes) EXPECT_EQ(e2e::Close_Wait_Sockets(node->Pid()), 0) << node->Name();

    Expect_All_Finalise(nodes);
}

}  // namespace
}  // namespace reliability
