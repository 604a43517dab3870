// One library node per process for the benchmarks. The working directory
// holds the node's quorvel.ini and node list; the role comes first on the
// command line:
//
//   echo  --seconds S                  pop every candidate and broadcast it back
//   ping  --values N --count K --warmup W --seconds S
//   recv  --seconds S [--kind tp|fan]  pop in a loop, count until the stop marker
//   send  --values N --seconds T --peers M [--kind tp|fan]
//   idle  --settle S --seconds W --expect E [--slices K]
//   hold  --seconds S                  a started node that stays silent
//   scale --out DIR                    one node of a quorvel-run --local layout
//                                      (bench/scale.py): readiness, idle, broadcasts
//   selectpass --sessions K --passes P [--backend select|epoll|poll]
//                                      one wait of the reactor over K
//                                      connected sockets, timed without a
//                                      library node: select as the reactor
//                                      once called it, or the library's
//                                      CSock_Set with either backend
//
// Readiness: a stream's sender waits until its sessions to all receivers
// operate (quorvel_wait_for_peers); a round trip's pinging node broadcasts
// probes (generation 0) until the echoing node has broadcast one back, so
// no data unit is sent before the sessions operate in both directions. The library gives no
// blocking wait, so the poppers spin on the pop call with a short pause.
//
// Processes end with _exit once their figures are printed: finalisation
// would wait for peers that the orchestrator has already stopped.
#include <quorvel.h>
#include <sched.h>
#include <sys/select.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench_common.h"
#include "support/sock_set.h"

using namespace bench;

namespace {

GUID gSelf{};
std::vector<double> gPopped;

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

void start_node() {
    if (quorvel_init(QUORVEL_LOG_NONE) != QUORVEL_OK || quorvel_start(nullptr, 0) != QUORVEL_OK) {
        std::fprintf(stderr, "node failed to start\n");
        finish(2);
    }
    quorvel_get_local_guid(&gSelf);
}

// One staged pop plus its copy; false when nothing was waiting.
bool pop_candidate(std::uint64_t& generation, GUID& source) {
    std::uint64_t length = 0;
    if (quorvel_pop_foreign_candidate(nullptr, &length, &generation, &source) != QUORVEL_OK)
        return false;
    gPopped.resize(length);
    return quorvel_pop_foreign_candidate(gPopped.data(), &length, &generation, &source) ==
           QUORVEL_OK;
}

// Pause instructions between two empty polls; set by --poll-pause.
int gPoll_Pause = 16;
// Give the core away between empty polls (--poll-yield 1), so the spinning
// caller never keeps the reactor thread waiting for a core.
bool gPoll_Yield = false;

void pause_briefly() {
    for (int i = 0; i < gPoll_Pause; ++i) BENCH_PAUSE();
    if (gPoll_Yield) sched_yield();
}

void broadcast(const std::vector<double>& values, std::uint64_t generation) {
    quorvel_broadcast_candidate(values.data(), values.size(), generation, &gSelf);
}

std::int64_t deadline_after(double seconds) {
    return now_ns() + static_cast<std::int64_t>(seconds * 1e9);
}

// Probes until `peers` distinct sources have answered one; false on timeout.
bool await_peers(const std::vector<double>& probe, long peers, double seconds) {
    std::set<std::string> answered;
    const std::int64_t deadline = deadline_after(seconds);
    std::int64_t next_probe = 0;
    std::uint64_t generation;
    GUID source;
    while (static_cast<long>(answered.size()) < peers && now_ns() < deadline) {
        if (now_ns() >= next_probe) {
            broadcast(probe, Probe_Generation);
            next_probe = now_ns() + 20'000'000;
        }
        if (pop_candidate(generation, source)) {
            answered.insert(std::string(reinterpret_cast<const char*>(&source), sizeof source));
        } else {
            sleep_ms(1);
        }
    }
    return static_cast<long>(answered.size()) >= peers;
}

int role_echo(const COptions& options) {
    start_node();
    const std::int64_t deadline = deadline_after(options.real("seconds", 60));
    std::uint64_t generation;
    GUID source;
    std::uint64_t spins = 0;
    while (true) {
        if (pop_candidate(generation, source)) {
            if (generation == Stop_Generation) break;
            broadcast(gPopped, generation);
        } else {
            pause_briefly();
            if ((++spins & 1023) == 0 && now_ns() >= deadline) break;
        }
    }
    finish(0);
}

int role_ping(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1));
    const long count = static_cast<long>(options.num("count", 1000));
    const long warmup = static_cast<long>(options.num("warmup", 100));
    const std::int64_t deadline = deadline_after(options.real("seconds", 60));
    start_node();
    const std::vector<double> payload = make_values(values);
    if (!await_peers(payload, 1, 10.0)) {
        std::fprintf(stderr, "echo node did not answer\n");
        finish(3);
    }
    std::vector<std::int64_t> samples;
    samples.reserve(static_cast<std::size_t>(count));
    std::uint64_t generation;
    GUID source;
    for (long i = 1; i <= warmup + count; ++i) {
        const std::uint64_t wanted = static_cast<std::uint64_t>(i);
        const std::int64_t t0 = now_ns();
        broadcast(payload, wanted);
        // Stale probe answers (generation 0) may still come in; skip them.
        std::uint64_t spins = 0;
        while (!(pop_candidate(generation, source) && generation == wanted)) {
            pause_briefly();
            if ((++spins & 1023) == 0 && now_ns() >= deadline) {
                std::fprintf(stderr, "round trip %ld timed out\n", i);
                finish(4);
            }
        }
        const std::int64_t t1 = now_ns();
        if (i > warmup) samples.push_back(t1 - t0);
    }
    for (int i = 0; i < 3; ++i) broadcast(payload, Stop_Generation);
    print_latency("lib", values, samples);
    sleep_ms(50);
    finish(0);
}

