// quorvel_node - drives one node through the public C interface, for the
// end-to-end tests. Reads one command per line from standard input and
// answers each with one or more lines that start with "@@ ", the last of which
// is "@@ <command> <result> ...". The library's own log lines share standard
// output; every answer is written with one call and flushed, so lines never
// interleave. End of input behaves like "exit".
//
// Values are written as "#" and the 16 hex digits of their IEEE-754 bits, so
// that a test can compare them bit for bit; on input both that form and any
// strtod number are accepted.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"

namespace {

void Answer(const std::string& text) {
    std::string line = "@@ " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string Guid_Text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool Parse_Guid(const std::string& text, GUID& g) {
    unsigned d1, d2, d3, b[8];
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g.Data1 = d1;
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

std::string Value_Text(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char text[20];
    std::snprintf(text, sizeof text, "#%016" PRIX64, bits);
    return text;
}

bool Parse_Values(const std::string& list, std::vector<double>& out) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) return false;
        if (item[0] == '#') {
            uint64_t bits = std::strtoull(item.c_str() + 1, nullptr, 16);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            out.push_back(v);
        } else {
            out.push_back(std::strtod(item.c_str(), nullptr));
        }
    }
    return true;
}

// FNV-1a over the raw bytes of the values: lets a test check a long payload
// without printing it.
uint64_t Fnv(const std::vector<double>& values) {
    uint64_t h = 14695981039346656037ull;
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(double); ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

GUID Local_Guid() {
    GUID g{};
    quorvel_get_local_guid(&g);
    return g;
}

using Pop_Fn = int (*)(double*, uint64_t*, uint64_t*, GUID*);

// One two-call pop; returns the staging call's code, or the copy call's when
// staging succeeded. On success fills the item description.
int Pop_One(Pop_Fn pop, std::string& item) {
    uint64_t length = 0, generation = 0;
    GUID source{};
    int rc = pop(nullptr, &length, &generation, &source);
    if (rc != QUORVEL_OK) return rc;
    std::vector<double> values(length);
    uint64_t copy_length = length;
    rc = pop(values.data(), &copy_length, &generation, &source);
    if (rc != QUORVEL_OK) return rc;
    std::ostringstream out;
    char fnv[24];
    std::snprintf(fnv, sizeof fnv, "%016" PRIX64, Fnv(values));
    out << copy_length << ' ' << generation << ' ' << Guid_Text(source) << ' ' << fnv;
    if (values.size() <= 64) {
        out << ' ';
        for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << Value_Text(values[i]);
    }
    item = out.str();
    return QUORVEL_OK;
}

int Broadcast(bool best, const std::vector<double>& values, uint64_t generation,
              const GUID& source) {
    if (best)
        return quorvel_broadcast_best(const_cast<double*>(values.data()), values.size(), generation,
                                      &source);
    return quorvel_broadcast_candidate(values.data(), values.size(), generation, &source);
}

class CDriver {
  public:
    ~CDriver() {
        if (mFinalizer.joinable()) mFinalizer.join();
        if (mStreamer.joinable()) mStreamer.join();
    }

    void Run() {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (!Execute(line)) break;
        }
    }

  private:
    // One thread initialises, another deinitialises, `rounds` times each,
    // as a program that breaks the calling rules would; ends deinitialised.
    void Init_Race(int rounds, int level) {
        std::atomic<int> inits{0};
        std::atomic<int> deinits{0};
        std::thread initialiser([&] {
            for (int k = 0; k < rounds; ++k)
                if (quorvel_init(level) == QUORVEL_OK) ++inits;
        });
        std::thread deinitialiser([&] {
            for (int k = 0; k < rounds; ++k)
                if (quorvel_deinit() == QUORVEL_OK) ++deinits;
        });
        initialiser.join();
        deinitialiser.join();
        if (quorvel_deinit() == QUORVEL_OK) ++deinits;
        mInitialized = false;
        Answer("init_race " + std::to_string(inits == deinits ? 0 : 1) + " " +
               std::to_string(inits.load()) + " " + std::to_string(deinits.load()));
    }

    bool Execute(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") {
            // A tidy end: deinitialise first when the test did not.
            const int rc = mInitialized ? quorvel_deinit() : QUORVEL_OK;
            Answer("quit " + std::to_string(rc));
            return false;
        }
        if (cmd == "exit") {
            // Leave with the library still running, as an optimiser that
            // forgets quorvel_deinit would.
            Answer("exit 0");
            return false;
        }
        if (cmd == "init") {
            int level = 3;
            in >> level;
            const int rc = quorvel_init(level);
            if (rc == QUORVEL_OK) mInitialized = true;
            Answer("init " + std::to_string(rc));
        } else if (cmd == "deinit") {
            const int rc = quorvel_deinit();
            if (rc == QUORVEL_OK) mInitialized = false;
            Answer("deinit " + std::to_string(rc));
        } else if (cmd == "start") {
            std::string address;
            int port = 0;
            in >> address >> port;
            int rc =
                address.empty() ? quorvel_start(nullptr, 0) : quorvel_start(address.c_str(), port);
            Answer("start " + std::to_string(rc));
        } else if (cmd == "guid") {
            GUID g{};
            int rc = quorvel_get_local_guid(&g);
            Answer("guid " + std::to_string(rc) + " " + Guid_Text(g));
        } else if (cmd == "cand" || cmd == "best") {
            Send_Values(cmd, in);
        } else if (cmd == "cand_n" || cmd == "best_n") {
            Send_Pattern(cmd, in);
        } else if (cmd == "has_cand" || cmd == "has_best") {
            bool available = false;
            int rc = cmd == "has_cand" ? quorvel_has_foreign_candidate(&available)
                                       : quorvel_has_foreign_best(&available);
            Answer(cmd + " " + std::to_string(rc) + " " + (available ? "1" : "0"));
        } else if (cmd == "pop_cand" || cmd == "pop_best") {
            std::string item;
            int rc = Pop_One(Pop_Of(cmd), item);
            Answer(cmd + " " + std::to_string(rc) + (rc == QUORVEL_OK ? " " + item : ""));
        } else if (cmd == "drain_cand" || cmd == "drain_best") {
            Drain(cmd);
        } else if (cmd == "finalize") {
            Answer("finalize " + std::to_string(quorvel_finalize()));
        } else if (cmd == "finalize_for") {
            unsigned long timeout_ms = 0;
            in >> timeout_ms;
            Answer("finalize_for " +
                   std::to_string(quorvel_finalize_for(static_cast<uint32_t>(timeout_ms))));
        } else if (cmd == "finalize_async") {
            if (mFinalizer.joinable()) mFinalizer.join();
            mFinalizer =
                std::thread([] { Answer("finalize " + std::to_string(quorvel_finalize())); });
            Answer("finalize_async 0");
        } else if (cmd == "init_race") {
            int rounds = 1000;
            int level = 4;
            in >> rounds >> level;
            Init_Race(rounds, level);
        } else if (cmd == "peers") {
            uint64_t outbound = 0, inbound = 0;
            const int rc = quorvel_get_peer_count(&outbound, &inbound);
            Answer("peers " + std::to_string(rc) + " " + std::to_string(outbound) + " " +
                   std::to_string(inbound));
        } else if (cmd == "stream") {
            Start_Stream(in);
        } else if (cmd == "hog_fds") {
            int above = 1024;
            in >> above;
            Hog_Fds(above);
        } else if (cmd == "free_fds") {
            for (int fd : mHogged) close(fd);
            Answer("free_fds 0 " + std::to_string(mHogged.size()));
            mHogged.clear();
        } else {
            Answer(cmd + " unknown");
        }
        return true;
    }

    // stream GEN RATE COUNT N: on a thread of its own, COUNT broadcasts of N
    // values at RATE a second, generations GEN, GEN+1, ..., all with the
    // local GUID as source. Answers "stream 0" at once and, when done,
    // "streamed 0 SENT LONGEST_US": the longest single call, so that a
    // test sees how long a broadcast held its caller.
    void Start_Stream(std::istringstream& in) {
        uint64_t generation = 0, rate = 0, count = 0, n = 0;
        in >> generation >> rate >> count >> n;
        if (rate == 0 || n == 0) {
            Answer("stream bad-arguments");
            return;
        }
        if (mStreamer.joinable()) mStreamer.join();
        mStreamer = std::thread([generation, rate, count, n] {
            std::vector<double> values(n);
            for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) + 0.25;
            const GUID source = Local_Guid();
            const auto period = std::chrono::microseconds(1'000'000 / rate);
            auto next = std::chrono::steady_clock::now();
            std::chrono::microseconds longest{0};
            uint64_t sent = 0;
            int rc = QUORVEL_OK;
            for (; sent < count && rc == QUORVEL_OK; ++sent) {
                std::this_thread::sleep_until(next);
                next += period;
                const auto begin = std::chrono::steady_clock::now();
                rc = quorvel_broadcast_candidate(values.data(), n, generation + sent, &source);
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - begin));
            }
            Answer("streamed " + std::to_string(rc) + " " + std::to_string(sent) + " " +
                   std::to_string(longest.count()));
        });
        Answer("stream 0");
    }

    static Pop_Fn Pop_Of(const std::string& cmd) {
        return cmd.find("cand") != std::string::npos ? quorvel_pop_foreign_candidate
                                                     : quorvel_pop_foreign_best;
    }

    // cand GEN V1,V2,... [SOURCE]
    static void Send_Values(const std::string& cmd, std::istringstream& in) {
        uint64_t generation = 0;
        std::string list, source_text;
        in >> generation >> list >> source_text;
        std::vector<double> values;
        GUID source = Local_Guid();
        if (!Parse_Values(list, values) ||
            (!source_text.empty() && !Parse_Guid(source_text, source))) {
            Answer(cmd + " bad-arguments");
            return;
        }
        Answer(cmd + " " + std::to_string(Broadcast(cmd == "best", values, generation, source)));
    }

    // cand_n GEN N [COUNT]: COUNT broadcasts back to back (default 1) of the N
    // values i + 0.5, generations GEN, GEN+1, ...; the k-th carries the local
    // GUID with k added to Data1, so that every one has a source of its own.
    static void Send_Pattern(const std::string& cmd, std::istringstream& in) {
        uint64_t generation = 0, n = 0, count = 1;
        in >> generation >> n >> count;
        std::vector<double> values(n);
        for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) + 0.5;
        GUID source = Local_Guid();
        const uint32_t base = source.Data1;
        std::string sources;
        int rc = QUORVEL_OK;
        for (uint64_t k = 0; k < count && rc == QUORVEL_OK; ++k) {
            source.Data1 = base + static_cast<uint32_t>(k);
            rc = Broadcast(cmd == "best_n", values, generation + k, source);
            // Appended in two steps: GCC 12 at -O3 reports a false -Wrestrict
            // overlap inside `const char* + std::string&&`.
            if (k != 0) sources += ',';
            sources += Guid_Text(source);
        }
        char fnv[24];
        std::snprintf(fnv, sizeof fnv, "%016" PRIX64, Fnv(values));
        Answer(cmd + " " + std::to_string(rc) + " " + fnv + " " + sources);
    }

    static void Drain(const std::string& cmd) {
        Pop_Fn pop = Pop_Of(cmd);
        const std::string kind = cmd.substr(6);
        int count = 0, rc = QUORVEL_OK;
        for (; count < 100000; ++count) {
            std::string item;
            rc = Pop_One(pop, item);
            if (rc != QUORVEL_OK) break;
            Answer("item " + kind + " " + item);
        }
        Answer(cmd + " " + std::to_string(rc == QUORVEL_NO_DATA ? 0 : rc) + " " +
               std::to_string(count));
    }

    // Fill every descriptor slot below `above` so that the next descriptors
    // the library gets are numbered `above` or higher.
    void Hog_Fds(int above) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = static_cast<rlim_t>(above) + 256;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted
                                 ? wanted
                                 : limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur < wanted) {
            Answer("hog_fds unsupported " + std::to_string(limit.rlim_cur));
            return;
        }
        int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0) {
            Answer("hog_fds failed " + std::to_string(errno));
            return;
        }
        mHogged.push_back(base);
        for (int i = 0; i < above + 16; ++i) {
            int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                Answer("hog_fds failed " + std::to_string(errno));
                return;
            }
            mHogged.push_back(fd);
            if (fd >= above - 1) break;
        }
        Answer("hog_fds 0 " + std::to_string(mHogged.size()));
    }

    bool mInitialized = false;
    std::thread mFinalizer;
    std::thread mStreamer;
    std::vector<int> mHogged;
};

}  // namespace

int main() {
    CDriver driver;
    driver.Run();
    return 0;
}
