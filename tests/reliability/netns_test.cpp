// Faults across hosts: four nodes, each alone on a host of its own (network
// namespaces joined by a bridge), exchanging candidates while one of them is
// killed and restarted, loses its link for longer than the keepalive period,
// or stops reading, or while one host's link is slow. Each test reports how
// long the network took to heal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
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
        Shape_Network();
        if (IsSkipped() || HasFatalFailure()) return;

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
        mStarted = std::chrono::steady_clock::now();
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

    // Changes to the network before any node runs on it.
    virtual void Shape_Network() {}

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

    // Host i's operating peers (outbound, inbound); (-1, -1) without answer.
    std::pair<int, int> Peers(std::size_t i) {
        const std::string answer = Host(i).Command("peers", 10s);
        if (e2e::Field(answer, 0) != "0") return {-1, -1};
        return {std::stoi(e2e::Field(answer, 1)), std::stoi(e2e::Field(answer, 2))};
    }

    // Polls the peer counts of `hosts` (pumping the exchange between polls)
    // until each host's counts satisfy `wanted`; returns, per host, the
    // milliseconds from `since` until that was first seen, or -1 when it
    // was not within `timeout`.
    using TWanted = std::function<bool(std::size_t host, int outbound, int inbound)>;
    std::map<std::size_t, std::int64_t> Until_Peers(const std::vector<std::size_t>& hosts,
                                                    const TWanted& wanted,
                                                    std::chrono::steady_clock::time_point since,
                                                    std::chrono::milliseconds timeout) {
        std::map<std::size_t, std::int64_t> seen;
        for (std::size_t i : hosts) seen[i] = -1;
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t left = hosts.size();
        while (left > 0 && std::chrono::steady_clock::now() < end) {
            mExchange.Pump();
            for (std::size_t i : hosts) {
                if (seen[i] >= 0) continue;
                const auto [outbound, inbound] = Peers(i);
                if (!wanted(i, outbound, inbound)) continue;
                seen[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count();
                --left;
            }
            std::this_thread::sleep_for(200ms);
        }
        return seen;
    }

    void Expect_Within(const std::map<std::size_t, std::int64_t>& times,
                       std::chrono::milliseconds bound, const std::string& failure) {
        for (const auto& [i, ms] : times) {
            EXPECT_GE(ms, 0) << Name(i) << " " << failure;
            EXPECT_LE(ms, bound.count()) << Name(i);
        }
    }

    void Print_Times(const std::string& what, const std::map<std::size_t, std::int64_t>& times) {
        std::string text;
        for (const auto& [i, ms] : times)
            text += (text.empty() ? "" : ", ") + Name(i) + " " +
                    (ms < 0 ? std::string("never") : std::to_string(ms) + " ms");
        std::printf("%s: %s\n", what.c_str(), text.c_str());
    }

    // Every node but `except` streams; each returns its longest broadcast
    // call in microseconds once done.
    struct TStream {
        std::uint64_t mGeneration;
        std::uint64_t mCount;
        std::vector<std::size_t> mSenders;
        std::map<std::size_t, std::size_t> mOffsets;  // every host's log offset at the start
    };
    TStream Start_Streams(const std::vector<std::size_t>& senders, std::uint64_t generation,
                          int rate, std::uint64_t count, int values) {
        TStream stream{generation, count, senders, {}};
        for (std::size_t i = 0; i < Hosts; ++i) stream.mOffsets[i] = Host(i).Offset();
        for (std::size_t i : senders) {
            EXPECT_EQ(Host(i).Command("stream " + std::to_string(generation) + " " +
                                      std::to_string(rate) + " " + std::to_string(count) + " " +
                                      std::to_string(values)),
                      "0")
                << Name(i);
        }
        return stream;
    }
    // The longest broadcast call of each sender, in ms.
    std::map<std::size_t, double> Finish_Streams(const TStream& stream,
                                                 std::chrono::milliseconds timeout) {
        std::map<std::size_t, double> longest;
        for (std::size_t i : stream.mSenders) {
            const auto lines = Host(i).Answer("streamed", stream.mOffsets.at(i), timeout);
            if (lines.empty()) continue;
            const std::string answer = lines.back().substr(std::string("@@ streamed ").size());
            EXPECT_EQ(e2e::Field(answer, 0), "0") << Name(i);
            longest[i] = std::stod(e2e::Field(answer, 2)) / 1000.0;
        }
        return longest;
    }
    // Share of the stream's candidates from `from` that `to` received.
    double Delivered(const TStream& stream, std::size_t from, std::size_t to) {
        std::set<std::uint64_t> generations;
        for (const auto& m : Host(to).Matches(
                 "Received a valid candidate of length \\d+ generation (\\d+) from source GUID " +
                     e2e::Quote(Host(from).Guid()) + "$",
                 stream.mOffsets.at(to))) {
            const std::uint64_t g = std::stoull(m[1]);
            if (g >= stream.mGeneration && g < stream.mGeneration + stream.mCount)
                generations.insert(g);
        }
        return static_cast<double>(generations.size()) / static_cast<double>(stream.mCount);
    }
    // Prints every pair's delivered share; returns the lowest among pairs of
    // `healthy` hosts.
    double Report_Delivery(const TStream& stream, const std::vector<std::size_t>& healthy) {
        double lowest = 1.0;
        std::string text;
        for (std::size_t from : stream.mSenders)
            for (std::size_t to = 0; to < Hosts; ++to) {
                if (from == to) continue;
                const double share = Delivered(stream, from, to);
                char item[64];
                std::snprintf(item, sizeof item, "%s->%s %.1f %%", Name(from).c_str(),
                              Name(to).c_str(), 100.0 * share);
                text += (text.empty() ? "" : ", ") + std::string(item);
                const bool both_healthy = std::count(healthy.begin(), healthy.end(), from) != 0 &&
                                          std::count(healthy.begin(), healthy.end(), to) != 0;
                if (both_healthy) lowest = std::min(lowest, share);
            }
        std::printf("delivered: %s\n", text.c_str());
        return lowest;
    }
    void Report_Longest(const std::map<std::size_t, double>& longest, double* top) {
        std::string text;
        *top = 0;
        for (const auto& [i, ms] : longest) {
            char item[64];
            std::snprintf(item, sizeof item, "%s %.1f ms", Name(i).c_str(), ms);
            text += (text.empty() ? "" : ", ") + std::string(item);
            *top = std::max(*top, ms);
        }
        std::printf("longest broadcast call: %s\n", text.c_str());
    }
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

    // When the first node was started.
    std::chrono::steady_clock::time_point mStarted;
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
    // connections can hold: its broadcasts must not wait for them, its
    // sessions are found dead by their silence on both sides, and new
    // connections replace them once the link is back.
    CNode& cut = Host(3);
    const std::size_t cut_offset = cut.Offset();
    constexpr int Large_Broadcasts = 40;
    const auto at_down = Offsets(mHosts);
    ASSERT_TRUE(mNetwork->Set_Link(3, false));
    const auto down = std::chrono::steady_clock::now();
    for (int i = 0; i < Large_Broadcasts; ++i)
        cut.Send("cand_n " + std::to_string(500'000 + i) + " " + std::to_string(Large_Values) +
                 " 1");
    mExchange.Remove(cut);
    Expect_Mesh("the others while " + cut.Name() + " is cut off", 2'000'000);
    // Longer than the 12 s peer timeout, so that every session with d is
    // found dead before the link comes back.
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
    // Nothing stalled: every session with d, on both sides, was found dead
    // by its silence and made again once the link was back.
    for (std::size_t i = 0; i < Hosts; ++i) {
        EXPECT_GE(Host(i).Count(R"(INFO : Connection lost in session \d+ ; timeout)",
                                at_down.at(&Host(i))),
                  i == 3 ? 3u : 1u)
            << Name(i) << " did not notice the dead link";
    }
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

    // Large broadcasts until the stopped peer's outgoing buffer is full and
    // drops its oldest units: the broadcasts themselves never wait for it.
    // (Or its sessions end first, silent for the peer timeout.)
    const std::string stall = "(WARN : Dropped \\d+ of the oldest payloads for " +
                              e2e::Quote(mNetwork->Address(2)) +
                              " |INFO : Connection lost in session \\d+ ; timeout)";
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
        << "the stopped peer's buffer never filled; " << stopped.Name() << " "
        << (Death_Of(stopped.Pid()).empty() ? "is stopped" : Death_Of(stopped.Pid()));
    std::printf("%d large broadcasts until the stopped peer's buffer dropped; longest %lld ms\n",
                broadcasts, static_cast<long long>(longest.count()));
    // Queueing costs microseconds; waiting for the stopped peer cost 5 s.
    // The command's round trip through the driver is part of the figure.
    EXPECT_LT(longest, 2s) << "a broadcast waited for the stopped peer";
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

// The bounds below are generous (a loaded machine must pass); the figures
// they print are what matters: a dead peer is meant to be noticed within
// 15 s on both sides, a healed one taken back within 5 s.
constexpr auto Detection_Bound = 30s;
constexpr auto Heal_Bound = 20s;
constexpr double Broadcast_Bound_Ms = 1000;
constexpr double Healthy_Share = 0.95;

TEST_F(Across_Hosts, PartitionIsNoticedOnBothSidesAndHealedAtOnce) {
    const std::string why = Nftables_Unavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    Expect_Mesh("before the fault", 1'000'000);

    // Host b is cut off without a reset or an error on either side: only
    // silence and unacknowledged data can tell.
    constexpr std::size_t Cut = 1;
    const std::vector<std::size_t> all{0, 1, 2, 3};
    mExchange.Remove(Host(Cut));
    ASSERT_TRUE(mNetwork->Set_Fault(Cut, CHost_Network::NFault::Partition));
    const auto down = std::chrono::steady_clock::now();
    const auto noticed = Until_Peers(
        all,
        [](std::size_t i, int outbound, int inbound) {
            return i == Cut ? outbound == 0 && inbound == 0 : outbound == 2 && inbound == 2;
        },
        down, 75s);
    Print_Times("partition noticed (peer counts down) after", noticed);
    Expect_Within(noticed, Detection_Bound, "never noticed the partition");

    // Twenty seconds in all, as a switch that is replaced.
    mExchange.Pump_For(20s - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - down));
    ASSERT_TRUE(mNetwork->Set_Fault(Cut, CHost_Network::NFault::None));
    const auto up = std::chrono::steady_clock::now();
    mExchange.Add(Host(Cut));
    // Payloads first: the pairs' flow is what the optimiser sees.
    Expect_Mesh("after the heal", 3'000'000, 60s);
    const auto flowing = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - up);
    std::printf("after the heal, payloads on every pair within %lld ms\n",
                static_cast<long long>(flowing.count()));
    EXPECT_LE(flowing, Heal_Bound);
    const auto meshed = Until_Peers(
        all, [](std::size_t, int outbound, int inbound) { return outbound == 3 && inbound == 3; },
        up, 60s);
    Print_Times("after the heal, full mesh (peer counts back) after", meshed);
    Expect_Within(meshed, Heal_Bound, "never got all its peers back");
    RecordProperty("heal_to_payloads_ms", std::to_string(flowing.count()));
}

