// Peers that try to hold, starve or exhaust a node on purpose: each test
// plays one attack with raw sockets against a real node process and checks
// the bound the node keeps against it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using TClock = std::chrono::steady_clock;

class Hostile : public CE2E_Test {
  protected:
    CNode& Node(std::string extra_ini = "", int level = 5) {
        CNode& node = Add_Node("node", Node_Options(0, {}, level, std::move(extra_ini)));
        node.Bring_Up();
        EXPECT_FALSE(node.Guid().empty());
        return node;
    }

    // Shakes hands as `guid`; true once the node answered OK.
    static bool Shake_Hands_Quietly(CNode& node, CRaw_Peer& peer, const std::string& guid,
                                    std::chrono::milliseconds timeout = Default_Timeout) {
        return peer.Write(Handshake(1, guid)) &&
               peer.Read(Reply(0, node.Guid()).size(), timeout) == Reply(0, node.Guid());
    }

    // Shakes hands as `guid`; true once the node answered OK and put the
    // session into operation.
    static bool Shake_Hands(CNode& node, CRaw_Peer& peer, const std::string& guid) {
        const size_t offset = node.Offset();
        if (!peer.Write(Handshake(1, guid))) return false;
        const TBytes expected = Reply(0, node.Guid());
        return peer.Read(expected.size()) == expected &&
               node.Saw(R"(Setting inbound session \d+ state to <operating>$)", Default_Timeout,
                        offset);
    }
};

// Drains a queue of the node; returns the "item ..." lines.
std::vector<std::string> Drain(CNode& node, const std::string& kind) {
    auto lines = node.Command_Lines("drain_" + kind, 60s);
    if (!lines.empty()) lines.pop_back();
    return lines;
}

// The node's reply to keepalive request `sequence`; requests of the node's
// own (it asks a peer that was quiet for 5 s) are passed over.
bool Keepalive_Answered(CRaw_Peer& peer, uint32_t sequence,
                        std::chrono::milliseconds timeout = Default_Timeout) {
    const TBytes reply = Keepalive(sequence, true);
    const auto deadline = TClock::now() + timeout;
    while (TClock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        const TBytes unit = peer.Read(reply.size(), std::max(left, std::chrono::milliseconds(1)));
        if (unit == reply) return true;
        if (unit.size() != reply.size() || unit[8] != Op_Keepalive || unit[13] != 0) return false;
    }
    return false;
}

size_t Count_Of(const std::vector<std::string>& items, const std::string& source) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(), [&](const auto& item) {
        return item.find(source) != std::string::npos;
    }));
}

// A peer inventing a fresh source GUID for every unit, on one connection,
// while a legitimate peer sends on another: the flood pushes out only its
// own payloads, never the other connection's, and pops serve both
// connections in turn.
TEST_F(Hostile, ASourceFloodEvictsOnlyItsOwnPayloads) {
    CNode& node = Node("", 3);
    const std::string legitimate_source = Source(0x1E6);
    CRaw_Peer legitimate;
    ASSERT_TRUE(legitimate.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, legitimate, Source(0x1E7)));
    CRaw_Peer flood;
    ASSERT_TRUE(flood.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, flood, Source(0xF10)));
    for (const uint8_t opcode : {Op_Candidate, Op_Best}) {
        TBytes mine;
        for (uint64_t generation = 1; generation <= 5; ++generation)
            mine = Concat({mine, Values_Unit(opcode, generation, {1.5}, legitimate_source)});
        ASSERT_TRUE(legitimate.Write(Concat({mine, Keepalive(1, false)})));
        ASSERT_TRUE(Keepalive_Answered(legitimate, 1));
        // Four times the queue's bound of sources.
        TBytes burst;
        for (int k = 0; k < 4096; ++k)
            burst = Concat({burst, Values_Unit(opcode, 7, {2.5}, Source(0x40000 + k))});
        ASSERT_TRUE(flood.Write(Concat({burst, Keepalive(2, false)})));
        ASSERT_TRUE(Keepalive_Answered(flood, 2, 60s));
    }
    for (const std::string kind : {"cand", "best"}) {
        SCOPED_TRACE(kind);
        // The first ten pops: the two connections take turns.
        std::vector<std::string> first;
        for (int k = 0; k < 10; ++k) first.push_back(node.Command("pop_" + kind));
        EXPECT_EQ(Count_Of(first, legitimate_source), 5u)
            << "the connection with one source did not get every other turn";
        const auto rest = Drain(node, kind);
        EXPECT_EQ(Count_Of(rest, legitimate_source), 0u);
        EXPECT_LE(rest.size(), 256u) << "one connection kept more than its share of sources";
    }
}

