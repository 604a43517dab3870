// Faults across hosts: four nodes, each alone on a host of its own (network
// namespaces joined by a bridge), exchanging candidates while one of them is
// killed and restarted, loses its link for longer than the keepalive period,
// or stops reading. Each test reports how long the network took to heal.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "reliability.h"

namespace reliability {
namespace {

constexpr std::size_t Hosts = 4;
constexpr std::uint16_t Node_Port = 12001;
// Large enough that a few of them fill a connection's buffers.
constexpr int Large_Values = 8000;

class Across_Hosts : public e2e::CE2E_Test {
  protected:
    void SetUp() override {
        const std::string why = Namespaces_Unavailable();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
        mNetwork = std::make_unique<CHost_Network>(Hosts);
        if (!mNetwork->Error().empty())
            GTEST_SKIP() << "skipped: cannot build network namespaces here (" << mNetwork->Error()
                         << ")";

        // One node list for all: every host at the same port; each node
        // leaves its own address out.
        const std::string node_file = mFiles.Path() + "/nodes.txt";
        {
            std::ofstream nodes(node_file);
            for (std::size_t i = 0; i < Hosts; ++i)
                nodes << mNetwork->Address(i) << ":" << Node_Port << "\n";
        }
        for (std::size_t i = 0; i < Hosts; ++i) {
            e2e::TNode_Options options;
            options.port = Node_Port;
            options.level = 4;
            // Later keys replace the harness's loopback defaults.
            options.extra_ini = "[general]\nnode-file=" + node_file +
                                "\n[network]\nbind-address=" + mNetwork->Address(i) + "\n";
            mHosts.push_back(&Add_Node(std::string(1, static_cast<char>('a' + i)), options));
        }
        for (std::size_t i = 0; i < Hosts; ++i) ASSERT_NO_FATAL_FAILURE(Bring_Up(i));
        for (std::size_t from = 0; from < Hosts; ++from)
            for (std::size_t to = 0; to < Hosts; ++to) {
                if (from != to) {
                    ASSERT_TRUE(Linked(from, to, 0)) << Name(from) << " -> " << Name(to);
                }
            }
        for (CNode* node : mHosts) mExchange.Add(*node);
    }

    void TearDown() override {
        for (CNode* node : mHosts) {
            if (!node->Running()) continue;
            const std::string death = Death_Of(node->Pid());
            EXPECT_TRUE(death.empty()) << node->Name() << " ended on its own: " << death;
            kill(node->Pid(), SIGCONT);  // a stopped node cannot quit
        }
        e2e::CE2E_Test::TearDown();
        mNetwork.reset();
    }

    // Starts host i's node process inside its namespace.
    void Bring_Up(std::size_t i) {
        CIn_Namespace inside(mNetwork->Host_Namespace(i));
        ASSERT_TRUE(inside.Ok()) << "cannot enter " << mNetwork->Host_Namespace(i);
        mHosts[i]->Bring_Up();
    }

    bool Linked(std::size_t from, std::size_t to, std::size_t offset) {
        return mHosts[from]->Saw("Handshake complete with " + e2e::Quote(mNetwork->Address(to)) +
                                     " " + std::to_string(Node_Port) + "$",
                                 30s, offset);
    }

    std::string Name(std::size_t i) const { return mHosts[i]->Name(); }
    CNode& Host(std::size_t i) { return *mHosts[i]; }

    // Every pair delivers a generation >= base, or the test fails; returns
    // the slowest pair's time.
    std::int64_t Expect_Mesh(const std::string& what, std::uint64_t base,
                             std::chrono::milliseconds timeout = 60s) {
        const auto times = mExchange.Until_Mesh(base, Offsets(mExchange.Members()), timeout);
        std::int64_t slowest = 0;
        const std::string text = Describe(times, &slowest);
        const std::size_t n = mExchange.Members().size();
        EXPECT_EQ(times.size(), n * (n - 1)) << what << ": only " << text;
        std::printf("%s: every pair delivered within %lld ms (%s)\n", what.c_str(),
                    static_cast<long long>(slowest), text.c_str());
        return slowest;
    }

