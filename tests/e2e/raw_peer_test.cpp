// A peer written by hand against one node: plain sockets and bytes built
// by the harness's raw peer, to send what a faulty or hostile peer would.
// A control peer stays connected through every test and must keep getting
// its candidates delivered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// ---- fixture -----------------------------------------------------------

class Raw_Peer : public CE2E_Test {
  protected:
    void SetUp() override {
        mNode = &Add_Node("node", Node_Options(0, {}, 5));
        mNode->Bring_Up();
        ASSERT_FALSE(mNode->Guid().empty());
        ASSERT_TRUE(mControl.Connect(mNode->Port()));
        ASSERT_FALSE(Handshake_On(mControl, Control_Guid).empty());
    }

    const std::string Control_Guid = Source(0xCC);

    // Shake hands as peer `guid` (a fresh one by default); returns the
    // inbound session id the node gave it, or "" when the reply was not the
    // expected one.
    // Connects a raw peer to the node, shaking hands first when asked to.
    bool Connect(CRaw_Peer& peer, bool handshake) {
        return peer.Connect(mNode->Port()) && (!handshake || !Handshake_On(peer).empty());
    }

    std::string Handshake_On(CRaw_Peer& peer, std::string guid = {}) {
        if (guid.empty()) guid = Source(0xF000 + ++mPeers);
        const size_t offset = mNode->Offset();
        if (!peer.Write(Handshake(1, guid))) return {};
        const TBytes expected = Reply(0, mNode->Guid());
        const TBytes reply = peer.Read(expected.size());
        EXPECT_EQ(Hex(reply), Hex(expected)) << "handshake reply";
        EXPECT_TRUE(mNode->Saw(R"(DEBUG : Handshake request \(OK\) from 127\.0\.0\.1 )" +
                                   std::to_string(peer.Local_Port()) + "$",
                               Default_Timeout, offset));
        const auto operating = mNode->Wait_For(
            R"(Setting inbound session (\d+) state to <operating>$)", Default_Timeout, offset);
        if (reply != expected || operating.empty()) return {};
        return operating[1];
    }

    // The control peer still gets a candidate through.
    void Expect_Control_Alive() {
        const uint64_t generation = ++mControl_Generation;
        const size_t offset = mNode->Offset();
        ASSERT_TRUE(mControl.Write(Values_Unit(Op_Candidate, generation, {-1.25}, Source(0xC0))));
        EXPECT_TRUE(mNode->Saw("Received a valid candidate of length 1 generation " +
                                   std::to_string(generation) + " from source GUID " +
                                   Quote(Source(0xC0)) + "$",
                               Default_Timeout, offset))
            << "the control session stopped delivering";
    }

    // Everything in the candidate or best queue, as "kind LEN GEN SRC FNV
    // VALUES" (values only up to 64), sorted.
    std::vector<std::string> Drain() {
        std::vector<std::string> items;
        for (const char* kind : {"cand", "best"}) {
            auto lines = mNode->Command_Lines(std::string("drain_") + kind);
            for (size_t i = 0; i + 1 < lines.size(); ++i)
                if (lines[i].find(Source(0xC0)) == std::string::npos)
                    items.push_back(lines[i].substr(8));
        }
        std::sort(items.begin(), items.end());
        return items;
    }

    static std::string Item(const char* kind, uint64_t generation,
                            const std::vector<double>& values, const std::string& source) {
        std::string item = std::string(kind) + " " + std::to_string(values.size()) + " " +
                           std::to_string(generation) + " " + source + " " + Fnv_Text(values);
        // Appended in two steps: GCC 12 at -O3 reports a false -Wrestrict
        // overlap inside `const char* + std::string&&`.
        if (values.size() <= 64) {
            item += ' ';
            item += Values_Text(values);
        }
        return item;
    }

    CNode* mNode = nullptr;
    CRaw_Peer mControl;
    uint64_t mControl_Generation = 0;
    int mPeers = 0;
};

std::vector<double> Small(int k) { return {k + 0.5, -k * 1e-300, 1.0 / (k + 3)}; }

