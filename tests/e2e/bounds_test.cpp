// What a peer can make a node hold: sessions that ended, sources of
// payloads, silent connections, descriptors and memory. Each test drives a
// node process with raw peers (or a second node) and checks that the node's
// resources stay bounded and that it keeps serving.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The undefined-behaviour checks built with it open a pipe to probe memory,
// and take a failure for a fault when no descriptor is left.
constexpr bool Needs_Descriptors = true;
#else
constexpr bool Needs_Descriptors = false;
#endif

// Polls `done` until it holds or the time runs out.
template <typename TCondition>
bool Eventually(TCondition done, std::chrono::milliseconds timeout = Default_Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

class Bounds : public CE2E_Test {
  protected:
    CNode& Up(const std::string& name, TNode_Options options = Node_Options(0, {}, 3)) {
        CNode& node = Add_Node(name, std::move(options));
        node.Bring_Up();
        return node;
    }

    // Shakes hands with `node` as `guid`; true when the node's reply is the
    // expected OK with its own GUID.
    static bool Shake_Hands(CRaw_Peer& peer, CNode& node, const std::string& guid,
                            std::chrono::milliseconds timeout = 10s) {
        if (!peer.Write(Handshake(1, guid))) return false;
        const TBytes expected = Reply(0, node.Guid());
        return peer.Read(expected.size(), timeout) == expected;
    }

    // A fresh peer connects, shakes hands and gets a candidate delivered.
    void Expect_Serving(CNode& node, int tag) {
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(Shake_Hands(peer, node, Source(0xA000 + tag)))
            << "the node no longer answers handshakes";
        Drain(node, "cand");
        ASSERT_TRUE(peer.Write(Concat(
            {Values_Unit(Op_Candidate, 1, {0.5}, Source(0xB000 + tag)), Keepalive(3, false)})));
        EXPECT_EQ(peer.Read(Keepalive(3, true).size()), Keepalive(3, true));
        const auto items = Drain(node, "cand");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_NE(items[0].find(Source(0xB000 + tag)), std::string::npos);
        peer.Write(Finalize());
    }

    // Drains a queue of the node; returns the "item ..." lines.
    static std::vector<std::string> Drain(CNode& node, const std::string& kind) {
        auto lines = node.Command_Lines("drain_" + kind, 60s);
        if (!lines.empty()) lines.pop_back();
        return lines;
    }
};

// Peers that finish, each in one of the ways a connection ends, leave no
// descriptor behind: the node keeps accepting far beyond its descriptor
// limit and holds no socket in CLOSE_WAIT.
TEST_F(Bounds, FinishedPeersLeaveNothingBehind) {
    CNode& node = Up("node");
    const long baseline = Usage_Of(node.Pid()).mDescriptors;
    ASSERT_GT(baseline, 0);
    ASSERT_TRUE(
        Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, static_cast<unsigned long long>(baseline + 24)));

    enum class NEnd {
        Finalize_And_Close,
        Close_After_Handshake,
        Close_Before_Handshake,
        Refused_Handshake
    };
    const NEnd ends[] = {NEnd::Finalize_And_Close, NEnd::Close_After_Handshake,
                         NEnd::Close_Before_Handshake, NEnd::Refused_Handshake};
    constexpr int Peers = 200;
    for (int k = 0; k < Peers; ++k) {
        const NEnd end = ends[k % 4];
        SCOPED_TRACE("peer " + std::to_string(k) + ", ending " + std::to_string(k % 4));
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        switch (end) {
            case NEnd::Finalize_And_Close:
                ASSERT_TRUE(Shake_Hands(peer, node, Source(k)));
                ASSERT_TRUE(peer.Write(
                    Concat({Values_Unit(Op_Candidate, 1, {1.0}, Source(k)), Finalize()})));
                break;
            case NEnd::Close_After_Handshake:
                ASSERT_TRUE(Shake_Hands(peer, node, Source(k)));
                break;
            case NEnd::Close_Before_Handshake:
                ASSERT_TRUE(peer.Write(Values_Unit(Op_Best, 1, {1.0}, Source(k))));
                break;
            case NEnd::Refused_Handshake:
                ASSERT_TRUE(peer.Write(Handshake(2, Source(k))));
                ASSERT_EQ(peer.Read(Reply(1, Zero_Guid).size(), 10s), Reply(1, Zero_Guid));
                break;
        }
        peer.Close();
    }
    TProcess_Usage usage;
    EXPECT_TRUE(Eventually([&] {
        usage = Usage_Of(node.Pid());
        return usage.mDescriptors <= baseline + 1 && Close_Wait_Sockets(node.Pid()) == 0;
    })) << "descriptors "
        << baseline << " -> " << usage.mDescriptors << ", CLOSE_WAIT "
        << Close_Wait_Sockets(node.Pid());
    Expect_Serving(node, 1);
    EXPECT_EQ(Death_Of(node.Pid()), "");
}

