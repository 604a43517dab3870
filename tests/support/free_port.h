// Free TCP ports on 127.0.0.1 for test nodes. When the test runs outside a
// network namespace of its own, tests/support/isolated reserves a block of
// ports for it (QUORVEL_PORT_BASE, QUORVEL_PORT_COUNT) and ports come from
// that block only, so a node of a test running beside it, reconnecting to a
// port it once knew, never reaches this test's nodes. Without a block the
// kernel picks, which is safe inside a namespace that only this test uses.
// The Python tests and tools use python/free_ports.py, which works alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace test_support {

// The address of port `port` on 127.0.0.1.
inline sockaddr_in Loopback_Address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The local port of the socket `fd`; 0 when it has none.
inline std::uint16_t Local_Port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// The port `port` (0: any) could be bound on 127.0.0.1 a moment ago; returns
// the port bound, 0 when it could not be.
inline std::uint16_t Try_Bind(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const sockaddr_in address = Loopback_Address(port);
    std::uint16_t bound = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        bound = Local_Port(fd);
    close(fd);
    return bound;
}

// A port on 127.0.0.1 that was free a moment ago, from the reserved block
// when there is one (0 when none of it is free). Successive calls walk the
// block, so a test gets distinct ports until the block wraps.
inline std::uint16_t Free_Port() {
    const char* base_text = std::getenv("QUORVEL_PORT_BASE");
    const char* count_text = std::getenv("QUORVEL_PORT_COUNT");
    if (base_text == nullptr || count_text == nullptr) return Try_Bind(0);
    const long base = std::strtol(base_text, nullptr, 10);
    const long count = std::strtol(count_text, nullptr, 10);
    if (base <= 0 || count <= 0 || base + count > 65536) return 0;
    static std::atomic<long> next{getpid()};  // processes of one test start apart
    for (long tried = 0; tried < count; ++tried) {
        const auto port = static_cast<std::uint16_t>(base + next++ % count);
        if (Try_Bind(port) == port) return port;
    }
    return 0;
}

}  // namespace test_support
