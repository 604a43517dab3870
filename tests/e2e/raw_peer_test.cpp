// A peer written by hand against one node: plain sockets and bytes built
// here, little-endian by hand, to send what a faulty or hostile peer would.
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

using TBytes = std::vector<uint8_t>;

// ---- little-endian wire helpers ---------------------------------------

void Put(TBytes& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put_Double(TBytes& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Put(out, bits, 8);
}

// GUID text "{11111111-2222-3333-4444-555555555555}" in its 24 wire bytes:
// the three first groups little-endian, the count 8, then the last 8 bytes.
void Put_Guid(TBytes& out, const std::string& text) {
    Put(out, std::strtoul(text.substr(1, 8).c_str(), nullptr, 16), 4);
    Put(out, std::strtoul(text.substr(10, 4).c_str(), nullptr, 16), 2);
    Put(out, std::strtoul(text.substr(15, 4).c_str(), nullptr, 16), 2);
    Put(out, 8, 8);
    const std::string tail = text.substr(20, 4) + text.substr(25, 12);
    for (size_t i = 0; i < 16; i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(tail.substr(i, 2).c_str(), nullptr, 16)));
}

const std::string Zero_Guid = "{00000000-0000-0000-0000-000000000000}";
constexpr uint32_t Magic = 0x4449454D;
enum : uint8_t { Op_Handshake = 1, Op_Reply = 2, Op_Candidate = 3, Op_Best = 4, Op_Keepalive = 5, Op_Finalize = 6 };

TBytes Header(uint32_t payload_size, uint8_t opcode, uint32_t magic = Magic) {
    TBytes out;
    Put(out, magic, 4);
    Put(out, payload_size, 4);
    out.push_back(opcode);
    return out;
}

