// One island of the island-model demo: a differential-evolution optimiser
// that, every few generations, broadcasts its best solution and a few
// members to its peers and takes in what they sent in place of its worst
// members.
//
// Output protocol (one line each, prefixed "island " so that a launcher can
// tell them from the library's own log lines): "guid", "ready", "progress",
// "summary", "source", "done", "finalized", "warning" and "error".
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>

#include "control_channel.h"
#include "differential_evolution.h"
#include "island_network.h"
#include "island_options.h"
#include "test_functions.h"

namespace islands {
namespace {

// Upper bound on payloads taken in per exchange, so a flood from the peers
// cannot starve the optimiser.
constexpr int kMax_Pops_Per_Exchange = 64;
constexpr std::chrono::milliseconds kGreeting_Interval{20};

class CReporter {
public:
    explicit CReporter(const std::string& path)
        : mOut(path.empty() ? stdout : std::fopen(path.c_str(), "w")) {}
    ~CReporter() {
        if (mOut != nullptr && mOut != stdout) std::fclose(mOut);
    }
    bool Ok() const { return mOut != nullptr; }

    // Writes "island " and the formatted text as one line, flushed.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(mOut, "island %s\n", text);
        std::fflush(mOut);
    }

private:
    std::FILE* mOut;
};

void Report_Progress(CReporter& out, const CDifferential_Evolution& de,
                     const CIsland_Network& net) {
    out.Line("progress evals=%llu gen=%llu best=%.9e sent=%llu received=%llu",
             static_cast<unsigned long long>(de.Evaluations()),
             static_cast<unsigned long long>(de.Generation()), de.Best_Fitness(),
             static_cast<unsigned long long>(net.Sent()),
             static_cast<unsigned long long>(net.Received()));
}

// Takes in what the peers sent since the last exchange. Returns how many
// migrants replaced a member.
std::uint64_t Take_In_Migrants(CDifferential_Evolution& de, CIsland_Network& net) {
    std::uint64_t accepted = 0;
    for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
        auto payload = net.Pop_Best();
        if (!payload) payload = net.Pop_Candidate();
        if (!payload) break;
        if (de.Accept_Migrant(payload->values)) ++accepted;
    }
    return accepted;
}

void Send_Emigrants(CDifferential_Evolution& de, CIsland_Network& net, std::size_t migrants) {
    net.Broadcast_Best(de.Best(), de.Generation());
    for (const auto& member : de.Sample_Members(migrants)) {
        net.Broadcast_Candidate(member, de.Generation());
    }
}

// Greets the peers with the initial best until `expect_peers` of them were
// heard from and, with the barrier, until the launcher says "go". The
// greetings are not migrants: they are dropped and not counted.
void Warm_Up(const TIsland_Options& o, CDifferential_Evolution& de, CIsland_Network& net,
             CControl_Channel& control, CReporter& out) {
    const std::chrono::duration<double> timeout(o.barrier_timeout);
    std::set<std::string> heard;
    bool ready = false;
    auto greet = [&] {
        if (!o.isolated) {
            net.Broadcast_Best(de.Best(), 0);
            for (int i = 0; i < kMax_Pops_Per_Exchange; ++i) {
                auto payload = net.Pop_Best();
                if (!payload) break;
                heard.insert(Guid_Text(payload->source));
            }
        }
        if (!ready && heard.size() >= o.expect_peers) {
            ready = true;
            out.Line("ready peers=%zu", heard.size());
        }
        return ready && !o.barrier;
    };
    const bool on_time =
        control.Wait_For(o.barrier ? "go" : "", timeout, kGreeting_Interval, greet);
    if (!ready) {
        out.Line("warning heard from %zu of %zu peers before the timeout", heard.size(),
                 o.expect_peers);
        out.Line("ready peers=%zu", heard.size());
    } else if (!on_time) {
        out.Line("warning no go command before the timeout, starting anyway");
    }
    if (!o.isolated) {
        // Greetings still queued are dropped; the queues are bounded, so a
        // few rounds empty them.
        for (int i = 0; i < 16 * kMax_Pops_Per_Exchange; ++i) {
            if (!net.Pop_Best() && !net.Pop_Candidate()) break;
        }
        net.Reset_Received();
    }
}

int Run(const TIsland_Options& o) {
    CReporter out(o.progress_file);
    if (!out.Ok()) {
        std::fprintf(stderr, "island: cannot write %s\n", o.progress_file.c_str());
        return 1;
    }
    const TTest_Function function = *Find_Test_Function(o.function);
    CDifferential_Evolution de(function, o.dimension, o.population, o.evaluations, o.seed,
                               std::chrono::nanoseconds(
                                   static_cast<std::int64_t>(o.eval_cost_us * 1000.0)));
    CIsland_Network net;
    CControl_Channel control;

    out.Line("start function=%s dim=%zu evals=%llu pop=%zu seed=%llu mode=%s",
             function.name.c_str(), o.dimension,
             static_cast<unsigned long long>(o.evaluations), o.population,
             static_cast<unsigned long long>(o.seed), o.isolated ? "isolated" : "cooperative");
    std::string error;
    if (!o.isolated) {
        if (!net.Join(o.log_level, error)) {
            out.Line("error %s", error.c_str());
            return 2;
        }
        out.Line("guid %s", Guid_Text(net.Local_Guid()).c_str());
    }

    de.Initialize();
    Warm_Up(o, de, net, control, out);

    const std::uint64_t progress_every =
        o.progress_every > 0 ? o.progress_every : std::max<std::uint64_t>(o.evaluations / 100, 1);
    std::uint64_t next_progress = 0;
    std::uint64_t accepted = 0;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (de.Evaluations() >= next_progress) {
            Report_Progress(out, de, net);
            next_progress = de.Evaluations() + progress_every;
        }
        if (!de.Step()) break;
        if (!o.isolated && de.Generation() % o.migrate_every == 0) {
            accepted += Take_In_Migrants(de, net);
            Send_Emigrants(de, net, o.migrants);
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    Report_Progress(out, de, net);
    out.Line("summary best=%.9e evals=%llu gen=%llu sent=%llu received=%llu accepted=%llu "
             "seconds=%.3f",
             de.Best_Fitness(), static_cast<unsigned long long>(de.Evaluations()),
             static_cast<unsigned long long>(de.Generation()),
             static_cast<unsigned long long>(net.Sent()),
             static_cast<unsigned long long>(net.Received()),
             static_cast<unsigned long long>(accepted), seconds.count());
    for (const auto& [source, count] : net.Received_By_Source()) {
        out.Line("source %s received=%llu", source.c_str(),
                 static_cast<unsigned long long>(count));
    }
    out.Line("done");

    if (o.barrier &&
        !control.Wait_For("finalize", std::chrono::duration<double>(o.barrier_timeout),
                          kGreeting_Interval, nullptr)) {
        out.Line("warning no finalize command before the timeout, finalizing anyway");
    }
    if (!net.Leave(error)) {
        out.Line("error %s", error.c_str());
        return 2;
    }
    out.Line("finalized");
    return 0;
}

}  // namespace
}  // namespace islands

int main(int argc, char** argv) {
    std::string error;
    const auto options = islands::Parse_Island_Options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "island: %s\n%s", error.c_str(), islands::Island_Usage().c_str());
        return 1;
    }
    return islands::Run(*options);
}