TEST_F(Across_Hosts, FrozenPeerIsNoticedAndNeverHoldsABroadcast) {
    Expect_Mesh("before the fault", 1'000'000);

    // A stopped process: its kernel still acknowledges what arrives, so
    // only the peer's silence tells.
    constexpr std::size_t Frozen = 2;
    const std::vector<std::size_t> others{0, 1, 3};
    mExchange.Remove(Host(Frozen));
    const TStream stream = Start_Streams(others, 5'000'000, 50, 1000, 64);
    ASSERT_EQ(kill(Host(Frozen).Pid(), SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    const auto noticed = Until_Peers(
        others,
        [](std::size_t, int outbound, int inbound) { return outbound == 2 && inbound == 2; },
        frozen, 75s);
    Print_Times("frozen peer noticed (peer counts down) after", noticed);
    Expect_Within(noticed, Detection_Bound, "never noticed the frozen peer");
    const auto longest = Finish_Streams(stream, 90s);
    double top = 0;
    Report_Longest(longest, &top);
    EXPECT_LE(top, Broadcast_Bound_Ms);
    const double lowest = Report_Delivery(stream, others);
    EXPECT_GE(lowest, Healthy_Share) << "healthy pairs lost payloads to the frozen peer";

    ASSERT_EQ(kill(Host(Frozen).Pid(), SIGCONT), 0);
    const auto resumed = std::chrono::steady_clock::now();
    mExchange.Add(Host(Frozen));
    const auto meshed = Until_Peers(
        {0, 1, 2, 3},
        [](std::size_t, int outbound, int inbound) { return outbound == 3 && inbound == 3; },
        resumed, 60s);
    Print_Times("after it resumed, full mesh after", meshed);
    Expect_Within(meshed, Heal_Bound, "never got all its peers back");
    Expect_Mesh("after it resumed", 6'000'000, 60s);
}

TEST_F(Across_Hosts, LossyPeerNeitherHoldsBroadcastsNorStarvesHealthyPeers) {
    const std::string why = Nftables_Unavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    Expect_Mesh("before the fault", 1'000'000);

    constexpr std::size_t Lossy = 3;
    ASSERT_TRUE(mNetwork->Set_Fault(Lossy, CHost_Network::NFault::Loss, 30));
    // Fifty candidates of 64 values a second from every node for 15 s.
    const TStream stream = Start_Streams({0, 1, 2, 3}, 7'000'000, 50, 750, 64);
    const auto longest = Finish_Streams(stream, 90s);
    ASSERT_TRUE(mNetwork->Set_Fault(Lossy, CHost_Network::NFault::None));
    double top = 0;
    Report_Longest(longest, &top);
    EXPECT_LE(top, Broadcast_Bound_Ms);
    // What is still in flight to the healthy peers arrives at once.
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (Report_Delivery(stream, {0, 1, 2}) < Healthy_Share &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(500ms);
    const double lowest = Report_Delivery(stream, {0, 1, 2});
    EXPECT_GE(lowest, Healthy_Share) << "healthy pairs were starved by the lossy peer";
    Expect_Mesh("after the loss ended", 8'000'000, 60s);
}

// Host d's link crosses a wire that holds every packet back by 30 to 70 ms
// each way, so that its round trips take 60 to 140 ms, reordered.
class Delayed_Host : public Across_Hosts {
  protected:
    static constexpr std::size_t Delayed = 3;
    void Shape_Network() override {
        const std::string why = Vde_Unavailable();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
        ASSERT_TRUE(mNetwork->Delay_Link(Delayed, "50+20")) << mNetwork->Error();
    }

    // One round trip from host `from` to host `to`: a connection to a port
    // where nothing listens, refused by the peer's kernel; -1 without a
    // refusal within 5 s.
    std::chrono::microseconds Round_Trip(std::size_t from, std::size_t to) {
        CIn_Namespace inside(mNetwork->Host_Namespace(from));
        if (!inside.Ok()) return std::chrono::microseconds(-1);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::chrono::microseconds(-1);
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(Node_Port + 1);
        inet_pton(AF_INET, mNetwork->Address(to).c_str(), &address.sin_addr);
        const auto begin = std::chrono::steady_clock::now();
        const bool refused =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED;
        const auto end = std::chrono::steady_clock::now();
        close(fd);
        if (!refused) return std::chrono::microseconds(-1);
        return std::chrono::duration_cast<std::chrono::microseconds>(end - begin);
    }
};

TEST_F(Delayed_Host, DelayIsNeitherDeathNorAReasonToWait) {
    const std::vector<std::size_t> all{0, 1, 2, 3};
    // The wire is in the way: at least 30 ms each way (a load only adds).
    const auto plain = Round_Trip(0, 1);
    const auto delayed = Round_Trip(0, Delayed);
    std::printf("round trip a->b %.1f ms, a->d %.1f ms\n",
                static_cast<double>(plain.count()) / 1000.0,
                static_cast<double>(delayed.count()) / 1000.0);
    EXPECT_GE(delayed, 60ms) << "the link to d is not delayed";
    const auto meshed = Until_Peers(
        all, [](std::size_t, int outbound, int inbound) { return outbound == 3 && inbound == 3; },
        mStarted, 60s);
    Print_Times("over the delayed link, full mesh (peer counts) after the first start", meshed);
    Expect_Within(meshed, Heal_Bound, "never got all its peers");
    Expect_Mesh("over the delayed link", 1'000'000);

    // Fifty candidates of 64 values a second from every node for 15 s:
    // longer than the peer timeout, so that late answers taken for silence
    // would end the delayed sessions meanwhile.
    const auto before = Offsets(mHosts);
    constexpr std::uint64_t Base = 9'000'000;
    const TStream stream = Start_Streams(all, Base, 50, 750, 64);
    const auto longest = Finish_Streams(stream, 90s);
    double top = 0;
    Report_Longest(longest, &top);
    EXPECT_EQ(longest.size(), all.size()) << "a stream did not finish";
    EXPECT_LE(top, Broadcast_Bound_Ms);

    // Delay loses nothing: the last units are at most a round trip away.
    const auto lowest = [&] {
        double share = 1.0;
        for (std::size_t from : all)
            for (std::size_t to : all)
                if (from != to) share = std::min(share, Delivered(stream, from, to));
        return share;
    };
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (lowest() < 1.0 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Report_Delivery(stream, all), 1.0) << "a pair lost whole units to the delay";

    // And what arrived is what was sent: the queues hold the newest units
    // of each source whole.
    std::vector<double> values(64);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.25;
    const std::string fnv = e2e::Fnv_Text(values);
    for (std::size_t i : all) {
        std::size_t checked = 0;
        for (const std::string& line : Host(i).Command_Lines("drain_cand", 30s)) {
            if (line.rfind("@@ item cand ", 0) != 0) continue;
            const std::uint64_t generation = std::stoull(e2e::Field(line, 4));
            if (generation < Base || generation >= Base + stream.mCount) continue;
            EXPECT_EQ(e2e::Field(line, 3), "64") << Name(i) << ": " << line;
            EXPECT_EQ(e2e::Field(line, 6), fnv) << Name(i) << ": " << line;
            ++checked;
        }
        EXPECT_GT(checked, 0u) << Name(i) << " held none of the streamed candidates";
    }

    // The delayed peer was never taken for dead: no session ended or was
    // made again, nothing was dropped for being slow, every peer is there.
    for (std::size_t i : all) {
        EXPECT_EQ(Host(i).Count("Connection lost in session"), 0u) << Name(i);
        EXPECT_EQ(Host(i).Count("Handshake complete with", before.at(&Host(i))), 0u) << Name(i);
        EXPECT_EQ(Host(i).Count("WARN : Dropped \\d+ of the oldest payloads"), 0u) << Name(i);
        EXPECT_EQ(Peers(i), std::make_pair(3, 3)) << Name(i);
    }
}

}  // namespace
}  // namespace reliability