// Distinct sources of one connection beyond its bound evict its source
// whose newest payload is the oldest; a source that sent again recently
// stays.
TEST_F(Bounds, SourcesPerConnectionAreBoundedOldestFirst) {
    constexpr int Bound = 256;
    constexpr int Flood = 1000;
    CNode& node = Up("node", Node_Options(0, {}, 2));
    for (const std::string kind : {"cand", "best"}) {
        SCOPED_TRACE(kind);
        const uint8_t opcode = kind == "cand" ? Op_Candidate : Op_Best;
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(Shake_Hands(peer, node, Source(0xF00)));
        const std::string refreshed = Source(0xE00);
        // The refreshed source sends first and again after every 100 others,
        // so it is never the one whose newest payload is oldest.
        constexpr int Refresh_Every = 100;
        TBytes burst = Values_Unit(opcode, 1, {-1.0}, refreshed);
        int refreshes = 1;
        for (int k = 0; k < Flood; ++k) {
            if (k > 0 && k % Refresh_Every == 0) {
                const TBytes again =
                    Values_Unit(opcode, static_cast<uint64_t>(++refreshes), {-2.0}, refreshed);
                burst.insert(burst.end(), again.begin(), again.end());
            }
            const TBytes unit =
                Values_Unit(opcode, 7, {static_cast<double>(k)}, Source(0x10000 + k));
            burst.insert(burst.end(), unit.begin(), unit.end());
        }
        // A keepalive request last: its reply says every unit was handled.
        burst = Concat({burst, Keepalive(99, false)});
        ASSERT_TRUE(peer.Write(burst));
        ASSERT_EQ(peer.Read(Keepalive(99, true).size(), 30s), Keepalive(99, true));

        const auto items = Drain(node, kind);
        EXPECT_EQ(items.size(), static_cast<size_t>(Bound - 1 + refreshes))
            << "entries kept of " << Flood + refreshes;
        const size_t refreshed_entries = static_cast<size_t>(std::count_if(
            items.begin(), items.end(),
            [&](const std::string& item) { return item.find(refreshed) != std::string::npos; }));
        EXPECT_EQ(refreshed_entries, static_cast<size_t>(refreshes))
            << "the source that kept sending was evicted";
        // Only the newest sources of the flood stay.
        auto kept = [&](int k) {
            const std::string source = Source(0x10000 + k);
            return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
                return item.find(source) != std::string::npos;
            });
        };
        int recent_missing = 0, old_kept = 0;
        for (int k = 0; k < Flood; ++k) {
            if (k >= Flood - (Bound - 1) && !kept(k)) ++recent_missing;
            if (k < Flood - (Bound - 1) && kept(k)) ++old_kept;
        }
        EXPECT_EQ(recent_missing, 0) << "recent sources evicted";
        EXPECT_EQ(old_kept, 0) << "old sources kept";
        peer.Write(Finalize());
    }
    Expect_Serving(node, 2);
}