// Units that are delivered (or dropped with an Info line) while the
// session goes on.
struct TDelivery_Case {
    const char* name;
    bool handshake;
    std::vector<TBytes> writes;      // one send each
    std::vector<std::string> log;    // lines expected, in this order
    std::vector<std::string> items;  // queue contents expected
};

TEST_F(Raw_Peer, UnitsAreDeliveredWhateverTheirFraming) {
    const TBytes split = Values_Unit(Op_Candidate, 5, Small(1), Source(1));
    const std::vector<TDelivery_Case> cases = {
        {"header split over two writes",
         true,
         {TBytes(split.begin(), split.begin() + 5), TBytes(split.begin() + 5, split.end())},
         {"Received a valid candidate of length 3 generation 5 from source GUID " +
          Quote(Source(1)) + "$"},
         {Item("cand", 5, Small(1), Source(1))}},
        {"several units in one write",
         true,
         {Concat({Values_Unit(Op_Candidate, 2, Small(2), Source(2)),
                  Values_Unit(Op_Candidate, 1, Small(3), Source(2)),
                  Values_Unit(Op_Best, 9, Small(4), Source(3)), Keepalive(3, true)})},
         {"Received a valid candidate of length 3 generation 2 ",
          "Received a valid candidate of length 3 generation 1 ",
          "Received a valid best solution of length 3 generation 9 ",
          "Received keepalive reply, sequence number 3$"},
         {Item("best", 9, Small(4), Source(3)), Item("cand", 1, Small(3), Source(2)),
          Item("cand", 2, Small(2), Source(2))}},
        {"no values or all-zero source are dropped, the session goes on",
         true,
         {Concat({Values_Unit(Op_Candidate, 1, {}, Source(4)),
                  Values_Unit(Op_Candidate, 2, Small(5), Zero_Guid),
                  Values_Unit(Op_Best, 3, {}, Source(4)),
                  Values_Unit(Op_Best, 4, Small(5), Zero_Guid)}),
          Values_Unit(Op_Candidate, 5, Small(6), Source(4))},
         {R"(INFO : Received candidate of size 0 from session \d+$)",
          R"(INFO : Received candidate with invalid source GUID from session \d+$)",
          R"(INFO : Received best solution of size 0 from session \d+$)",
          R"(INFO : Received best solution with invalid source GUID from session \d+$)",
          "Received a valid candidate of length 3 generation 5 "},
         {Item("cand", 5, Small(6), Source(4))}},
    };
    // Peers stay connected to the end: a closing peer would show up as a
    // lost session in the next case.
    std::vector<std::unique_ptr<CRaw_Peer>> peers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRaw_Peer& peer = *peers.emplace_back(std::make_unique<CRaw_Peer>());
        ASSERT_TRUE(Connect(peer, c.handshake));
        size_t offset = mNode->Offset();
        const size_t start = offset;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // Separate writes should reach the node as separate segments.
            if (i > 0) std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(peer.Write(c.writes[i]));
        }
        for (const auto& line : c.log) {
            const auto m = mNode->Wait_For(line, Default_Timeout, offset);
            ASSERT_FALSE(m.empty()) << "missing, or out of order: " << line;
            offset = mNode->Log().find(m[0], offset) + m[0].size();
        }
        EXPECT_EQ(Drain(), c.items);
        EXPECT_EQ(mNode->Count(R"(state to <pending>$)", start), 0u);
        Expect_Control_Alive();
    }
}

// Units that end the session: the node logs the fault, marks the session
// lost and reads no more from it; other sessions are not disturbed.
struct TFault_Case {
    const char* name;
    bool handshake;
    TBytes bytes;
    std::string log;
    TBytes reply;                    // bytes the node must answer with
    std::vector<std::string> items;  // delivered before the fault
    std::string reason;              // ends the "Connection lost" line
};

