// A node must not stall, spin or report a loss as success when peers
// misbehave: peers that stop reading, clients that flood requests without
// reading the replies, a peer that answers the handshake and closes at
// once, and payloads too large for any unit. Raw peers (raw_wire.h) play
// the misbehaving side; a control peer checks that everyone else is served.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_wire.h"

namespace e2e {
namespace {

using namespace raw;
using TClock = std::chrono::steady_clock;

// The largest value count a unit can carry: 9 header bytes, 8 generation,
// 8 count and 24 GUID bytes leave room for 8185 values below 65536 bytes.
constexpr uint64_t Largest_Payload = 8185;

std::string Address_Port(uint16_t port) { return R"(127\.0\.0\.1 )" + std::to_string(port); }

// The node's reply to a keepalive request, skipping requests of its own.
bool Read_Keepalive_Reply(CRaw_Socket& socket, TUnit& reply, std::chrono::milliseconds timeout) {
    const auto deadline = TClock::now() + timeout;
    while (TClock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        if (!socket.Read_Unit(reply, std::max(left, std::chrono::milliseconds(1)))) return false;
        if (reply.mOpcode == Op_Keepalive && reply.mPayload.size() == 5 && reply.mPayload[4] == 1)
            return true;
    }
    return false;
}

std::int64_t Ms_Since(TClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

class Stall : public CE2E_Test {
  protected:
    // A node that lists the given raw listeners, brought up; every listener
    // accepts the node's connection and answers its handshake.
    CNode& Node_Linked_To(std::vector<CRaw_Listener*> listeners, std::vector<CRaw_Socket>& links,
                          int level = 4) {
        std::vector<uint16_t> ports;
        for (CRaw_Listener* listener : listeners) ports.push_back(listener->Port());
        CNode& node = Add_Node("node", Node_Options(0, ports, level));
        node.Bring_Up();
        for (size_t i = 0; i < listeners.size(); ++i) {
            CRaw_Socket link = listeners[i]->Accept();
            EXPECT_TRUE(link.Valid()) << "no connection to listener " << i;
            EXPECT_TRUE(link.Answer_Handshake(Source(static_cast<int>(i) + 1)));
            links.push_back(std::move(link));
        }
        for (CRaw_Listener* listener : listeners)
            EXPECT_TRUE(
                node.Saw("Handshake complete with " + Address_Port(listener->Port()) + "$"));
        return node;
    }
};

// Milliseconds from a keepalive request on `control` to its reply; -1
// without a reply.
std::int64_t Keepalive_Round_Trip(CRaw_Socket& control) {
    const auto sent = TClock::now();
    TUnit reply;
    if (!control.Write(Keepalive(1, false)) ||
        !Read_Keepalive_Reply(control, reply, Default_Timeout))
        return -1;
    return Ms_Since(sent);
}

// The reactor still serves `control` after `what`: a keepalive reply within
// `bound_ms` (printed, for the figures).
void Expect_Keepalive_Answered(CRaw_Socket& control, const char* what, std::int64_t bound_ms,
                               const char* why) {
    const std::int64_t round_trip = Keepalive_Round_Trip(control);
    ASSERT_GE(round_trip, 0) << "no keepalive reply";
    std::printf("keepalive round trip after %s: %lld ms\n", what,
                static_cast<long long>(round_trip));
    EXPECT_LT(round_trip, bound_ms) << why;
}

// Broadcasts 20 of the largest candidates, more than a stalled peer's
// socket takes; false when one of them did not return within 5 s.
bool Broadcast_Past_A_Stalled_Socket(CNode& node) {
    for (uint64_t generation = 1; generation <= 20; ++generation) {
        const auto answer = node.Command_Lines(
            "cand_n " + std::to_string(generation) + " " + std::to_string(Largest_Payload), 5s);
        if (answer.empty()) return false;
    }
    return true;
}

// Reads units off a connection on a thread of its own until stopped, and
// keeps the generations of the candidates, in arrival order.
class CUnit_Reader {
  public:
    explicit CUnit_Reader(CRaw_Socket& socket)
        : mThread([this, &socket] {
              while (!mStop) {
                  TUnit unit;
                  if (!socket.Read_Unit(unit, 200ms)) continue;
                  if (unit.mOpcode != Op_Candidate) continue;
                  std::lock_guard<std::mutex> lock(mMutex);
                  mGenerations.push_back(unit.Generation());
              }
          }) {}
    ~CUnit_Reader() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    std::vector<uint64_t> Generations() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mGenerations;
    }

  private:
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<uint64_t> mGenerations;
    std::thread mThread;
};

// A payload longer than any unit can carry is refused before anything is
// sent; the connection stays intact and the next payloads arrive.
TEST_F(Stall, OversizePayloadIsRefusedAndNothingIsLost) {
    CRaw_Listener peer;
    std::vector<CRaw_Socket> links;
    CNode& node = Node_Linked_To({&peer}, links);
    ASSERT_EQ(links.size(), 1u);
    const size_t offset = node.Offset();

    struct TCase {
        const char* command;
        uint64_t length;
        const char* result;
    };
    const TCase refused[] = {
        {"cand_n", Largest_Payload + 1, "5"},
        {"best_n", Largest_Payload + 1, "5"},
        {"cand_n", 100000, "5"},
    };
    uint64_t generation = 1;
    for (const TCase& c : refused) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.length));
        EXPECT_EQ(Field(node.Command(std::string(c.command) + " " + std::to_string(generation++) +
                                     " " + std::to_string(c.length)),
                        0),
                  c.result);
        EXPECT_TRUE(node.Saw("ERROR : Payload length " + std::to_string(c.length) +
                                 " exceeds maximum length " + std::to_string(Largest_Payload) +
                                 " ; not broadcast$",
                             Default_Timeout, offset));
    }
    EXPECT_EQ(Field(node.Command("cand_n 10 " + std::to_string(Largest_Payload)), 0), "0");
    EXPECT_EQ(Field(node.Command("best_n 11 3"), 0), "0");

    // Only the two accepted payloads come through, whole and in order.
    TUnit unit;
    ASSERT_TRUE(links[0].Read_Unit(unit));
    EXPECT_EQ(unit.mOpcode, Op_Candidate);
    EXPECT_EQ(unit.Generation(), 10u);
    EXPECT_EQ(unit.Value_Count(), Largest_Payload);
    ASSERT_TRUE(links[0].Read_Unit(unit));
    EXPECT_EQ(unit.mOpcode, Op_Best);
    EXPECT_EQ(unit.Generation(), 11u);
    EXPECT_EQ(unit.Value_Count(), 3u);
    EXPECT_EQ(node.Count("state to <pending>$", offset), 0u);
}