// Many maximum-size payloads from distinct sources: memory stays within
// about sources x largest unit, far from what was sent.
TEST_F(Bounds, MemoryStaysBoundedWhateverIsSent) {
    if (Sanitized) GTEST_SKIP() << "resident memory of a sanitized process measures the sanitizer";
    constexpr int Units = 4000;
    constexpr size_t Values = 8185;  // the largest candidate a unit can carry
    CNode& node = Up("node", Node_Options(0, {}, 2));
    const long before = Usage_Of(node.Pid()).mRss_Kb;
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands(peer, node, Source(0xF01)));
    std::vector<double> values(Values);
    for (size_t i = 0; i < Values; ++i) values[i] = static_cast<double>(i);
    for (int k = 0; k < Units; ++k) {
        ASSERT_TRUE(peer.Write(Values_Unit(Op_Candidate, 1, values, Source(0x20000 + k))))
            << "unit " << k;
    }
    ASSERT_TRUE(peer.Write(Keepalive(5, false)));
    ASSERT_EQ(peer.Read(Keepalive(5, true).size(), 60s), Keepalive(5, true));
    const long after = Usage_Of(node.Pid()).mRss_Kb;
    // 256 sources (the bound of one connection) of one 64 KiB entry each,
    // with room to spare; everything sent was 4,000 such entries.
    const long bound_kb = 2 * 1024 * 64;
    EXPECT_LT(after - before, bound_kb) << "VmRSS " << before << " -> " << after << " kB";
    Expect_Serving(node, 3);
}

// Under an address-space limit the node runs out of memory while receiving:
// it drops the unit, ends that session and goes on.
TEST_F(Bounds, AllocationFailureEndsOnlyTheSession) {
    if (Sanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any useful limit";
    // One malloc arena for all threads: a thread's own arena is reserved in
    // advance (64 MB), so the limit would only bite far beyond what the node
    // holds.
    setenv("MALLOC_ARENA_MAX", "1", 1);
    CNode& node = Up("node", Node_Options(0, {}, 2));
    unsetenv("MALLOC_ARENA_MAX");
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands(peer, node, Source(0xF02)));
    long vm_kb = 0;
    {
        std::ifstream status("/proc/" + std::to_string(node.Pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
    }
    ASSERT_GT(vm_kb, 0);
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_AS,
                               static_cast<unsigned long long>(vm_kb + 8 * 1024) * 1024));
    // 8 MiB: less than what one connection may hold (256 sources of 64 KiB).
    std::vector<double> values(8185, 0.25);
    const size_t offset = node.Offset();
    bool closed = false;
    for (int k = 0; k < 3000 && !closed; ++k) {
        closed = !peer.Write(Values_Unit(Op_Candidate, 1, values, Source(0x30000 + k)));
    }
    EXPECT_TRUE(peer.Wait_Closed(30s)) << "the session that ran out of memory was not ended";
    EXPECT_TRUE(node.Saw("ERROR : Out of memory", 10s, offset));
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_AS, RLIM_INFINITY));
    ASSERT_EQ(Death_Of(node.Pid()), "") << "the node ended";
    Drain(node, "cand");
    Expect_Serving(node, 4);
}

