// Shared pieces of the benchmark programs: the candidate unit as it travels
// on the wire (so the baselines send exactly the bytes the library sends),
// command-line options, clocks, latency statistics, process figures (CPU
// time, resident size, established TCP sockets) and plain blocking sockets.
//
// Every program prints its figures as one line "RESULT key=value ..." on
// standard output; the orchestrator collects these lines. Timestamps are
// steady-clock nanoseconds, which on Linux is one clock for all processes,
// so a sender's start and a receiver's last arrival can be compared.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BENCH_PAUSE() _mm_pause()
#else
#define BENCH_PAUSE() ((void)0)
#endif

namespace bench {

// ---- generations with a meaning of their own -------------------------------
// Generation 0 is a readiness probe; data units count up from 1; the stop
// marker is far above any data generation, so a bounded queue that drops its
// lowest generation always keeps it. Its first value carries the sent count.
constexpr std::uint64_t Probe_Generation = 0;
constexpr std::uint64_t Stop_Generation = 1ULL << 62;

// ---- clocks -----------------------------------------------------------------
inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- options: --name value pairs after the role -----------------------------
class COptions {
  public:
    COptions(int argc, char** argv, int first) {
        for (int i = first; i + 1 < argc; i += 2) {
            std::string key = argv[i];
            if (key.rfind("--", 0) == 0) key = key.substr(2);
            mValues[key] = argv[i + 1];
        }
    }
    long long num(const std::string& key, long long fallback) const {
        auto it = mValues.find(key);
        return it == mValues.end() ? fallback : std::atoll(it->second.c_str());
    }
    double real(const std::string& key, double fallback) const {
        auto it = mValues.find(key);
        return it == mValues.end() ? fallback : std::atof(it->second.c_str());
    }
    std::string text(const std::string& key, const std::string& fallback) const {
        auto it = mValues.find(key);
        return it == mValues.end() ? fallback : it->second;
    }
    std::vector<int> ports(const std::string& key) const {
        std::vector<int> out;
        std::stringstream list(text(key, ""));
        std::string item;
        while (std::getline(list, item, ','))
            if (!item.empty()) out.push_back(std::atoi(item.c_str()));
        return out;
    }

  private:
    std::map<std::string, std::string> mValues;
};

// ---- the candidate unit on the wire -----------------------------------------
// 9-byte header (magic "MEID", payload size, opcode 3), generation, value
// count, the values, then the source identifier in its 24-byte form. All
// little-endian, which on the supported hosts is the in-memory order.
constexpr std::uint32_t Header_Magic = 0x4449454D;
constexpr std::uint8_t Opcode_Intermediate_Candidate = 3;
constexpr std::size_t Header_Size = 9;
constexpr std::size_t Max_Unit_Size = 65535;

struct TBench_GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};

inline std::size_t unit_size(std::size_t values) { return Header_Size + 40 + 8 * values; }

template <typename T>
inline void put(std::uint8_t*& at, const T& value) {
    std::memcpy(at, &value, sizeof(T));
    at += sizeof(T);
}

template <typename T>
inline T get(const std::uint8_t*& at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    at += sizeof(T);
    return value;
}

// Encodes one unit into out (resized to the unit's length).
inline void encode_unit(std::vector<std::uint8_t>& out, std::uint64_t generation,
                        const double* values, std::size_t count, const TBench_GUID& source) {
    out.resize(unit_size(count));
    std::uint8_t* at = out.data();
    put<std::uint32_t>(at, Header_Magic);
    put<std::uint32_t>(at, static_cast<std::uint32_t>(unit_size(count) - Header_Size));
    put<std::uint8_t>(at, Opcode_Intermediate_Candidate);
    put<std::uint64_t>(at, generation);
    put<std::uint64_t>(at, count);
    std::memcpy(at, values, 8 * count);
    at += 8 * count;
    put<std::uint32_t>(at, source.Data1);
    put<std::uint16_t>(at, source.Data2);
    put<std::uint16_t>(at, source.Data3);
    put<std::uint64_t>(at, 8);
    std::memcpy(at, source.Data4, 8);
}

struct TUnit {
    std::uint64_t mGeneration = 0;
    std::vector<double> mValues;
    TBench_GUID mSource;
};

