// The smallest complete use of libquorvel: one node with the loopback switch
// on, so the payloads it broadcasts come back into its own incoming queues
// and can be taken out again with the two-call pop protocol.
//
// Runs in a fresh temporary working directory holding only its quorvel.ini,
// listens on 127.0.0.1 with a free port, and prints what it gets back.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

namespace fs = std::filesystem;

// Asks the system for an unused port on the loopback address.
int Free_Port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string To_Text(const GUID& guid) {
    wchar_t* wide = nullptr;
    support_StringFromCLSID(&guid, &wide);
    std::string text;
    for (const wchar_t* c = wide; *c != L'\0'; ++c) text += static_cast<char>(*c);
    support_CoTaskMemFree(wide);
    return text;
}

bool Check(int code, const char* call) {
    if (code == QUORVEL_OK) return true;
    std::cerr << call << " returned " << code << '\n';
    return false;
}

void Print(const char* kind, const std::vector<double>& values, std::uint64_t generation,
           const GUID& source) {
    std::cout << "  " << kind << " generation " << generation << " from " << To_Text(source) << ":";
    for (double v : values) std::cout << ' ' << v;
    std::cout << '\n';
}

using TPop = int (*)(double*, uint64_t*, uint64_t*, GUID*);
using THas = int (*)(bool*);

// Takes out everything waiting: a staging call learns the length, generation
// and source, a copy call fills a buffer of exactly that length. Returns the
// number of payloads taken out, or -1 when a call failed.
int Drain(const char* kind, THas has, TPop pop) {
    int count = 0;
    bool available = false;
    for (int i = 0; i < 100 && has(&available) == QUORVEL_OK && available; ++i) {
        std::uint64_t length = 0;
        std::uint64_t generation = 0;
        GUID source{};
        if (!Check(pop(nullptr, &length, &generation, &source), "staging pop")) return -1;
        std::vector<double> values(length);
        if (!Check(pop(values.data(), &length, &generation, &source), "copy pop")) return -1;
        Print(kind, values, generation, source);
        ++count;
    }
    return count;
}

bool Run() {
    const int port = Free_Port();
    if (port == 0) {
        std::cerr << "no free port on 127.0.0.1\n";
        return false;
    }

    if (!Check(quorvel_init(QUORVEL_LOG_INFO), "quorvel_init")) return false;
    bool ok = Check(quorvel_start("127.0.0.1", port), "quorvel_start");

    GUID node{};
    ok = ok && Check(quorvel_get_local_guid(&node), "quorvel_get_local_guid");
    if (ok) std::cout << "node " << To_Text(node) << " listens on 127.0.0.1:" << port << '\n';

    const GUID optimiser = Generate_GUIDv4();
    for (std::uint64_t generation = 1; ok && generation <= 3; ++generation) {
        const double g = static_cast<double>(generation);
        const double candidate[] = {g, g * 0.5, g * 0.25};
        ok = Check(quorvel_broadcast_candidate(candidate, 3, generation, &optimiser),
                   "quorvel_broadcast_candidate");
    }
    for (std::uint64_t generation = 1; ok && generation <= 2; ++generation) {
        double best[] = {10.0 * static_cast<double>(generation), -1.0};
        ok = Check(quorvel_broadcast_best(best, 2, generation, &optimiser),
                   "quorvel_broadcast_best");
    }

    if (ok) {
        std::cout << "received back:\n";
        const int candidates =
            Drain("candidate", quorvel_has_foreign_candidate, quorvel_pop_foreign_candidate);
        const int bests =
            Drain("best solution", quorvel_has_foreign_best, quorvel_pop_foreign_best);
        ok = candidates == 3 && bests == 2;
        if (!ok) std::cerr << "expected 3 candidates and 2 best solutions back\n";
    }

    ok = Check(quorvel_finalize(), "quorvel_finalize") && ok;
    ok = Check(quorvel_deinit(), "quorvel_deinit") && ok;
    return ok;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "quorvel_hello_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path old = fs::current_path();
    // local-only: this node has no peers, so no node list file is needed.
    std::ofstream(dir / "quorvel.ini")
        << "[debug]\nlocal-only = true\nloopback-candidates = true\n";
    fs::current_path(dir);

    const bool ok = Run();

    fs::current_path(old);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::cout << (ok ? "hello: done" : "hello: FAILED") << '\n';
    return ok ? 0 : 1;
}
