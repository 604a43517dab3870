// Writes the seed corpora of the fuzz targets into DIR/<target>/: streams of
// valid units (each prefixed with the receive target's two control bytes),
// and typical node and settings files.
//   fuzz_make_seeds DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// A unit that fails to encode yields no bytes, so it drops out of a concatenated stream without
// stopping the run.
TBytes Unit(pdu::ISerializable& unit) {
    pdu::TEncoded_Unit encoded;
    if (!pdu::Encode(unit, encoded)) return {};
    // A generic encoding is whole in its head.
    return encoded.mHead;
}

// Creates the target's directory on demand and replaces an earlier seed of the same name. Binary
// mode keeps line endings and unit bytes exactly as given.
void Write(const std::filesystem::path& path, const TBytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void Write(const std::filesystem::path& path, const std::string& text) {
    Write(path, TBytes(text.begin(), text.end()));
}

// Takes the left side by value, so a chain of units keeps appending to one moved buffer in stream
// order.
TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The receive target takes its chunk settings from these two bytes and starts the peer's stream at
// byte 2.
TBytes Receive_Seed(std::uint8_t flags, std::uint8_t seed, const TBytes& stream) {
    return TBytes{flags, seed} + stream;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    CLogger::Initialize(NDiagnostics_Level::None);
    const std::filesystem::path dir = argv[1];
    const GUID node{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID source{0xCAFEBABE, 0x0001, 0x0002, {9, 8, 7, 6, 5, 4, 3, 2}};

    pdu::CHandshake handshake;
    handshake.Set_GUID(node);
    pdu::CHandshake_Reply reply(NResponse_Code::OK);
    reply.Set_GUID(node);
    pdu::CHandshake_Reply refusal(NResponse_Code::Version_Mismatch);
    pdu::CKeepalive ping(7, false), pong(7, true);
    pdu::CIntermediate_Candidate candidate(42, {1.5, -0.0, 1e300}, source);
    pdu::CIntermediate_Candidate empty_candidate(1, {}, source);
    pdu::CBest_Solution best(43, {3.25}, source);
    pdu::CBest_Solution anonymous_best(44, {2.0}, Invalid_GUID);
    pdu::CFinalize finalize(true);

    // A candidate follows the finalize unit so that the corpus also holds a payload arriving after
    // finalisation.
    const TBytes inbound_talk = Unit(handshake) + Unit(candidate) + Unit(best) + Unit(ping) +
                                Unit(pong) + Unit(finalize) + Unit(candidate);
    // Starts with the reply because the target puts an outbound session in Handshaking, the one
    // state that takes one.
    const TBytes outbound_talk = Unit(reply) + Unit(ping) + Unit(candidate) + Unit(best);
    const auto receive = dir / "fuzz_receive_path";
    // flags: bit 0 outbound, bits 1-3 the largest chunk (index into 0, 1, 2,
    // 9, 16, 64, 512, 4096).
    Write(receive / "inbound-whole", Receive_Seed(0x00, 0, inbound_talk));
    Write(receive / "inbound-bytewise", Receive_Seed(0x02, 0, inbound_talk));
    // 0x06 has bit 0 clear, so inbound, and (0x06 >> 1) & 7 = 3 selects chunks of 1 to 9 bytes.
    Write(receive / "inbound-headers", Receive_Seed(0x06, 5, inbound_talk));
    Write(receive / "inbound-mixed", Receive_Seed(0x0A, 77, inbound_talk));
    Write(receive / "outbound-whole", Receive_Seed(0x01, 0, outbound_talk));
    Write(receive / "outbound-small", Receive_Seed(0x05, 3, outbound_talk));
    Write(receive / "refusal", Receive_Seed(0x01, 0, Unit(refusal)));
    // No handshake comes first here: an inbound session meets a candidate without values straight
    // away, then a best solution whose source is Invalid_GUID.
    Write(receive / "odd-candidates",
          Receive_Seed(0x08, 9, Unit(empty_candidate) + Unit(anonymous_best) + Unit(best)));
    // At eight bytes each, 8000 values take 64000 bytes; flags 0x0C cap a chunk at 512, so the
    // unit spans at least 125 chunks.
    pdu::CIntermediate_Candidate large(5, std::vector<double>(8000, 0.5), source);
    Write(receive / "large-candidate", Receive_Seed(0x0C, 1, Unit(handshake) + Unit(large)));

    const auto nodes = dir / "fuzz_node_list";
    Write(nodes / "single", std::string("127.0.0.1:12001\n"));
    Write(nodes / "several", std::string("10.0.0.7:12001\n192.168.1.20:80\r\n10.0.0.1:0\n"));
    Write(nodes / "range", std::string("10.0.0.254-10.0.1.1:12001\n"));
    // Ends at the highest IPv4 address, where a 32-bit counter stepping past the end would wrap to
    // 0.
    Write(nodes / "top-range", std::string("255.255.255.254-255.255.255.255:80\n"));
    // One above 65535, the largest 16-bit port.
    Write(nodes / "bad-port", std::string("10.0.0.1:65536\n"));
    Write(nodes / "trailing-blank", std::string("10.0.0.1:80x\n\n"));

    const auto settings = dir / "fuzz_settings";
    // The settings target writes nodes.txt to its scratch directory at start-up, so this name
    // resolves there. Seeds must not contain a slash, since that target skips such inputs.
    Write(settings / "full", std::string("[general]\nnode-file=nodes.txt\n[network]\n"
                                         "bind-address=10.0.0.1\nbind-port=12001\n[debug]\n"
                                         "local-only=false\nloopback-candidates=true\n"));
    // Names no node file, and spells the section and key in a different case from the full seed.
    Write(settings / "local-only",
          std::string("[DEBUG]\nLocal-Only=true\n[network]\nbind-port=80\n"));
    Write(settings / "bad-port", std::string("[network]\nbind-port=-1\n"));
    Write(settings / "empty-node-file", std::string("; comment\n[general]\nnode-file=\n"));
    Write(settings / "empty", std::string());
    return 0;
}
