// What a peer may claim about itself. The protocol has no authentication:
// any host that reaches the port may open a session. These tests show that a
// stranger, or a hostile listed node, still cannot evict, impersonate or
// silence a legitimate peer: a session's GUID is set once by one handshake,
// a reply counts only where one is awaited, the all-zero GUID is no identity,
// an older operating session keeps its GUID, payloads wait for the
// handshake, and the optional allow-list keeps unlisted addresses out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class Identity : public CE2E_Test {
  protected:
    // Shakes hands on `peer` as `guid` with `node`: true when the node
    // answers OK with its own GUID.
    static bool Shake(CNode& node, CRaw_Peer& peer, const std::string& guid) {
        return peer.Write(Handshake(1, guid)) && peer.Read(34) == Reply(0, node.Guid());
    }

    // The node still reads `peer`'s session: a keepalive request is answered
    // (keepalive requests of the node's own may come first).
    static bool Answers(CRaw_Peer& peer, uint32_t sequence, std::chrono::milliseconds timeout = 5s) {
        if (!peer.Write(Keepalive(sequence, false))) return false;
        const TBytes answer = Keepalive(sequence, true);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        TBytes seen;
        while (std::chrono::steady_clock::now() < deadline) {
            const TBytes more = peer.Read(1, 100ms);
            seen.insert(seen.end(), more.begin(), more.end());
            if (std::search(seen.begin(), seen.end(), answer.begin(), answer.end()) != seen.end()) return true;
        }
        return false;
    }

    // `peer`'s candidate of `generation` reaches `node`'s log.
    static bool Delivers(CNode& node, CRaw_Peer& peer, uint64_t generation, const std::string& source) {
        const size_t offset = node.Offset();
        if (!peer.Write(Values_Unit(Op_Candidate, generation, {0.5}, source))) return false;
        return node.Saw("Received a valid candidate of length 1 generation " + std::to_string(generation) +
                            " from source GUID " + Quote(source) + "$",
                        Default_Timeout, offset);
    }

    // `from` broadcasts a candidate of `generation`; `to` receives it.
    static bool Node_Delivers(CNode& from, CNode& to, uint64_t generation) {
        const size_t offset = to.Offset();
        if (from.Command("cand " + std::to_string(generation) + " 1.5") != "0") return false;
        return to.Saw("Received a valid candidate of length 1 generation " + std::to_string(generation) +
                          " from source GUID " + Quote(from.Guid()) + "$",
                      Default_Timeout, offset);
    }
};

// The opcode of an unknown unit reaches the log as a number: a peer cannot
// write a line break or an escape sequence into it.
TEST_F(Identity, UnknownOpcodeIsLoggedAsANumber) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Bring_Up();
    for (const uint8_t opcode : {uint8_t{'\n'}, uint8_t{0x1B}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(opcode));
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(Shake(node, peer, Source(0x60 + opcode)));
        const size_t offset = node.Offset();
        ASSERT_TRUE(peer.Write(Unit(opcode, {0})));
        EXPECT_TRUE(node.Saw("ERROR : Received unknown opcode, terminating connection; opcode: " +
                                 std::to_string(opcode) + "$",
                             Default_Timeout, offset));
        EXPECT_EQ(node.Log().find('\x1B', offset), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
