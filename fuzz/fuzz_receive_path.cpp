// Feeds arbitrary byte streams, cut into arbitrary chunks, through a session's
// receive path: the framing, the size checks, the decoding of every unit and
// the handling that follows (handshakes, keepalive replies, queued payloads,
// finalisation). No network: the bytes come from an in-memory source, and
// the replies the session writes go to one end of a socket pair whose other
// end is drained.
//
// Input layout:
//   byte 0   bit 0: the session is outbound (else inbound);
//            bits 1-3: the largest chunk, one of 0 (all at once), 1, 2, 9,
//            16, 64, 512, 4096 bytes;
//   byte 1   seed of the chunk lengths (each drawn from 1 to the largest);
//   rest     the byte stream as the peer would send it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#include "communicator/byte_source.h"
#include "communicator/communicator.h"
#include "communicator/session.h"
#include "fuzz_files.h"
#include "logger/logger.h"

namespace {

// One chunk at a time, as a socket that has exactly these bytes queued.
class CChunk_Source final : public IByte_Source {
  public:
    void Set(const std::uint8_t* data, std::size_t size) {
        mData = data;
        mLeft = size;
    }
    std::size_t Left() const { return mLeft; }

    std::uint64_t Fill() override { return mLeft; }

    ssize_t Read(std::uint8_t* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, mLeft);
        if (n > 0) std::memcpy(buffer, mData, n);
        mData += n;
        mLeft -= n;
        return static_cast<ssize_t>(n);
    }

  private:
    const std::uint8_t* mData = nullptr;
    std::size_t mLeft = 0;
};

// The reactor stops reading a session once its socket has been
// unregistered (every fault does that, also on a session that stays
// Terminated); the target learns of it from the session's own log line and
// stops feeding too. Log output is dropped unless QUORVEL_FUZZ_LOG asks for it.
class CUnregister_Watch final : public std::streambuf {
  public:
    explicit CUnregister_Watch(std::streambuf* echo) : mEcho(echo) {}
    bool Seen() const { return mSeen; }
    void Reset() { mSeen = false; }

  protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        if (std::string_view(text, static_cast<std::size_t>(size)).find("Unregistering") !=
            std::string_view::npos)
            mSeen = true;
        return mEcho ? mEcho->sputn(text, size) : size;
    }
    int overflow(int c) override {
        if (mEcho && c != traits_type::eof()) return mEcho->sputc(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    int sync() override { return mEcho ? mEcho->pubsync() : 0; }

  private:
    std::streambuf* mEcho;
    bool mSeen = false;
};

CUnregister_Watch* gWatch = nullptr;

void Drain(int fd) {
    std::uint8_t sink[4096];
    for (int i = 0; i < 1024 && ::read(fd, sink, sizeof sink) > 0; ++i) {
    }
}

// The receive path's contract: a pass that reports a lost connection has
// left the session Pending.
void Check_Result(bool ok, const CCommunicator::CSession& session) {
    if (!ok && session.Get_Session_State() != NSession_State::Pending) __builtin_trap();
}

constexpr std::size_t Largest_Chunk[8] = {0, 1, 2, 9, 16, 64, 512, 4096};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Debug level at least: the unregistration line is a Debug line.
    const bool echo = std::getenv("QUORVEL_FUZZ_LOG") != nullptr;
    static CUnregister_Watch watch(echo ? std::cout.rdbuf() : nullptr);
    gWatch = &watch;
    std::cout.rdbuf(&watch);
    const NDiagnostics_Level requested = fuzz::Fuzz_Log_Level();
    CLogger::Initialize(echo && requested > NDiagnostics_Level::Debug ? requested
                                                                      : NDiagnostics_Level::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool outbound = (data[0] & 1) != 0;
    const std::size_t largest = Largest_Chunk[(data[0] >> 1) & 7];
    std::uint32_t seed = 0x9E3779B9u ^ data[1];
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    // Replies must never block the pass: the session's end does not wait,
    // and the other end is emptied after every chunk.
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    {
        CCommunicator communicator;
        // An outbound session is never started here: its writes fail, and a
        // lost outbound session only queues a restart for a reactor that
        // does not exist.
        CCommunicator::CSession session =
            outbound ? CCommunicator::CSession(communicator, 1, "127.0.0.1", 9)
                     : CCommunicator::CSession(communicator, 1, pair[0]);
        // As after its connect: it has sent its request and awaits the
        // reply, the one state in which a reply is taken.
        if (outbound) session.Set_State(NSession_State::Handshaking);
        CChunk_Source source;
        gWatch->Reset();
        const auto watched = [&] {
            return !gWatch->Seen() && session.Get_Session_State() != NSession_State::Pending;
        };
        std::size_t offset = 0;
        while (offset < length && watched()) {
            std::size_t chunk = length - offset;
            if (largest != 0) {
                seed = seed * 1664525u + 1013904223u;
                chunk = std::min<std::size_t>(chunk, 1 + (seed >> 8) % largest);
            }
            source.Set(stream + offset, chunk);
            // One pass takes every queued byte unless the session is lost;
            // the bound only guards against a pass that stops early.
            for (int pass = 0; pass < 4 && source.Left() > 0 && watched(); ++pass) {
                Check_Result(session.Process_Incoming_Data(source), session);
            }
            offset += chunk - source.Left();
            if (source.Left() > 0) break;  // no longer read: the rest never is
            Drain(pair[1]);
        }
        // The peer closes the connection.
        if (watched()) {
            source.Set(nullptr, 0);
            const bool ok = session.Process_Incoming_Data(source);
            const NSession_State state = session.Get_Session_State();
            // Closing is always a fault, unless the peer had finalised.
            if (ok ? state != NSession_State::Terminated : state != NSession_State::Pending)
                __builtin_trap();
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
