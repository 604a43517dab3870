#include "island_runtime.h"

#include <algorithm>
#include <cstdarg>
#include <set>
#include <thread>

#include "start_barrier.h"

namespace islands {

CReporter::CReporter(const std::string& path)
    : mOut(path.empty() ? stdout : std::fopen(path.c_str(), "w")) {}

CReporter::~CReporter() {
    if (mOut != nullptr && mOut != stdout) std::fclose(mOut);
}

void CReporter::Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(mOut, "island %s\n", text);
    std::fflush(mOut);
}

bool Begin(const TIsland_Options& o, const std::string& engine, CIsland_Network& net,
           CReporter& out) {
    out.Line(
        "start function=%s dim=%zu evals=%llu pop=%zu seed=%llu engine=%s mode=%s "
        "migrants=%s",
        o.function.c_str(), o.dimension, static_cast<unsigned long long>(o.evaluations),
        o.population, static_cast<unsigned long long>(o.seed), engine.c_str(),
        o.isolated ? "isolated" : "cooperative", o.reevaluate ? "reevaluated" : "fitness");
    if (o.isolated) return true;
    std::string error;
    if (!net.Join(o.log_level, error)) {
        out.Line("error %s", error.c_str());
        return false;
    }
    out.Line("guid %s", Guid_Text(net.Local_Guid()).c_str());
    return true;
}

void Warm_Up(const TIsland_Options& o, std::span<const double> x, double fitness,
             CIsland_Network& net, CReporter& out) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.barrier_timeout));
    CStart_Barrier barrier;
    std::set<std::string> heard;
    // No greeting, and no start, before every listed peer can be reached:
    // an island whose greeting releases one receiver while the session to
    // another is still coming up could spend its whole budget before that
    // receiver starts, which drops what arrived meanwhile with the
    // greetings. Waiting here costs no evaluation, so both modes still
    // spend the same budget. The wait ends the moment the sessions operate.
    const bool linked =
        o.isolated || o.expect_outbound == 0 ||
        net.Outbound_Operating(o.expect_outbound,
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    auto collect = [&] {
        if (!linked || o.isolated) return;
        for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
            auto payload = net.Pop_Network_Best();
            if (!payload) break;
            heard.insert(Guid_Text(payload->source));
            // A neighbour released a moment earlier may already send
            // migrants (its last one, with a short budget): kept for the
            // optimiser, not lost among the greetings.
            if (payload->generation != 0) net.Hold(std::move(*payload));
        }
    };
    auto last_greeting = std::chrono::steady_clock::time_point{};
    auto greet = [&] {
        if (linked && !o.isolated) {
            net.Broadcast_Best(x, fitness, 0);
            last_greeting = std::chrono::steady_clock::now();
        }
        collect();
    };
    for (;;) {
        if (std::chrono::steady_clock::now() - last_greeting >= kGreeting_Interval) {
            greet();
        } else {
            collect();
        }
        if (linked && heard.size() >= o.expect_peers) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kArrival_Poll);
    }
    if (!linked || heard.size() < o.expect_peers) {
        if (!linked) out.Line("warning not every listed peer reachable before the timeout");
        out.Line("warning heard from %zu of %zu peers before the timeout", heard.size(),
                 o.expect_peers);
    }
    out.Line("ready peers=%zu", heard.size());
    // The neighbours may not have heard from this island yet: it goes on
    // greeting until the barrier lets every island go at the same moment.
    barrier.Arrive();
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (!barrier.Wait_Released(left, kGreeting_Interval, greet)) {
        out.Line("warning the start barrier did not open before the timeout, starting anyway");
    }
    out.Line("go at=%lld barrier=%s",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count()),
             barrier.Present() ? "launcher" : "none");
    // The greetings still queued are not dropped: a neighbour released a
    // moment earlier may already have sent a migrant behind them, and
    // Take_In_Migrants passes greetings by. Only the send count starts afresh.
    net.Reset_Sent();
}

std::uint64_t Take_In_Migrants(CIsland_Network& net, std::size_t dimension, bool reevaluate,
                               const TAccept_Fnc& accept, std::uint64_t& malformed) {
    std::uint64_t accepted = 0;
    for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
        auto payload = net.Pop_Best();
        if (!payload) payload = net.Pop_Candidate();
        if (!payload) break;
        if (payload->generation == 0) continue;  // a late greeting
        if (payload->values.size() != dimension + 1) {
            ++malformed;
            continue;
        }
        const std::span<const double> x(payload->values.data(), dimension);
        const std::optional<double> fitness =
            reevaluate ? std::nullopt : std::optional<double>(payload->values.back());
        if (accept(x, fitness)) ++accepted;
    }
    return accepted;
}

double Wall_Clock_Seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Report_Progress(CReporter& out, std::uint64_t evaluations, std::uint64_t generations,
                     double best, const CIsland_Network& net) {
    out.Line("progress evals=%llu gen=%llu best=%.17g sent=%llu received=%llu t=%.6f",
             static_cast<unsigned long long>(evaluations),
             static_cast<unsigned long long>(generations), best,
             static_cast<unsigned long long>(net.Sent()),
             static_cast<unsigned long long>(net.Received()), Wall_Clock_Seconds());
}

namespace {

// See Finish: the island's best once more, then the neighbours' migrants
// until each was heard from or the timeout passes.
void Final_Exchange(const TIsland_Options& o, const TRun_Summary& s, CIsland_Network& net,
                    CReporter& out) {
    if (o.isolated) return;
    if (!s.best_x.empty()) net.Broadcast_Best(s.best_x, s.best, Migrant_Generation(s.generations));
    if (o.expect_peers == 0) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.barrier_timeout));
    for (;;) {
        while (net.Pop_Best() || net.Pop_Candidate()) {
        }
        if (net.Received_By_Source().size() >= o.expect_peers) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kFinal_Exchange_Interval);
    }
    out.Line("warning final exchange heard from %zu of %zu peers", net.Received_By_Source().size(),
             o.expect_peers);
}

}  // namespace

int Finish(const TIsland_Options& o, const TRun_Summary& s, CIsland_Network& net, CReporter& out) {
    Final_Exchange(o, s, net, out);
    out.Line(
        "summary best=%.17g evals=%llu gen=%llu sent=%llu received=%llu accepted=%llu "
        "malformed=%llu seconds=%.3f",
        s.best, static_cast<unsigned long long>(s.evaluations),
        static_cast<unsigned long long>(s.generations), static_cast<unsigned long long>(net.Sent()),
        static_cast<unsigned long long>(net.Received()),
        static_cast<unsigned long long>(s.accepted), static_cast<unsigned long long>(s.malformed),
        s.seconds);
    for (const auto& [source, count] : net.Received_By_Source()) {
        out.Line("source %s received=%llu", source.c_str(), static_cast<unsigned long long>(count));
    }
    out.Line("done");

    std::string error;
    const auto finalize_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(o.finalize_timeout));
    if (!net.Leave(finalize_timeout, error)) {
        out.Line("error %s", error.c_str());
        return 2;
    }
    out.Line("finalized");
    return 0;
}

}  // namespace islands