// Maximum-size payloads under many sources: each queue keeps what fits in
// its byte budget ("queue-budget-mb"), whatever was sent.
TEST_F(Hostile, QueuesKeepWithinTheirByteBudget) {
    CNode& node = Node("queue-budget-mb = 2\n", 3);
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, peer, Source(0xF11)));
    const std::vector<double> values(8185, 0.75);  // the largest a unit carries
    for (const uint8_t opcode : {Op_Candidate, Op_Best}) {
        for (int k = 0; k < 200; ++k) {
            ASSERT_TRUE(peer.Write(Values_Unit(opcode, static_cast<uint64_t>(k % 10), values,
                                               Source(0x50000 + k / 10))));
        }
    }
    ASSERT_TRUE(peer.Write(Keepalive(3, false)));
    ASSERT_TRUE(Keepalive_Answered(peer, 3, 60s));
    // 2 MiB hold 31 such payloads; 200 were sent to each queue.
    for (const std::string kind : {"cand", "best"}) {
        const auto items = Drain(node, kind);
        EXPECT_GE(items.size(), 20u) << kind;
        EXPECT_LE(items.size(), 32u) << kind << ": more than the budget holds";
    }
}

// Connections that never shake hands, opened without pause from several
// addresses, while a legitimate peer tries to get in: the node keeps at
// most 64 of them (a new one pushes out the oldest), so it neither runs out
// of descriptors nor turns the peer away.
TEST_F(Hostile, ConnectionsWithoutAHandshakeCannotCrowdOutAPeer) {
    CNode& node = Node("", 3);
    // Fewer descriptors than the stranger holds connections: without a cap
    // the node would run out and stop accepting.
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, 512));
    constexpr size_t Held = 1000;
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread stranger([&] {
        std::deque<std::unique_ptr<CRaw_Peer>> held;
        const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (long k = 0; !stop && k < 200000; ++k) {
            auto peer = std::make_unique<CRaw_Peer>();
            if (!peer->Connect(node.Port(), from[k % 4])) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            held.push_back(std::move(peer));
            ++opened;
            if (held.size() > Held) held.pop_front();
        }
    });
    // Until the stranger holds its thousand.
    const auto filling = TClock::now() + 30s;
    while (opened < static_cast<long>(Held) && TClock::now() < filling)
        std::this_thread::sleep_for(10ms);
    const TProcess_Usage before = Usage_Of(node.Pid());
    const auto measured_from = TClock::now();
    int got_in = 0;
    std::string times;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto start = TClock::now();
        CRaw_Peer peer;
        // Generous against the 2 s a peer should need at most; a node that
        // ran out of descriptors lets it in only when its handshake deadline
        // (10 s) frees some.
        const bool in = peer.Connect(node.Port()) &&
                        Shake_Hands_Quietly(node, peer, Source(0x90 + attempt), 5s);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
        // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string&&`
        // for an overlapping copy (-Wrestrict) and a Release build fails.
        times += ' ';
        times += std::to_string(ms.count());
        times += in ? "ms" : "ms(failed)";
        if (in) ++got_in;
    }
    const TProcess_Usage after = Usage_Of(node.Pid());
    const double seconds = std::chrono::duration<double>(TClock::now() - measured_from).count();
    stop = true;
    stranger.join();
    std::printf(
        "legitimate peer: %d of 5 in, handshakes%s; stranger opened %ld; node CPU %.0f %%, %ld "
        "descriptors\n",
        got_in, times.c_str(), opened.load(),
        100.0 * static_cast<double>(after.mCpu_Ticks - before.mCpu_Ticks) /
            static_cast<double>(sysconf(_SC_CLK_TCK)) / std::max(seconds, 0.001),
        after.mDescriptors);
    EXPECT_GE(got_in, 4) << "handshakes:" << times;
    EXPECT_LT(after.mDescriptors, 200) << "the node holds the stranger's connections";
    EXPECT_EQ(Death_Of(node.Pid()), "");
}