    e2e::CTemp_Dir mFiles{"netns"};
    std::unique_ptr<CHost_Network> mNetwork;
    std::vector<CNode*> mHosts;
    CExchange mExchange;
};

TEST_F(Across_Hosts, KilledNodeIsTakenBackWithItsNewGuid) {
    Expect_Mesh("before the fault", 1'000'000);

    CNode& victim = Host(2);
    const std::string old_guid = victim.Guid();
    mExchange.Pump();  // the kill lands in the middle of an exchange
    victim.Kill();
    mExchange.Remove(victim);
    Expect_Mesh("survivors while " + victim.Name() + " is dead", 2'000'000);

    const auto restarted = std::chrono::steady_clock::now();
    const auto at_restart = Offsets(mHosts);
    ASSERT_NO_FATAL_FAILURE(Bring_Up(2));
    ASSERT_NE(victim.Guid(), old_guid);
    mExchange.Add(victim);
    const auto slowest = Expect_Mesh("after the restart", 3'000'000);
    const auto since_restart = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - restarted);
    RecordProperty("recovery_ms", std::to_string(slowest));
    std::printf("restart: full exchange with the new GUID %lld ms after the restart began\n",
                static_cast<long long>(since_restart.count()));
    // The survivors' own sessions to c were rebuilt with the new process.
    for (std::size_t i = 0; i < Hosts; ++i) {
        if (i == 2) continue;
        EXPECT_TRUE(Linked(i, 2, at_restart.at(&Host(i))))
            << Name(i) << " never shook hands with the new process";
    }
}

TEST_F(Across_Hosts, LinkDownLongerThanKeepaliveHeals) {
    Expect_Mesh("before the fault", 1'000'000);

    // While host d is cut off its node tries to send more than the
    // connections can hold, so its writes stall and fail, and its sessions
    // are replaced by new connections once the link is back.
    CNode& cut = Host(3);
    const std::size_t cut_offset = cut.Offset();
    constexpr int Large_Broadcasts = 40;
    ASSERT_TRUE(mNetwork->Set_Link(3, false));
    const auto down = std::chrono::steady_clock::now();
    for (int i = 0; i < Large_Broadcasts; ++i)
        cut.Send("cand_n " + std::to_string(500'000 + i) + " " + std::to_string(Large_Values) +
                 " 1");
    mExchange.Remove(cut);
    Expect_Mesh("the others while " + cut.Name() + " is cut off", 2'000'000);
    // Longer than the 5 s keepalive period, and long enough for a stalled
    // write to fail: a write that made some progress before the link went
    // down has up to twice the 5 s stall timeout.
    const auto outage = 15s;
    mExchange.Pump_For(outage - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - down));
    ASSERT_TRUE(mNetwork->Set_Link(3, true));
    const auto up = std::chrono::steady_clock::now();
    std::printf("link of %s down for %lld ms\n", cut.Name().c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(up - down).count()));

    mExchange.Add(cut);
    const auto slowest = Expect_Mesh("after the link came back", 3'000'000, 90s);
    RecordProperty("recovery_ms", std::to_string(slowest));

    // The caller was never held for good: every broadcast has been answered.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (cut.Count("^@@ cand_n ", cut_offset) < static_cast<std::size_t>(Large_Broadcasts) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cut.Count("^@@ cand_n ", cut_offset), static_cast<std::size_t>(Large_Broadcasts));
    const auto stalled =
        cut.Matches(R"(Unable to send payload to target node (10\.77\.0\.\d+) )", cut_offset);
    ASSERT_FALSE(stalled.empty()) << "no write of " << cut.Name()
                                  << " stalled; the scenario did not happen";

    // The peers whose connection from d died do not keep its dead inbound
    // session: it goes with the quiet sweep after a minute of silence, or
    // sooner, at the end of a pass, once the old connection is reset (the
    // peer's keepalive request reaches a socket that d closed when it
    // reconnected).
    for (std::size_t i = 0; i < 3; ++i) {
        bool dropped = false;
        for (const auto& m : stalled) dropped = dropped || m[1] == mNetwork->Address(i);
        if (!dropped) continue;
        EXPECT_TRUE(Host(i).Saw(
            R"((INFO : Terminating session \d+ due to inactivity|DEBUG : Closing ended session id \d+)$)",
            120s))
            << Name(i) << " kept the dead session of " << cut.Name();
    }
    std::printf("dead inbound sessions swept %lld s after the link came back\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - up)
                                           .count()));
    // And the network still works afterwards.
    Expect_Mesh("after the sweep", 4'000'000);
}

TEST_F(Across_Hosts, PeerThatStopsReadingDoesNotHoldTheBroadcaster) {
    Expect_Mesh("before the fault", 1'000'000);

    CNode& sender = Host(0);
    CNode& stopped = Host(2);
    const std::size_t sender_offset = sender.Offset();
    const auto fault = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(stopped.Pid(), SIGSTOP), 0);
    mExchange.Remove(stopped);

    // Large broadcasts until the write to the stopped peer stalls and fails.
    const std::string stall =
        "Unable to send payload to target node " + e2e::Quote(mNetwork->Address(2)) + " ";
    std::chrono::milliseconds longest{0};
    int broadcasts = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!sender.Saw(stall, 0ms, sender_offset) && std::chrono::steady_clock::now() < deadline) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(e2e::Field(sender.Command("cand_n " + std::to_string(600'000 + broadcasts) + " " +
                                                std::to_string(Large_Values) + " 1",
                                            60s),
                             0),
                  "0");
        ++broadcasts;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - begin));
    }
    ASSERT_TRUE(sender.Saw(stall, 0ms, sender_offset))
        << "the write to the stopped peer never failed; " << stopped.Name() << " "
        << (Death_Of(stopped.Pid()).empty() ? "is stopped" : Death_Of(stopped.Pid()));
    std::printf("%d large broadcasts until the stalled write failed; longest broadcast %lld ms\n",
                broadcasts, static_cast<long long>(longest.count()));
    RecordProperty("longest_broadcast_ms", std::to_string(longest.count()));

    Expect_Mesh("the others while " + stopped.Name() + " does not read", 2'000'000);

    ASSERT_EQ(kill(stopped.Pid(), SIGCONT), 0);
    mExchange.Add(stopped);
    const auto slowest = Expect_Mesh("after the peer reads again", 3'000'000, 30s);
    RecordProperty("recovery_ms", std::to_string(slowest));

    // The stalled write costs a few seconds once; a session that stayed in
    // use after it would stall every later broadcast.
    const auto whole =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - fault);
    std::printf("from the fault to a healed mesh: %lld s\n", static_cast<long long>(whole.count()));
    EXPECT_LT(whole, 40s) << "the stopped peer held the network far longer than one stalled write";
}

}  // namespace
}  // namespace reliability