int role_recv(const COptions& options) {
    const std::string kind = options.text("kind", "tp");
    start_node();
    const std::int64_t deadline = deadline_after(options.real("seconds", 30));
    std::uint64_t received = 0, peer_sent = 0, probes = 0;
    std::int64_t first = 0, last = 0;
    std::size_t values = 0;
    bool stopped = false, data_seen = false;
    std::uint64_t generation;
    GUID source;
    std::uint64_t spins = 0;
    std::vector<double> probe_answer(1, 0.0);
    while (true) {
        if (pop_candidate(generation, source)) {
            if (generation == Stop_Generation) {
                peer_sent = gPopped.empty() ? 0 : static_cast<std::uint64_t>(gPopped[0]);
                stopped = true;
                break;
            }
            if (generation == Probe_Generation) {
                ++probes;
                if (!data_seen) broadcast(probe_answer, Probe_Generation);
                continue;
            }
            data_seen = true;
            const std::int64_t t = now_ns();
            if (received == 0) first = t;
            last = t;
            ++received;
            values = gPopped.size();
        } else {
            pause_briefly();
            if ((++spins & 1023) == 0 && now_ns() >= deadline) break;
        }
    }
    std::printf(
        "RESULT kind=%s-recv system=lib values=%zu received=%llu peer_sent=%llu first_ns=%lld "
        "last_ns=%lld "
        "stopped=%d probes=%llu\n",
        kind.c_str(), values, static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(peer_sent), static_cast<long long>(first),
        static_cast<long long>(last), stopped ? 1 : 0, static_cast<unsigned long long>(probes));
    finish(0);
}