TBytes Unit(uint8_t opcode, const TBytes& payload, uint32_t magic = Magic) {
    TBytes out = Header(static_cast<uint32_t>(payload.size()), opcode, magic);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TBytes Handshake(uint16_t version, const std::string& guid) {
    TBytes payload;
    Put(payload, version, 2);
    Put_Guid(payload, guid);
    return Unit(Op_Handshake, payload);
}

TBytes Reply(uint8_t code, const std::string& guid) {
    TBytes payload{code};
    Put_Guid(payload, guid);
    return Unit(Op_Reply, payload);
}

// A candidate or best-solution unit. `claimed` overrides the value count
// written before the values.
TBytes Values_Unit(uint8_t opcode, uint64_t generation, const std::vector<double>& values,
                   const std::string& source, int64_t claimed = -1) {
    TBytes payload;
    Put(payload, generation, 8);
    Put(payload, claimed < 0 ? values.size() : static_cast<uint64_t>(claimed), 8);
    for (double v : values) Put_Double(payload, v);
    Put_Guid(payload, source);
    return Unit(opcode, payload);
}

TBytes Keepalive(uint32_t sequence, bool reply) {
    TBytes payload;
    Put(payload, sequence, 4);
    payload.push_back(reply ? 1 : 0);
    return Unit(Op_Keepalive, payload);
}

TBytes Finalize() { return Unit(Op_Finalize, {1}); }

TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Source(int k) {
    char text[40];
    std::snprintf(text, sizeof text, "{5EED%04X-0000-4000-8000-00000000CAFE}", k);
    return text;
}

std::string Hex(const TBytes& bytes) {
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

// ---- the raw peer ------------------------------------------------------

class CRaw_Peer {
  public:
    ~CRaw_Peer() {
        if (mFd >= 0) close(mFd);
    }

    bool Connect(uint16_t port) {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        if (mFd < 0) return false;
        const int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{20, 0};
        setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    uint16_t Local_Port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    bool Write(const TBytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly `count` bytes, or fewer when the time runs out or the node
    // closes the connection.
    TBytes Read(size_t count, std::chrono::milliseconds timeout = Default_Timeout) {
        TBytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t n = recv(mFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

  private:
    int mFd = -1;
};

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
        const auto operating = mNode->Wait_For(R"(Setting inbound session (\d+) state to <operating>$)",
                                               Default_Timeout, offset);
        if (reply != expected || operating.empty()) return {};
        return operating[1];
    }

    // The control peer still gets a candidate through.
    void Expect_Control_Alive() {
        const uint64_t generation = ++mControl_Generation;
        const size_t offset = mNode->Offset();
        ASSERT_TRUE(mControl.Write(Values_Unit(Op_Candidate, generation, {-1.25}, Source(0xC0))));
        EXPECT_TRUE(mNode->Saw("Received a valid candidate of length 1 generation " + std::to_string(generation) +
                                   " from source GUID " + Quote(Source(0xC0)) + "$",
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
                if (lines[i].find(Source(0xC0)) == std::string::npos) items.push_back(lines[i].substr(8));
        }
        std::sort(items.begin(), items.end());
        return items;
    }

    static std::string Item(const char* kind, uint64_t generation, const std::vector<double>& values,
                            const std::string& source) {
        std::string item = std::string(kind) + " " + std::to_string(values.size()) + " " +
                           std::to_string(generation) + " " + source + " " + Fnv_Text(values);
        if (values.size() <= 64) item += " " + Values_Text(values);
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
    std::vector<TBytes> writes;                  // one send each
    std::vector<std::string> log;                // lines expected, in this order
    std::vector<std::string> items;              // queue contents expected
};

TEST_F(Raw_Peer, UnitsAreDeliveredWhateverTheirFraming) {
    const TBytes split = Values_Unit(Op_Candidate, 5, Small(1), Source(1));
    const std::vector<TDelivery_Case> cases = {
        {"header split over two writes", true,
         {TBytes(split.begin(), split.begin() + 5), TBytes(split.begin() + 5, split.end())},
         {"Received a valid candidate of length 3 generation 5 from source GUID " + Quote(Source(1)) + "$"},
         {Item("cand", 5, Small(1), Source(1))}},
        {"several units in one write", true,
         {Concat({Values_Unit(Op_Candidate, 2, Small(2), Source(2)), Values_Unit(Op_Candidate, 1, Small(3), Source(2)),
                  Values_Unit(Op_Best, 9, Small(4), Source(3)), Keepalive(3, true)})},
         {"Received a valid candidate of length 3 generation 2 ", "Received a valid candidate of length 3 generation 1 ",
          "Received a valid best solution of length 3 generation 9 ", "Received keepalive reply, sequence number 3$"},
         {Item("best", 9, Small(4), Source(3)), Item("cand", 1, Small(3), Source(2)),
          Item("cand", 2, Small(2), Source(2))}},
        {"no values or all-zero source are dropped, the session goes on", true,
         {Concat({Values_Unit(Op_Candidate, 1, {}, Source(4)), Values_Unit(Op_Candidate, 2, Small(5), Zero_Guid),
                  Values_Unit(Op_Best, 3, {}, Source(4)), Values_Unit(Op_Best, 4, Small(5), Zero_Guid)}),
          Values_Unit(Op_Candidate, 5, Small(6), Source(4))},
         {R"(INFO : Received candidate of size 0 from session \d+$)",
          R"(INFO : Received candidate with invalid source GUID from session \d+$)",
          R"(INFO : Received best solution of size 0 from session \d+$)",
          R"(INFO : Received best solution with invalid source GUID from session \d+$)",
          "Received a valid candidate of length 3 generation 5 "},
         {Item("cand", 5, Small(6), Source(4))}},
        {"a candidate before any handshake is queued", false,
         {Values_Unit(Op_Candidate, 8, Small(7), Source(5))},
         {"Received a valid candidate of length 3 generation 8 "},
         {Item("cand", 8, Small(7), Source(5))}},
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
    TBytes reply;                       // bytes the node must answer with
    std::vector<std::string> items;     // delivered before the fault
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
    const std::vector<TFault_Case> cases = {
        {"bad magic", true, bad_magic, "ERROR : Received a PDU with unknown header magic, terminating$", {}, {}},
        {"header announcing 65536 bytes", true, Header(65536 - 9, Op_Candidate),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 65536$", {}, {}},
        {"unknown opcode", true, Unit('A', {0}), "ERROR : Received unknown opcode, terminating connection; opcode: A$",
         {}, {}},
        {"version-2 handshake", false, Handshake(2, Source(11)),
         "ERROR : Local protocol version 1 does not match the remote protocol version 2 ; terminating connection$",
         Reply(1, Zero_Guid), {}},
        {"value count beyond the unit's own bytes", true,
         Concat({Values_Unit(Op_Candidate, 1, eight, Source(10)), overclaimed}),
         R"(ERROR : Serializer is unable to perform \(de\)serialization:)", {}, {Item("cand", 1, eight, Source(10))}},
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
        const auto lost = mNode->Wait_For(R"(Setting inbound session (\d+) state to <pending>$)", Default_Timeout, offset);
        ASSERT_FALSE(lost.empty());
        EXPECT_TRUE(mNode->Saw("INFO : Connection lost in session " + lost[1] + "$", Default_Timeout, offset));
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
    EXPECT_TRUE(mNode->Saw("DEBUG : Received keepalive request, sequence number 7$", Default_Timeout, offset));
    Expect_Control_Alive();
}

TEST_F(Raw_Peer, FinalizeTerminatesTheSessionWhichStillDelivers) {
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(mNode->Port()));
    const std::string id = Handshake_On(peer);
    ASSERT_FALSE(id.empty());
    const size_t offset = mNode->Offset();
    ASSERT_TRUE(peer.Write(Finalize()));
    ASSERT_TRUE(mNode->Saw("Setting inbound session " + id + " state to <terminated>$", Default_Timeout, offset));
    ASSERT_TRUE(peer.Write(Values_Unit(Op_Best, 3, Small(8), Source(8))));
    EXPECT_TRUE(mNode->Saw("Received a valid best solution of length 3 generation 3 ", Default_Timeout, offset));
    EXPECT_EQ(Drain(), std::vector<std::string>{Item("best", 3, Small(8), Source(8))});
    Expect_Control_Alive();
}

// A second connection from a peer whose session is still operating is the
// one dropped; the first goes on.
TEST_F(Raw_Peer, SecondHandshakeOfAnOperatingPeerIsSuperseded) {
    CRaw_Peer twin;
    ASSERT_TRUE(twin.Connect(mNode->Port()));
    const size_t offset = mNode->Offset();
    const std::string id = Handshake_On(twin, Control_Guid);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(mNode->Saw("DEBUG : Superceding session ID " + Quote(Control_Guid) + "$", Default_Timeout, offset));
    EXPECT_TRUE(mNode->Saw("Setting inbound session " + id + " state to <terminated>$", Default_Timeout, offset));
    Expect_Control_Alive();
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
        const TBytes unit = Values_Unit(Op_Candidate, 100 + k, values, Source(0x100 + k));
        ASSERT_EQ(unit.size(), 65529u);
        burst.insert(burst.end(), unit.begin(), unit.end());
        expected.push_back(Item("cand", 100 + k, values, Source(0x100 + k)));
    }
    std::sort(expected.begin(), expected.end());
    const size_t offset = mNode->Offset();
    ASSERT_TRUE(peer.Write(burst));
    ASSERT_TRUE(mNode->Saw("Received a valid candidate of length 8185 generation " + std::to_string(100 + Count - 1) + " ",
                           60s, offset));
    const auto received = mNode->Matches(R"(Received a valid candidate of length 8185 generation (\d+) )", offset);
    ASSERT_EQ(received.size(), static_cast<size_t>(Count));
    for (int k = 0; k < Count; ++k) EXPECT_EQ(received[k][1], std::to_string(100 + k)) << "out of order";
    EXPECT_EQ(mNode->Count("state to <pending>$", offset), 0u);
    EXPECT_EQ(Drain(), expected);
    Expect_Control_Alive();
}

}  // namespace
}  // namespace e2e