// Clients that send keepalive requests and never read the replies: each
// is ended as soon as a reply cannot go out, and a control client's round
// trips stay short meanwhile.
TEST_F(Stall, ClientsThatDoNotReadDoNotStallTheOthers) {
    // At the info level: at the debug level the node logs every one of the
    // flood's requests, and writing hundreds of thousands of lines, not the
    // behaviour under test, set the pace (past 100 s in a sanitizer build
    // beside a busy suite).
    CNode& node = Add_Node("node", Node_Options(0, {}, 3));
    node.Bring_Up();
    CRaw_Socket control;
    ASSERT_TRUE(control.Connect(node.Port()));
    ASSERT_TRUE(control.Shake_Hands(Source(0xC0)));

    constexpr size_t Hogs = 3;
    std::vector<CRaw_Socket> hogs(Hogs);
    for (size_t i = 0; i < Hogs; ++i) {
        ASSERT_TRUE(hogs[i].Connect(node.Port(), 2048));
        ASSERT_TRUE(hogs[i].Shake_Hands(Source(0x100 + static_cast<int>(i))));
    }
    std::atomic<bool> stop{false};
    // A client is ended when the node closes its connection: its next
    // writes fail. Seen from the client, that needs no log line.
    std::array<std::atomic<bool>, Hogs> gone{};
    std::thread flood([&] {
        TBytes burst;
        for (uint32_t k = 1; k <= 1000; ++k) {
            const TBytes request = Keepalive(k, false);
            burst.insert(burst.end(), request.begin(), request.end());
        }
        std::vector<size_t> at(Hogs, 0);
        while (!stop) {
            for (size_t i = 0; i < Hogs; ++i) {
                if (gone[i]) continue;
                const ssize_t n = hogs[i].Write_Some(burst.data() + at[i], burst.size() - at[i]);
                if (n > 0) at[i] = (at[i] + static_cast<size_t>(n)) % burst.size();
                if (n < 0) gone[i] = true;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto ended = [&] {
        return std::all_of(gone.begin(), gone.end(), [](const auto& g) { return g.load(); });
    };

    // Until every flooding client has been ended (bounded).
    std::int64_t worst = 0;
    uint32_t sequence = 0;
    const auto start = TClock::now();
    while (!ended() && TClock::now() - start < 120s) {
        const auto sent = TClock::now();
        // No ASSERT here: the flooding thread must be joined whatever happens.
        TUnit reply;
        if (!control.Write(Keepalive(++sequence, false)) ||
            !Read_Keepalive_Reply(control, reply, 30s)) {
            ADD_FAILURE() << "no keepalive reply";
            break;
        }
        EXPECT_EQ(reply.Sequence(), sequence);
        worst = std::max(worst, Ms_Since(sent));
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    flood.join();
    // The control client is still served.
    ASSERT_TRUE(control.Write(Keepalive(++sequence, false)));
    TUnit reply;
    ASSERT_TRUE(Read_Keepalive_Reply(control, reply, Default_Timeout));
    EXPECT_EQ(reply.Sequence(), sequence);
    EXPECT_TRUE(ended()) << "a client that does not read its replies was kept";
    std::printf("worst control keepalive round trip: %lld ms over %u requests\n",
                static_cast<long long>(worst), sequence);
    // The round trip is only told apart from scheduling noise by a bound
    // far from both: a reactor that waits on a hog's full socket holds every
    // session for a whole 5 s no-progress timeout per hog (15 s measured with
    // three), and the control's requests, 100 ms apart, meet that wait with
    // at least 4.9 s of it left; a reactor that never waits answers in
    // milliseconds, and even a heavily loaded sanitizer run stays well
    // below 4.5 s.
    EXPECT_LT(worst, 4500) << "the control client waited behind the flooding ones";
}

// Three peers that stopped reading and two healthy ones: no broadcast waits
// for the stalled peers (what their sockets do not take waits in their
// outgoing buffers, the oldest dropped when full), the healthy ones receive
// every unit in order, and a client that connects meanwhile gets its
// handshake answered at once.
TEST_F(Stall, BroadcastToStalledPeersNeverWaits) {
    constexpr size_t Stalled = 3;
    constexpr size_t Healthy = 2;
    std::vector<std::unique_ptr<CRaw_Listener>> listeners;
    std::vector<CRaw_Listener*> order;
    for (size_t i = 0; i < Stalled + Healthy; ++i) {
        listeners.push_back(std::make_unique<CRaw_Listener>(i < Stalled ? 4096 : 0));
        order.push_back(listeners.back().get());
    }
    std::vector<CRaw_Socket> links;
    CNode& node = Node_Linked_To(order, links);
    ASSERT_EQ(links.size(), order.size());
    std::vector<std::unique_ptr<CUnit_Reader>> readers;
    for (size_t i = Stalled; i < Stalled + Healthy; ++i)
        readers.push_back(std::make_unique<CUnit_Reader>(links[i]));

    // Well within the peer timeout, so the stalled peers stay connected
    // (silent, they are ended after it); far more than their sockets take.
    const size_t offset = node.Offset();
    std::int64_t longest = 0, slowest_handshake = 0;
    uint64_t generation = 0;
    const auto start = TClock::now();
    while (TClock::now() - start < 6s && generation < 60) {
        const size_t from = node.Offset();
        const auto sent = TClock::now();
        node.Send("cand_n " + std::to_string(++generation) + " " + std::to_string(Largest_Payload));
        // A client connecting while the broadcast runs.
        const auto connecting = TClock::now();
        CRaw_Socket visitor;
        ASSERT_TRUE(visitor.Connect(node.Port()));
        EXPECT_TRUE(visitor.Shake_Hands(Source(0x200 + static_cast<int>(generation)), 60s));
        slowest_handshake = std::max(slowest_handshake, Ms_Since(connecting));
        const auto answer = node.Answer("cand_n", from, 60s);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(Field(answer.back(), 2), "0");
        longest = std::max(longest, Ms_Since(sent));
    }
    std::printf("%llu broadcasts, longest %lld ms, slowest handshake meanwhile %lld ms\n",
                static_cast<unsigned long long>(generation), static_cast<long long>(longest),
                static_cast<long long>(slowest_handshake));
    // Writing to the stalled peers until they took the unit cost 5 s per
    // broadcast before; queueing costs microseconds. The bounds sit far
    // above load noise.
    EXPECT_LT(longest, 2000) << "a broadcast waited for a stalled peer";
    EXPECT_LT(slowest_handshake, 2000) << "a new client waited behind a broadcast";
    EXPECT_TRUE(node.Saw(R"(WARN : Dropped \d+ of the oldest payloads for 127\.0\.0\.1 \d+ )",
                         Default_Timeout, offset))
        << "the stalled peers' full buffers dropped nothing";

    // Healthy peers got every unit, in order.
    std::vector<uint64_t> expected;
    for (uint64_t g = 1; g <= generation; ++g) expected.push_back(g);
    for (size_t i = 0; i < readers.size(); ++i) {
        const auto deadline = TClock::now() + Default_Timeout;
        while (readers[i]->Generations().size() < expected.size() && TClock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        readers[i]->Stop();
        EXPECT_EQ(readers[i]->Generations(), expected) << "healthy peer " << i;
    }
}

// A peer that stops reading and then closes its side while units wait for
// it: the reactor notices the close at once, other clients stay served, and
// the session is made again.
TEST_F(Stall, LossOfAStalledPeerIsNoticedAtOnce) {
    CRaw_Listener stalled(4096);
    std::vector<CRaw_Socket> links;
    CNode& node = Node_Linked_To({&stalled}, links);
    ASSERT_EQ(links.size(), 1u);
    CRaw_Socket control;
    ASSERT_TRUE(control.Connect(node.Port()));
    ASSERT_TRUE(control.Shake_Hands(Source(0xC0)));

    // More than the socket takes: the rest waits in the outgoing buffer,
    // and no broadcast waits for it.
    ASSERT_TRUE(Broadcast_Past_A_Stalled_Socket(node)) << "a broadcast waited for the stalled peer";
    const size_t offset = node.Offset();
    ::shutdown(links[0].Fd(), SHUT_WR);
    ASSERT_TRUE(node.Saw("Unable to receive data from node " + Address_Port(stalled.Port()) + "$",
                         Default_Timeout, offset));
    ASSERT_NO_FATAL_FAILURE(
        Expect_Keepalive_Answered(control, "the loss", 1500, "the reactor waited"));
    // The lost session is restarted: the node connects again.
    EXPECT_TRUE(stalled.Accept(Default_Timeout).Valid());
}

// A listed peer answers with the node's own GUID while a broadcast waits
// on another peer that stopped reading: the node drops that session, whose
// erasure needs the table the broadcast holds, without waiting for the
// broadcast to let go; the others stay served.
TEST_F(Stall, RemovalDuringABroadcastDoesNotStallTheReactor) {
    CRaw_Listener stalled(4096);
    CRaw_Listener mirror;
    CNode& node = Add_Node("node", Node_Options(0, {stalled.Port(), mirror.Port()}, 4));
    node.Bring_Up();
    CRaw_Socket stalled_link = stalled.Accept();
    ASSERT_TRUE(stalled_link.Valid());
    ASSERT_TRUE(stalled_link.Answer_Handshake(Source(1)));
    CRaw_Socket mirror_link = mirror.Accept();
    ASSERT_TRUE(mirror_link.Valid());
    TUnit request;
    ASSERT_TRUE(mirror_link.Read_Unit(request));  // not answered yet
    ASSERT_TRUE(node.Saw("Handshake complete with " + Address_Port(stalled.Port()) + "$"));
    CRaw_Socket control;
    ASSERT_TRUE(control.Connect(node.Port()));
    ASSERT_TRUE(control.Shake_Hands(Source(0xC1)));

    // More than the stalled socket takes, so that broadcasts keep the
    // outbound table busy while the reactor removes a session from it.
    ASSERT_TRUE(Broadcast_Past_A_Stalled_Socket(node)) << "a broadcast waited for the stalled peer";
    node.Send("cand_n 21 " + std::to_string(Largest_Payload));
    const size_t offset = node.Offset();
    ASSERT_TRUE(mirror_link.Write(Reply(0, node.Guid())));
    ASSERT_TRUE(node.Saw("Node list entry " + Address_Port(mirror.Port()) + " is this node itself",
                         Default_Timeout, offset));
    ASSERT_NO_FATAL_FAILURE(Expect_Keepalive_Answered(control, "the removal", 2500,
                                                      "the reactor waited for the broadcast"));
    // The removal was finished, on this pass or a later one.
    EXPECT_TRUE(node.Saw("Closing ended session id", Default_Timeout, offset));
}

// A peer that answers the handshake and closes at once is reconnected to
// with a growing pause, as one that refuses the connection would be.
TEST_F(Stall, ReplyThenCloseIsReconnectedWithAPause) {
    CRaw_Listener peer(0, 128);
    CNode& node = Add_Node("node", Node_Options(0, {peer.Port()}, 3));
    node.Bring_Up();
    int connections = 0;
    const auto start = TClock::now();
    while (TClock::now() - start < 5s) {
        CRaw_Socket link = peer.Accept(200ms);
        if (!link.Valid()) continue;
        ++connections;
        link.Answer_Handshake(Source(1), 2s);
    }
    std::printf("%d connections in 5 s\n", connections);
    EXPECT_GE(connections, 3) << "the node stopped reconnecting";
    EXPECT_LT(connections, 60) << "the node reconnects without a pause";
    EXPECT_EQ(Field(node.Command("guid"), 0), "0");
}

// While some socket is busy at least once a second, the statistics lines
// do not come (they count quiet passes); once it is quiet they do.
TEST_F(Stall, StatisticsCountOnlyQuietPasses) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5));
    node.Bring_Up();
    CRaw_Socket control;
    ASSERT_TRUE(control.Connect(node.Port()));
    ASSERT_TRUE(control.Shake_Hands(Source(0xC0)));
    const size_t offset = node.Offset();
    const auto start = TClock::now();
    for (uint32_t k = 1; TClock::now() - start < 15s; ++k) {
        ASSERT_TRUE(control.Write(Keepalive(k, false)));
        TUnit reply;
        ASSERT_TRUE(Read_Keepalive_Reply(control, reply, Default_Timeout));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(node.Count("VERBOSE : Outbound sessions: total =", offset), 0u);
    const size_t quiet = node.Offset();
    EXPECT_TRUE(node.Saw("VERBOSE : Outbound sessions: total = 0  active = 0$", 20s, quiet));
    EXPECT_TRUE(node.Saw("VERBOSE : Inbound sessions: total = 1  active = ", 20s, quiet));
}

// A connect task whose attempts keep failing the same way says so once,
// not on every retry.
TEST_F(Stall, RepeatedConnectFailuresAreLoggedOnce) {
    const uint16_t closed = Free_Port();
    CNode& node = Add_Node("node", Node_Options(0, {closed}, 4));
    node.Bring_Up();
    ASSERT_TRUE(node.Saw("ERROR : Could not connect to 127\\.0\\.0\\.1 port " +
                         std::to_string(closed) + " "));
    // No descriptor can be opened any more: socket() fails on every retry.
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, 3));
    const size_t offset = node.Offset();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(Set_Soft_Limit(node.Pid(), RLIMIT_NOFILE, 1024));
    EXPECT_EQ(
        node.Count("ERROR : Could not allocate socket for connection to 127\\.0\\.0\\.1$", offset),
        1u);
    EXPECT_EQ(node.Count("ERROR : Could not connect to ", offset), 0u);
    EXPECT_EQ(Field(node.Command("guid"), 0), "0");
}

}  // namespace
}  // namespace e2e
