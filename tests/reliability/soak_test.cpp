// Soak: four nodes on 127.0.0.1 exchanging continuously while one of them is
// killed with SIGKILL and restarted every few seconds. Afterwards the
// survivors' resident memory and descriptor count are back near where they
// were after warm-up, and every process finalises and exits cleanly.
//
// QUORVEL_SOAK_SECONDS (default 60) sets the length of the soak and
// QUORVEL_SOAK_CYCLE_SECONDS (default 4) the time between two kills.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "reliability.h"

namespace reliability {
namespace {

// Descriptors a survivor may hold beyond its warm-up count: a connection of
// the restarted node that is still being replaced.
constexpr long Descriptor_Slack = 2;

class Soak : public e2e::CE2E_Test {
  protected:
    void Drain(CNode& node) {
        for (const char* kind : {"drain_cand", "drain_best"}) {
            const auto answer = node.Command(kind, 30s);
            EXPECT_EQ(e2e::Field(answer, 0), "0") << node.Name() << " " << kind;
        }
    }
};

TEST_F(Soak, NodesSurviveRepeatedKillsWithoutGrowing) {
    const auto soak = std::chrono::seconds(Env_Number("QUORVEL_SOAK_SECONDS", 60));
    const auto cycle = std::chrono::seconds(Env_Number("QUORVEL_SOAK_CYCLE_SECONDS", 4));

    Small_Quarantine();
    const auto ports = e2e::Free_Ports(4);
    ASSERT_EQ(ports.size(), 4u);
    std::vector<CNode*> nodes;
    for (std::size_t i = 0; i < 4; ++i)
        nodes.push_back(&Add_Node(std::string(1, static_cast<char>('a' + i)),
                                  e2e::Node_Options(ports[i], ports, 3)));
    for (CNode* node : nodes) ASSERT_NO_FATAL_FAILURE(node->Bring_Up());
    CNode& victim = *nodes[3];
    const std::vector<CNode*> survivors(nodes.begin(), nodes.begin() + 3);

    CExchange exchange;
    for (CNode* node : nodes) exchange.Add(*node);
    std::uint64_t base = 1'000'000;
    std::int64_t slowest_rejoin = 0;
    int kills = 0;

    // One cycle: the full mesh exchanges (counting how long the restarted
    // node took to rejoin), payloads of several sizes flow for a while, the
    // queues are emptied, and the victim is killed mid-exchange.
    auto run_cycle = [&](bool restart) {
        if (restart) {
            ASSERT_NO_FATAL_FAILURE(victim.Bring_Up());
            exchange.Add(victim);
        }
        const auto begin = std::chrono::steady_clock::now();
        const auto times = exchange.Until_Mesh(base, Offsets(nodes), 30s);
        base += 1'000'000;
        std::int64_t slowest = 0;
        const std::string text = Describe(times, &slowest);
        ASSERT_EQ(times.size(), 12u) << "cycle " << kills << ": only " << text;
        if (restart) slowest_rejoin = std::max(slowest_rejoin, slowest);
        while (std::chrono::steady_clock::now() - begin < cycle) {
            exchange.Pump();
            for (CNode* node : nodes)
                EXPECT_EQ(
                    e2e::Field(node->Command("best_n " + std::to_string(base) + " 1000 4", 60s), 0),
                    "0");
            std::this_thread::sleep_for(200ms);
        }
        for (CNode* node : nodes) Drain(*node);
        exchange.Pump();
        victim.Kill();
        exchange.Remove(victim);
        ++kills;
    };

    // Warm-up: two cycles, so that every survivor has reconnected once and
    // its allocator has reached its working size.
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(run_cycle(i > 0));
    ASSERT_NO_FATAL_FAILURE(victim.Bring_Up());
    exchange.Add(victim);
    ASSERT_EQ(exchange.Until_Mesh(base, Offsets(nodes), 30s).size(), 12u);
    base += 1'000'000;
    for (CNode* node : nodes) Drain(*node);
    std::vector<TProcess_Usage> start;
    for (CNode* node : survivors) start.push_back(Usage_Of(node->Pid()));

    const auto soak_begin = std::chrono::steady_clock::now();
    for (bool restart = false; std::chrono::steady_clock::now() - soak_begin < soak; restart = true)
        ASSERT_NO_FATAL_FAILURE(run_cycle(restart));
    ASSERT_NO_FATAL_FAILURE(victim.Bring_Up());
    exchange.Add(victim);
    ASSERT_EQ(exchange.Until_Mesh(base, Offsets(nodes), 30s).size(), 12u);
    for (CNode* node : nodes) Drain(*node);

    const auto soak_end = std::chrono::steady_clock::now();
    const auto soaked = std::chrono::duration_cast<std::chrono::seconds>(soak_end - soak_begin);

    // Quiet now: the survivors sweep the dead sessions of the killed
    // processes once they have been inactive for a minute.
    std::vector<TProcess_Usage> end(survivors.size());
    const auto settle_deadline = std::chrono::steady_clock::now() + 100s;
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < settle_deadline) {
        settled = true;
        for (std::size_t i = 0; i < survivors.size(); ++i) {
            end[i] = Usage_Of(survivors[i]->Pid());
            // Wait for the very count of the start; the check below allows
            // the slack.
            settled = settled && end[i].mDescriptors <= start[i].mDescriptors &&
                      end[i].mRss_Kb <= start[i].mRss_Kb + Rss_Slack_Kb;
        }
        if (!settled) std::this_thread::sleep_for(1s);
    }
    std::printf(
        "soak: %d kills and restarts in %lld s; slowest rejoin %lld ms; settled %lld s after the "
        "soak\n",
        kills, static_cast<long long>(soaked.count()), static_cast<long long>(slowest_rejoin),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - soak_end)
                                   .count()));
    Expect_Usage_Within(survivors, start, end, Descriptor_Slack);
    RecordProperty("kills", std::to_string(kills));
    RecordProperty("slowest_rejoin_ms", std::to_string(slowest_rejoin));

    for (CNode* node : nodes)
        EXPECT_EQ(Death_Of(node->Pid()), "") << node->Name() << " ended on its own";

    // Every node finalises (all at once: each waits for its peers' finalize
    // units), deinitialises and exits with status 0.
    Expect_All_Finalise(nodes);
    for (CNode* node : nodes) {
        EXPECT_EQ(node->Command("deinit", 30s), "0") << node->Name();
        const int status = node->Quit(30s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << node->Name() << " exit status " << status;
    }
}

}  // namespace
}  // namespace reliability
