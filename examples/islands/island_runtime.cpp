#include "island_runtime.h"

#include <cstdarg>
#include <set>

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
             CIsland_Network& net, CControl_Channel& control, CReporter& out) {
    const std::chrono::duration<double> timeout(o.barrier_timeout);
    std::set<std::string> heard;
    bool ready = false;
    bool linked = o.isolated || o.expect_outbound == 0;
    auto greet = [&] {
        // No greeting, and no start, before every listed peer can be
        // reached: an island whose greeting releases one receiver while
        // the session to another is still coming up could spend its whole
        // budget before that receiver starts, which drops what arrived
        // meanwhile with the greetings. Waiting here costs no evaluation,
        // so both modes still spend the same budget.
        if (!linked) linked = net.Outbound_Operating(o.expect_outbound);
        if (linked && !o.isolated) {
            net.Broadcast_Best(x, fitness, 0);
            for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
                auto payload = net.Pop_Best();
                if (!payload) break;
                heard.insert(Guid_Text(payload->source));
            }
        }
        if (!ready && linked && heard.size() >= o.expect_peers) {
            ready = true;
            out.Line("ready peers=%zu", heard.size());
        }
        return ready && !o.barrier;
    };
    const bool on_time =
        control.Wait_For(o.barrier ? "go" : "", timeout, kGreeting_Interval, greet);
    if (!ready) {
        if (!linked) out.Line("warning not every listed peer reachable before the timeout");
        out.Line("warning heard from %zu of %zu peers before the timeout", heard.size(),
                 o.expect_peers);
        out.Line("ready peers=%zu", heard.size());
    } else if (!on_time) {
        out.Line("warning no go command before the timeout, starting anyway");
    }
    if (!o.isolated) {
        // The queues are bounded, so a few rounds empty them.
        for (int i = 0; i < 16 * kMax_Pops_Per_Exchange; ++i) {
            if (!net.Pop_Best() && !net.Pop_Candidate()) break;
        }
        net.Reset_Received();
    }
}

std::uint64_t Take_In_Migrants(CIsland_Network& net, std::size_t dimension, bool reevaluate,
                               const TAccept_Fnc& accept, std::uint64_t& malformed) {
    std::uint64_t accepted = 0;
    for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
        auto payload = net.Pop_Best();
        if (!payload) payload = net.Pop_Candidate();
        if (!payload) break;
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

int Finish(const TIsland_Options& o, const TRun_Summary& s, CIsland_Network& net,
           CControl_Channel& control, CReporter& out) {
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

    if (o.barrier && !control.Wait_For("finalize", std::chrono::duration<double>(o.barrier_timeout),
                                       kGreeting_Interval, nullptr)) {
        out.Line("warning no finalize command before the timeout, finalizing anyway");
    }
    std::string error;
    if (!net.Leave(error)) {
        out.Line("error %s", error.c_str());
        return 2;
    }
    out.Line("finalized");
    return 0;
}

}  // namespace islands