// A connection that never completes its handshake is closed after the
// handshake deadline; one that completed it and then never sends again is
// closed after the inactivity time, whatever the node wrote to it. Neither
// holds a finalising node for longer.
TEST_F(Bounds, SilentConnectionsAreClosedAndReleaseFinalisation) {
    CNode& node = Up("node", Node_Options(0, {}, 4));
    CRaw_Peer mute, quiet;
    ASSERT_TRUE(mute.Connect(node.Port()));
    ASSERT_TRUE(quiet.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands(quiet, node, Source(0xF03)));
    const auto begin = std::chrono::steady_clock::now();
    const size_t offset = node.Offset();
    node.Send("finalize_async");
    EXPECT_TRUE(mute.Wait_Closed(25s)) << "a connection without handshake was kept";
    const auto mute_closed = std::chrono::steady_clock::now() - begin;
    // The quiet peer reads the keepalive requests but never answers them.
    EXPECT_TRUE(quiet.Wait_Closed(90s)) << "a connection that never sends again was kept";
    const auto lines = node.Answer("finalize", offset, 30s);
    ASSERT_FALSE(lines.empty()) << "finalisation still held by silent peers";
    EXPECT_EQ(lines.back(), "@@ finalize 0");
    EXPECT_GT(node.Count("Sending keepalive request", offset), 0u);
    std::printf("connection without handshake closed after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(mute_closed).count()));
}

// With every descriptor in use the node stops watching its listening socket
// for a while instead of failing accept on every pass, and accepts again
// once descriptors are free.
TEST_F(Bounds, DescriptorExhaustionPausesAccepting) {
    CNode& node = Up("node", Node_Options(0, {}, 3));
    const long baseline = Usage_Of(node.Pid()).mDescriptors;
    ASSERT_TRUE(
        Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, static_cast<unsigned long long>(baseline)));
    const size_t offset = node.Offset();
    std::vector<std::unique_ptr<CRaw_Peer>> waiting;
    for (int k = 0; k < 4; ++k) {
        waiting.push_back(std::make_unique<CRaw_Peer>());
        ASSERT_TRUE(waiting.back()->Connect(node.Port()));  // completes in the listen backlog
    }
    const TProcess_Usage start = Usage_Of(node.Pid());
    std::this_thread::sleep_for(3s);
    const TProcess_Usage end = Usage_Of(node.Pid());
    const size_t errors = node.Count("when accepting a remote connection", offset);
    std::printf("while out of descriptors: %zu accept error lines and %lld CPU ticks in 3 s\n",
                errors, end.mCpu_Ticks - start.mCpu_Ticks);
    EXPECT_GE(errors, 1u) << "the exhaustion was not reported";
    EXPECT_LE(errors, 12u) << "the accept failure is logged on every pass";

    ASSERT_TRUE(
        Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, static_cast<unsigned long long>(baseline + 64)));
    for (size_t k = 0; k < waiting.size(); ++k)
        EXPECT_TRUE(Shake_Hands(*waiting[k], node, Source(0xF10 + static_cast<int>(k)), 15s))
            << "connection " << k << " waiting in the backlog was never served";
    Expect_Serving(node, 5);
}

// A restart that fails (no descriptor for the new socket) is tried again
// after a pause, so the peer is reached once it is back.
TEST_F(Bounds, FailedRestartIsRetried) {
    if (Needs_Descriptors)
        GTEST_SKIP() << "the sanitizers of this build need descriptors of their own";
    const auto ports = Free_Ports(2);
    ASSERT_EQ(ports.size(), 2u);
    CNode& peer = Add_Node("peer", Node_Options(ports[1], {}, 3));
    ASSERT_NO_FATAL_FAILURE(peer.Bring_Up());
    CNode& node = Up("node", Node_Options(ports[0], {ports[1]}, 4));
    ASSERT_TRUE(Wait_Linked(node, peer));
    // No descriptor beyond the standard three can be made any more.
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, 3));
    const size_t offset = node.Offset();
    peer.Kill();
    ASSERT_TRUE(node.Saw("ERROR : Could not allocate socket for connection to 127\\.0\\.0\\.1$",
                         Default_Timeout, offset));
    // Long enough for the immediate attempt and a few retries to fail.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, 1024));
    ASSERT_NO_FATAL_FAILURE(peer.Bring_Up());
    EXPECT_TRUE(Wait_Linked(node, peer, offset)) << "the session was never restarted";
}

// A node that lists itself under an address other than its bind address
// reaches itself: it ends that session, says so, never reconnects it and
// never takes its own payloads for foreign ones.
TEST_F(Bounds, NodeDoesNotTalkToItself) {
    const uint16_t port = Free_Port();
    CNode& node = Up("node", Node_Options(port, {port}, 4, "bind-address=0.0.0.0\n"));
    ASSERT_TRUE(node.Saw("WARN : .*127\\.0\\.0\\.1 " + std::to_string(port)));
    const size_t offset = node.Offset();
    ASSERT_EQ(Field(node.Command("cand 5 1.5,2.5"), 0), "0");
    ASSERT_EQ(Field(node.Command("best 6 3.5"), 0), "0");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Drain(node, "cand"), std::vector<std::string>{});
    EXPECT_EQ(Drain(node, "best"), std::vector<std::string>{});
    EXPECT_EQ(
        node.Count("Established connection to 127\\.0\\.0\\.1 " + std::to_string(port), offset), 0u)
        << "the session to itself was reconnected";
    EXPECT_EQ(node.Count("Established connection to", 0), 1u);
}

}  // namespace
}  // namespace e2e