// Decodes a whole unit of `length` bytes; false when it is not a well-formed
// candidate unit.
inline bool decode_unit(const std::uint8_t* data, std::size_t length, TUnit& unit) {
    if (length < unit_size(0)) return false;
    const std::uint8_t* at = data;
    if (get<std::uint32_t>(at) != Header_Magic) return false;
    const std::uint32_t payload = get<std::uint32_t>(at);
    if (get<std::uint8_t>(at) != Opcode_Intermediate_Candidate) return false;
    if (Header_Size + payload != length) return false;
    unit.mGeneration = get<std::uint64_t>(at);
    const std::uint64_t count = get<std::uint64_t>(at);
    if (unit_size(count) != length) return false;
    unit.mValues.resize(count);
    std::memcpy(unit.mValues.data(), at, 8 * count);
    at += 8 * count;
    unit.mSource.Data1 = get<std::uint32_t>(at);
    unit.mSource.Data2 = get<std::uint16_t>(at);
    unit.mSource.Data3 = get<std::uint16_t>(at);
    (void)get<std::uint64_t>(at);
    std::memcpy(unit.mSource.Data4, at, 8);
    return true;
}

inline TBench_GUID baseline_guid(std::uint32_t seed) {
    TBench_GUID g;
    g.Data1 = 0x51A7B000u + seed;
    g.Data2 = 0x4000;
    g.Data3 = 0x4000;
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<std::uint8_t>(0x80u + static_cast<std::uint32_t>(i) + seed);
    return g;
}

inline std::vector<double> make_values(std::size_t count) {
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = 0.5 + static_cast<double>(i) * 1.25;
    return values;
}

// ---- latency statistics -----------------------------------------------------
inline double percentile_us(std::vector<std::int64_t> samples_ns, double share) {
    if (samples_ns.empty()) return 0.0;
    std::sort(samples_ns.begin(), samples_ns.end());
    std::size_t index =
        static_cast<std::size_t>(share * static_cast<double>(samples_ns.size() - 1) + 0.5);
    if (index >= samples_ns.size()) index = samples_ns.size() - 1;
    return static_cast<double>(samples_ns[index]) / 1000.0;
}

inline void print_latency(const char* system, std::size_t values,
                          const std::vector<std::int64_t>& samples) {
    std::printf(
        "RESULT kind=rt system=%s values=%zu count=%zu median_us=%.3f p99_us=%.3f min_us=%.3f\n",
        system, values, samples.size(), percentile_us(samples, 0.5), percentile_us(samples, 0.99),
        percentile_us(samples, 0.0));
    std::fflush(stdout);
}

// ---- process figures --------------------------------------------------------
// CPU time (user + system) of the whole process, all threads, in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

inline int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Number of this process's TCP sockets in the ESTABLISHED state: matches the
// socket inodes among our descriptors with /proc/net/tcp.
inline int established_sockets() {
    std::set<unsigned long> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char path[300];
            char target[128];
            std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
            const ssize_t n = readlink(path, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
        }
        closedir(dir);
    }
    int count = 0;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // column titles
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode;
        if (state == "01" && inodes.count(inode)) ++count;
    }
    return count;
}

// ---- plain blocking sockets -------------------------------------------------
inline void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int listen_on(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        std::perror("bind/listen");
        std::exit(2);
    }
    return fd;
}

inline int accept_one(int listener) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        std::perror("accept");
        std::exit(2);
    }
    set_nodelay(fd);
    return fd;
}

// Connects to a loopback port, retrying for at most `seconds`.
inline int connect_to(int port, double seconds) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
    while (now_ns() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            set_nodelay(fd);
            return fd;
        }
        close(fd);
        sleep_ms(5);
    }
    std::fprintf(stderr, "could not connect to port %d\n", port);
    std::exit(2);
}

inline bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads whole units from a blocking stream socket through one large buffer,
// so several queued units cost one recv.
class CUnit_Reader {
  public:
    explicit CUnit_Reader(int fd) : mFd(fd), mBuffer(1 << 18) {}

    // Next unit's bytes, or false at end of stream / on a malformed header.
    bool next(const std::uint8_t*& data, std::size_t& length) {
        if (mConsumed > 0) {
            mStart += mConsumed;
            mConsumed = 0;
        }
        if (!fill(Header_Size)) return false;
        std::uint32_t payload;
        std::memcpy(&payload, &mBuffer[mStart + 4], 4);
        const std::size_t total = Header_Size + payload;
        if (total > Max_Unit_Size) return false;
        if (!fill(total)) return false;
        data = &mBuffer[mStart];
        length = total;
        mConsumed = total;
        return true;
    }

  private:
    bool fill(std::size_t wanted) {
        if (mEnd - mStart >= wanted) return true;
        if (mStart > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mStart, mEnd - mStart);
            mEnd -= mStart;
            mStart = 0;
        }
        while (mEnd < wanted) {
            const ssize_t n = recv(mFd, mBuffer.data() + mEnd, mBuffer.size() - mEnd, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            mEnd += static_cast<std::size_t>(n);
        }
        return true;
    }

    int mFd;
    std::vector<std::uint8_t> mBuffer;
    std::size_t mStart = 0;
    std::size_t mEnd = 0;
    std::size_t mConsumed = 0;
};

}  // namespace bench