TEST_F(Raw_Peer, FaultyUnitsEndOnlyTheirOwnSession) {
    const TBytes candidate = Values_Unit(Op_Candidate, 1, Small(9), Source(9));
    TBytes bad_magic = candidate;
    bad_magic[3] = 0x45;
    // Claims 4 values but carries 2: its source would have to come from
    // bytes of the unit before it.
    TBytes overclaimed = Values_Unit(Op_Candidate, 2, {7.0, 8.0}, Source(10), 4);
    std::vector<double> eight(8);
    for (size_t i = 0; i < eight.size(); ++i) eight[i] = 1000.0 + static_cast<double>(i);
    const std::string protocol = " ; protocol error";
    const std::vector<TFault_Case> cases = {
        {"bad magic",
         true,
         bad_magic,
         "ERROR : Received a PDU with unknown header magic, terminating$",
         {},
         {},
         protocol},
        {"header announcing 65536 bytes",
         true,
         Header(65536 - 9, Op_Candidate),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 65536$",
         {},
         {},
         protocol},
        {"unknown opcode",
         true,
         Unit('A', {0}),
         "ERROR : Received unknown opcode, terminating connection; opcode: 65$",
         {},
         {},
         protocol},
        {"a candidate before any handshake",
         false,
         Values_Unit(Op_Candidate, 8, Small(7), Source(5)),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 73$",
         {},
         {},
         protocol},
        {"version-2 handshake",
         false,
         Handshake(2, Source(11)),
         "ERROR : Local protocol version 1 does not match the remote protocol version 2 ; "
         "terminating connection$",
         Reply(1, Zero_Guid),
         {},
         R"( ; refused \(protocol version\))"},
        {"value count beyond the unit's own bytes",
         true,
         Concat({Values_Unit(Op_Candidate, 1, eight, Source(10)), overclaimed}),
         R"(ERROR : Serializer is unable to perform \(de\)serialization:)",
         {},
         {Item("cand", 1, eight, Source(10))},
         protocol},
    };
    // Peers stay connected to the end: a closing peer would show up as a
    // lost session in the next case.
    std::vector<std::unique_ptr<CRaw_Peer>> peers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRaw_Peer& peer = *peers.emplace_back(std::make_unique<CRaw_Peer>());
        ASSERT_TRUE(Connect(peer, c.handshake));
        const size_t offset = mNode->Offset();
        ASSERT_TRUE(peer.Write(c.bytes));
        ASSERT_TRUE(mNode->Saw(c.log, Default_Timeout, offset));
        if (!c.reply.empty()) {
            EXPECT_EQ(Hex(peer.Read(c.reply.size())), Hex(c.reply));
        }
        const auto lost = mNode->Wait_For(R"(Setting inbound session (\d+) state to <pending>$)",
                                          Default_Timeout, offset);
        ASSERT_FALSE(lost.empty());
        EXPECT_TRUE(mNode->Saw("INFO : Connection lost in session " + lost[1] + c.reason + "$",
                               Default_Timeout, offset));
        // A lost session reads nothing more.
        ASSERT_TRUE(peer.Write(Values_Unit(Op_Candidate, 77, {77.0}, Source(12))));
        Expect_Control_Alive();
        EXPECT_EQ(mNode->Count("generation 77 ", offset), 0u);
        EXPECT_EQ(Drain(), c.items);
    }
}

TEST_F(Raw_Peer, KeepaliveRequestIsAnsweredWithItsNumber) {
    const size_t offset = mNode->Offset();
    ASSERT_TRUE(mControl.Write(Keepalive(7, false)));
    EXPECT_EQ(Hex(mControl.Read(14)), "4D 45 49 44 05 00 00 00 05 07 00 00 00 01 ");
    EXPECT_TRUE(mNode->Saw("DEBUG : Received keepalive request, sequence number 7$",
                           Default_Timeout, offset));
    Expect_Control_Alive();
}