int role_send(const COptions& options) {
    const std::string kind = options.text("kind", "tp");
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1024));
    const double seconds = options.real("seconds", 2.0);
    const long peers = static_cast<long>(options.num("peers", 1));
    start_node();
    const std::vector<double> payload = make_values(values);
    // A stream needs only the sender's own sessions: once they operate,
    // every unit reaches its receiver.
    if (quorvel_wait_for_peers(static_cast<std::uint64_t>(peers), 15000) != QUORVEL_OK) {
        std::fprintf(stderr, "not every receiver's session is operating\n");
        finish(3);
    }
    std::uint64_t sent = 0;
    const std::int64_t start = now_ns();
    const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    for (std::uint64_t generation = 1;; ++generation) {
        if ((generation & 15) == 0 && now_ns() >= deadline) break;
        broadcast(payload, generation);
        ++sent;
    }
    const std::int64_t end = now_ns();
    std::vector<double> stop = payload;
    stop[0] = static_cast<double>(sent);
    for (int i = 0; i < 3; ++i) broadcast(stop, Stop_Generation);
    std::printf("RESULT kind=%s-send system=lib values=%zu sent=%llu start_ns=%lld end_ns=%lld\n",
                kind.c_str(), values, static_cast<unsigned long long>(sent),
                static_cast<long long>(start), static_cast<long long>(end));
    // Give the receivers time to drain before this node's sessions go away.
    sleep_ms(static_cast<int>(options.num("linger-ms", 500)));
    finish(0);
}

// CPU over a window after the sessions settled, in slices for the spread,
// plus resident size and the number of established connections.
int role_idle(const COptions& options) {
    const double settle = options.real("settle", 2.0);
    const double seconds = options.real("seconds", 10.0);
    const long expect = static_cast<long>(options.num("expect", 0));
    const int slices = static_cast<int>(options.num("slices", 10));
    start_node();
    const std::int64_t settle_deadline = deadline_after(settle);
    while (now_ns() < settle_deadline && established_sockets() < expect) sleep_ms(20);
    sleep_ms(300);
    const int connected_before = established_sockets();
    const long rss_kb = resident_kb();
    const int threads = thread_count();
    std::vector<double> slice_pct;
    const double cpu0 = process_cpu_seconds();
    const std::int64_t t0 = now_ns();
    double cpu_previous = cpu0;
    std::int64_t t_previous = t0;
    for (int i = 1; i <= slices; ++i) {
        const std::int64_t slice_end = t0 + static_cast<std::int64_t>(seconds * 1e9 * i / slices);
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::max<std::int64_t>(0, slice_end - now_ns())));
        const double cpu = process_cpu_seconds();
        const std::int64_t t = now_ns();
        slice_pct.push_back(100.0 * (cpu - cpu_previous) /
                            (static_cast<double>(t - t_previous) / 1e9));
        cpu_previous = cpu;
        t_previous = t;
    }
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    const double cpu_pct = 100.0 * (process_cpu_seconds() - cpu0) / wall;
    std::sort(slice_pct.begin(), slice_pct.end());
    std::printf(
        "RESULT kind=idle system=lib expect=%ld established=%d established_after=%d rss_kb=%ld "
        "threads=%d "
        "window_s=%.3f cpu_pct=%.4f slice_min_pct=%.4f slice_max_pct=%.4f\n",
        expect, connected_before, established_sockets(), rss_kb, threads, wall, cpu_pct,
        slice_pct.empty() ? 0.0 : slice_pct.front(), slice_pct.empty() ? 0.0 : slice_pct.back());
    finish(0);
}

int role_hold(const COptions& options) {
    start_node();
    const std::int64_t deadline = deadline_after(options.real("seconds", 30));
    while (now_ns() < deadline) sleep_ms(100);
    finish(0);
}

std::vector<int> task_list(const char* name) {
    std::vector<int> ids;
    const char* text = std::getenv(name);
    if (text == nullptr) return ids;
    std::stringstream list(text);
    std::string id;
    while (std::getline(list, id, ',')) {
        if (!id.empty()) ids.push_back(std::atoi(id.c_str()));
    }
    return ids;
}