// After the handshake a peer may announce a unit of any size up to the
// largest; what the node sets aside for it grows with the bytes that came,
// not with the announced length.
TEST_F(Hostile, AnnouncedLengthsReserveNoMemory) {
    if (Sanitized) GTEST_SKIP() << "resident memory of a sanitized process measures the sanitizer";
    CNode& node = Node("", 2);
    constexpr int Peers = 300;
    std::vector<std::unique_ptr<CRaw_Peer>> peers;
    for (int k = 0; k < Peers; ++k) {
        auto& peer = *peers.emplace_back(std::make_unique<CRaw_Peer>());
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(Shake_Hands_Quietly(node, peer, Source(0x3000 + k)));
    }
    const long before = Usage_Of(node.Pid()).mRss_Kb;
    for (auto& peer : peers) {
        // A header announcing the largest unit, and its first byte.
        TBytes start = Header(65535 - 9, Op_Candidate);
        start.push_back(0);
        ASSERT_TRUE(peer->Write(start));
    }
    // Nothing tells when the node has read them; watch its memory for a
    // while (300 full buffers would be 19,200 kB).
    long after = before;
    const auto deadline = TClock::now() + 3s;
    while (TClock::now() < deadline && after - before < 6000) {
        std::this_thread::sleep_for(100ms);
        after = Usage_Of(node.Pid()).mRss_Kb;
    }
    std::printf("VmRSS %ld -> %ld kB for %d announced units\n", before, after, Peers);
    EXPECT_LT(after - before, 6000) << "VmRSS " << before << " -> " << after << " kB";
}

// A peer repeating a fault on connection after connection, from several
// addresses: the node writes at most 15 lines of a kind a second (30 in any
// second of the log's time stamps, which may span two of its windows) and
// counts the rest in a "Suppressed" line, at every level.
TEST_F(Hostile, RepeatedFaultsAreRateLimitedInTheLog) {
    CNode& node = Node("", 4);
    const size_t offset = node.Offset();
    constexpr int Connections = 300;
    // A handshake, so that its length passes, with a wrong magic.
    TBytes bad_magic = Handshake(1, Source(0x61));
    bad_magic[3] = 0x45;
    const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int k = 0; k < Connections; ++k) {
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port(), from[k % 3]));
        ASSERT_TRUE(peer.Write(bad_magic));
    }
    const std::string kind = "Received a PDU with unknown header magic, terminating";
    // Everything counted: the lines written and the ones suppressed.
    auto accounted = [&] {
        size_t total = node.Count("ERROR : " + kind + "$", offset);
        for (const auto& m : node.Matches(
                 R"(ERROR : Suppressed (\d+) more lines like: )" + Quote(kind) + "$", offset))
            total += std::stoul(m[1]);
        return total;
    };
    const auto deadline = TClock::now() + 60s;
    while (accounted() < Connections && TClock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(accounted(), static_cast<size_t>(Connections));
    std::map<std::string, size_t> per_second;
    for (const auto& m : node.Matches(R"(^\[([^\]]*)\] ERROR : )" + Quote(kind) + "$", offset))
        ++per_second[m[1]];
    for (const auto& [second, lines] : per_second) EXPECT_LE(lines, 30u) << second;
    const size_t accepted = node.Count("INFO : Accepted new connection from", offset);
    EXPECT_LT(accepted, static_cast<size_t>(Connections) / 2) << "accept lines were not limited";
    EXPECT_TRUE(node.Saw(R"(INFO : Suppressed \d+ more lines like: Accepted new connection from$)",
                         10s, offset));
}

// A peer that stays connected without finalising (as one still optimising
// would) holds quorvel_finalize forever; the bounded form gives up on it,
// and still returns as soon as the peer does finalise.
TEST_F(Hostile, BoundedFinalizeGivesUpOnAPeerThatNeverFinalizes) {
    CNode& node = Node();
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands(node, peer, Source(0x51)));

    EXPECT_EQ(node.Command("finalize_for 300"), "6");
    ASSERT_TRUE(peer.Write(Keepalive(1, false)));
    EXPECT_EQ(node.Command("finalize_for 0"), "6");

    ASSERT_TRUE(peer.Write(Finalize()));
    // Generous: the peer's finalize unit has to be read first.
    EXPECT_EQ(node.Command("finalize_for 60000", 90s), "0");
    EXPECT_EQ(node.Command("finalize"), "0");
}

// The header forbids overlapping quorvel_init and quorvel_deinit, but a
// program that overlaps them must get result codes, not a crash: an init
// that logs through the logger a deinit is freeing, or a deinit that
// tears down what an init is building.
TEST_F(Hostile, OverlappingInitAndDeinitNeverCrash) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Spawn();
    const std::string answer = node.Command("init_race 1000 4", 60s);
    EXPECT_EQ(Field(answer, 0), "0")
        << "inits and deinits that succeeded do not pair up: " << answer;
    EXPECT_EQ(Death_Of(node.Pid()), "");
    // Still usable afterwards.
    EXPECT_EQ(node.Command("init 4"), "0");
    EXPECT_EQ(node.Command("start"), "0");
}

}  // namespace
}  // namespace e2e