TEST_F(Raw_Peer, FinalizeTerminatesTheSessionWhichStillDelivers) {
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(mNode->Port()));
    const std::string id = Handshake_On(peer);
    ASSERT_FALSE(id.empty());
    const size_t offset = mNode->Offset();
    ASSERT_TRUE(peer.Write(Finalize()));
    ASSERT_TRUE(mNode->Saw("Setting inbound session " + id + " state to <terminated>$",
                           Default_Timeout, offset));
    ASSERT_TRUE(peer.Write(Values_Unit(Op_Best, 3, Small(8), Source(8))));
    EXPECT_TRUE(mNode->Saw("Received a valid best solution of length 3 generation 3 ",
                           Default_Timeout, offset));
    EXPECT_EQ(Drain(), std::vector<std::string>{Item("best", 3, Small(8), Source(8))});
    Expect_Control_Alive();
}

// A second connection from a peer whose session is still operating stands
// beside the first (a peer that reconnects while its old connection
// lingers must not be locked out): it is answered, the conflict is logged,
// the first session is asked for a word at once and goes on.
TEST_F(Raw_Peer, SecondConnectionOfAnOperatingPeerStandsBesideIt) {
    CRaw_Peer twin;
    ASSERT_TRUE(twin.Connect(mNode->Port()));
    const size_t offset = mNode->Offset();
    ASSERT_FALSE(Handshake_On(twin, Control_Guid).empty()) << "the second claim was refused";
    EXPECT_TRUE(mNode->Saw(R"(WARN : Inbound session \d+ from 127\.0\.0\.1 )" +
                               std::to_string(twin.Local_Port()) + " claims GUID " +
                               Quote(Control_Guid) + R"( of inbound session \d+ ; keeping both$)",
                           Default_Timeout, offset));
    EXPECT_TRUE(mNode->Saw("DEBUG : Superceding session ID " + Quote(Control_Guid) + "$",
                           Default_Timeout, offset));
    EXPECT_TRUE(mNode->Saw("DEBUG : Sending keepalive request, sequence number 1$", Default_Timeout,
                           offset))
        << "the first session was not probed";
    // The probe is answered, as a live peer would.
    EXPECT_EQ(Hex(mControl.Read(Keepalive(1, false).size())), Hex(Keepalive(1, false)));
    ASSERT_TRUE(mControl.Write(Keepalive(1, true)));
    Expect_Control_Alive();
    ASSERT_TRUE(twin.Write(Values_Unit(Op_Candidate, 4242, {4.0}, Source(0xC1))));
    EXPECT_TRUE(mNode->Saw("Received a valid candidate of length 1 generation 4242 ",
                           Default_Timeout, offset));
}

TEST_F(Raw_Peer, BurstOfMaximumSizeCandidatesInOneWrite) {
    constexpr int Count = 20;
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(mNode->Port()));
    ASSERT_FALSE(Handshake_On(peer).empty());
    TBytes burst;
    std::vector<std::string> expected;
    for (int k = 0; k < Count; ++k) {
        std::vector<double> values(8185);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.25 + k;
        const TBytes unit =
            Values_Unit(Op_Candidate, static_cast<uint64_t>(100 + k), values, Source(0x100 + k));
        ASSERT_EQ(unit.size(), 65529u);
        burst.insert(burst.end(), unit.begin(), unit.end());
        expected.push_back(Item("cand", static_cast<uint64_t>(100 + k), values, Source(0x100 + k)));
    }
    std::sort(expected.begin(), expected.end());
    const size_t offset = mNode->Offset();
    ASSERT_TRUE(peer.Write(burst));
    ASSERT_TRUE(mNode->Saw("Received a valid candidate of length 8185 generation " +
                               std::to_string(100 + Count - 1) + " ",
                           60s, offset));
    const auto received =
        mNode->Matches(R"(Received a valid candidate of length 8185 generation (\d+) )", offset);
    ASSERT_EQ(received.size(), static_cast<size_t>(Count));
    for (size_t k = 0; k < received.size(); ++k)
        EXPECT_EQ(received[k][1], std::to_string(100 + k)) << "out of order";
    EXPECT_EQ(mNode->Count("state to <pending>$", offset), 0u);
    EXPECT_EQ(Drain(), expected);
    Expect_Control_Alive();
}

}  // namespace
}  // namespace e2e