void sleep_until_ns(std::int64_t when) {
    const std::int64_t left = when - now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// One node of a layout laid out by quorvel-run: waits for its outbound
// sessions, sends one best solution carrying its task id to all of them and
// pops until it has one from every task that lists it ("heard all"). Then it
// follows the plan the orchestrator writes (DIR/plan: monotonic ns of the
// idle window's start and end and of the broadcast window's start and end):
// CPU over the idle window, resident memory, and CPU while it broadcasts a
// best solution of 64 values every 10 ms and pops all that arrives.
int role_scale(const COptions& options) {
    const std::string out = options.text("out", ".");
    const int task = std::atoi(std::getenv("QUORVEL_TASK") ? std::getenv("QUORVEL_TASK") : "0");
    const std::vector<int> peers = task_list("QUORVEL_PEERS");
    const std::vector<int> hears = task_list("QUORVEL_HEARS_FROM");
    const std::int64_t started = now_ns();
    start_node();
    if (quorvel_wait_for_peers(peers.size(), 120000) != QUORVEL_OK) {
        std::fprintf(stderr, "task %d: outbound sessions not operating\n", task);
        finish(3);
    }
    const std::int64_t outbound_ready = now_ns();
    std::vector<double> probe{static_cast<double>(task)};
    quorvel_broadcast_best(probe.data(), probe.size(), 1, &gSelf);
    std::set<int> heard;
    const std::int64_t deadline = deadline_after(120);
    std::vector<double> popped(QUORVEL_MAX_PAYLOAD_LENGTH);
    std::uint64_t length = 0, generation = 0;
    GUID source;
    auto pop_best = [&] {
        if (quorvel_pop_foreign_best(nullptr, &length, &generation, &source) != QUORVEL_OK)
            return false;
        return quorvel_pop_foreign_best(popped.data(), &length, &generation, &source) == QUORVEL_OK;
    };
    while (heard.size() < hears.size() && now_ns() < deadline) {
        if (pop_best()) {
            if (generation == 1 && length == 1) heard.insert(static_cast<int>(popped[0]));
        } else {
            sleep_ms(1);
        }
    }
    const std::int64_t heard_all = now_ns();
    {
        std::ofstream ready(out + "/heard-" + std::to_string(task));
        ready << started << " " << outbound_ready << " " << heard_all << " " << heard.size() << " "
              << hears.size() << "\n";
    }
    std::int64_t plan[4] = {0, 0, 0, 0};
    while (now_ns() < deadline) {
        std::ifstream file(out + "/plan");
        if (file >> plan[0] >> plan[1] >> plan[2] >> plan[3]) break;
        sleep_ms(50);
    }
    if (plan[0] == 0) finish(4);
    sleep_until_ns(plan[0]);
    const double idle0 = process_cpu_seconds();
    const std::int64_t idle_t0 = now_ns();
    sleep_until_ns(plan[1]);
    const double idle1 = process_cpu_seconds();
    const std::int64_t idle_t1 = now_ns();
    const long rss_kb = resident_kb();
    const int threads = thread_count();
    sleep_until_ns(plan[2]);
    const std::vector<double> best = make_values(64);
    const double busy0 = process_cpu_seconds();
    const std::int64_t busy_t0 = now_ns();
    std::uint64_t sent = 0, received = 0;
    for (std::int64_t tick = busy_t0; tick < plan[3]; tick += 10'000'000) {
        sleep_until_ns(tick);
        quorvel_broadcast_best(const_cast<double*>(best.data()), best.size(), 2 + sent, &gSelf);
        ++sent;
        while (pop_best()) ++received;
    }
    const double busy1 = process_cpu_seconds();
    const std::int64_t busy_t1 = now_ns();
    // Counted last: with 128 nodes in full mesh /proc/net/tcp has 32,000
    // lines, and reading it in every node at once is not a node's cost.
    const int established = established_sockets();
    std::ofstream result(out + "/result-" + std::to_string(task));
    result << "task=" << task << " peers=" << peers.size() << " hears=" << hears.size()
           << " established=" << established << " threads=" << threads << " rss_kb=" << rss_kb
           << " idle_cpu_s=" << (idle1 - idle0)
           << " idle_s=" << static_cast<double>(idle_t1 - idle_t0) / 1e9
           << " busy_cpu_s=" << (busy1 - busy0)
           << " busy_s=" << static_cast<double>(busy_t1 - busy_t0) / 1e9 << " sent=" << sent
           << " received=" << received << "\n";
    result.close();
    finish(0);
}

// The select pass of a reactor with K sessions, without a node: K connected
// loopback sockets plus a listener in one set, one of them readable, timed
// as the reactor does it (copy the set, select, walk every socket with
// FD_ISSET). Prints microseconds per pass.
int role_selectpass(const COptions& options) {
    const int sessions = static_cast<int>(options.num("sessions", 254));
    const long passes = static_cast<long>(options.num("passes", 20000));
    const int listener = listen_on(0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    const int port = ntohs(bound.sin_port);
    std::vector<int> watched{listener};
    // Both ends of K/2 loopback connections: the sessions of two nodes that
    // list each other, as one process sees them.
    for (int i = 0; i < sessions / 2; ++i) {
        const int fd = connect_to(port, 5.0);
        const int accepted = fd < 0 ? -1 : accept_one(listener);
        if (accepted < 0) {
            std::fprintf(stderr, "could not connect session %d\n", i);
            finish(2);
        }
        watched.push_back(fd);
        watched.push_back(accepted);
    }
    const std::string backend = options.text("backend", "select");
    // One session has a byte waiting, so every pass returns at once.
    const char byte = 1;
    if (::write(watched[1], &byte, 1) != 1) finish(2);
    long found = 0;
    int nfds = 0;
    double cpu0 = 0;
    std::int64_t t0 = 0;
    if (backend == "select") {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : watched) {
            if (fd >= FD_SETSIZE) {
                std::fprintf(stderr, "descriptor %d does not fit the select set\n", fd);
                finish(2);
            }
            FD_SET(fd, &set);
            nfds = std::max(nfds, fd + 1);
        }
        cpu0 = process_cpu_seconds();
        t0 = now_ns();
        for (long i = 0; i < passes; ++i) {
            fd_set ready = set;
            timeval timeout{1, 1};
            if (select(nfds, &ready, nullptr, nullptr, &timeout) <= 0) finish(2);
            for (int fd : watched) found += FD_ISSET(fd, &ready) ? 1 : 0;
        }
    } else {
        CSock_Set set(backend == "poll" ? CSock_Set::NBackend::Poll : CSock_Set::NBackend::Epoll);
        if (!set.Open()) finish(2);
        for (int fd : watched) {
            if (!set.Add(fd)) finish(2);
            nfds = std::max(nfds, fd + 1);
        }
        std::vector<int> ready;
        cpu0 = process_cpu_seconds();
        t0 = now_ns();
        for (long i = 0; i < passes; ++i) {
            if (set.Wait(std::chrono::microseconds{1'000'001}, ready) <= 0) finish(2);
            found += static_cast<long>(ready.size());
        }
    }
    const double wall_us = static_cast<double>(now_ns() - t0) / 1e3 / static_cast<double>(passes);
    const double cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(passes);
    std::printf(
        "RESULT kind=selectpass backend=%s sessions=%zu nfds=%d wall_us=%.3f cpu_us=%.3f "
        "found=%ld\n",
        backend.c_str(), watched.size() - 1, nfds, wall_us, cpu_us, found / passes);
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROLE [--option value]...\n", argv[0]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string role = argv[1];
    const COptions options(argc, argv, 2);
    gPoll_Pause = static_cast<int>(options.num("poll-pause", gPoll_Pause));
    gPoll_Yield = options.num("poll-yield", 0) != 0;
    if (role == "echo") return role_echo(options);
    if (role == "ping") return role_ping(options);
    if (role == "recv") return role_recv(options);
    if (role == "send") return role_send(options);
    if (role == "idle") return role_idle(options);
    if (role == "hold") return role_hold(options);
    if (role == "scale") return role_scale(options);
    if (role == "selectpass") return role_selectpass(options);
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 1;
}
