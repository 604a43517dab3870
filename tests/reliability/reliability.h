// Shared pieces of the reliability tests: hosts in network namespaces of the
// test's own (a bridge in one namespace, one veth per host), and tracking of
// a continuous exchange between node processes of the end-to-end harness.
// Every wait polls with a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace reliability {

using namespace std::chrono_literals;
using e2e::CNode;

// Why this process cannot build namespaces (empty when it can).
std::string Namespaces_Unavailable();
// Why faults cannot be injected with nftables (empty when they can).
std::string Nftables_Unavailable();
// Why a link cannot be delayed with vde's switch and wirefilter (empty when
// it can).
std::string Vde_Unavailable();

// Hosts 10.77.0.1, 10.77.0.2, ... each in a namespace of its own, joined by a
// bridge in a further namespace. Everything is removed on destruction, and
// leftovers of earlier runs whose process has gone are removed first.
class CHost_Network {
  public:
    explicit CHost_Network(std::size_t hosts);
    ~CHost_Network();
    CHost_Network(const CHost_Network&) = delete;
    CHost_Network& operator=(const CHost_Network&) = delete;

    // Empty when the network was built; else what failed.
    const std::string& Error() const { return mError; }
    std::string Host_Namespace(std::size_t host) const;
    std::string Address(std::size_t host) const;
    // Takes host's link down or up (the bridge side of its veth pair).
    bool Set_Link(std::size_t host, bool up);
    // Faults inside a host, with nftables on its interface: every packet
    // in and out dropped (the host is cut off while its link stays up, as
    // behind a failed switch port: no reset, no error), a share of them
    // dropped at random, or none. Each call replaces the host's earlier
    // fault.
    enum class NFault { None, Partition, Loss };
    bool Set_Fault(std::size_t host, NFault fault, int loss_percent = 0);
    // Sends every packet to and from host through a wire that holds it back
    // by `delay` ms in each direction (wirefilter's syntax: "50+20" is 30 to
    // 70 ms at random): the host's veth is replaced by a tap, joined to a
    // tap on the bridge by a vde switch at each end and wirefilter between
    // them. The host's interface keeps its name and address, so Set_Fault
    // and Set_Link still apply. Call it before anything runs on the host.
    bool Delay_Link(std::size_t host, const std::string& delay);

  private:
    bool Run(const std::string& command);
    // Starts `argv` with its output in `log` and its stdin on mHelper_Input;
    // -1 when it cannot.
    pid_t Start_Helper(const std::vector<std::string>& argv, const std::string& log);
    // Waits (bounded) until `ready` holds, or `helper` has ended; on
    // failure mError quotes the first line of the helper's `log`.
    bool Until_Ready(pid_t helper, const std::string& log, const std::function<bool()>& ready);
    void Stop_Helpers();

    std::string mPrefix;
    std::size_t mHosts;
    std::string mError;
    // The vde processes of delayed links. Their stdin is a pipe whose write
    // end only this object holds: vde_switch and wirefilter leave at the end
    // of their input, so none outlives a test that dies.
    std::vector<pid_t> mHelpers;
    int mHelper_Input = -1;
    int mHelper_Output = -1;
    std::unique_ptr<e2e::CTemp_Dir> mWires;
};

// Makes the calling thread work in a named network namespace for its
// lifetime; processes forked meanwhile are born in it.
class CIn_Namespace {
  public:
    explicit CIn_Namespace(const std::string& name);
    ~CIn_Namespace();
    CIn_Namespace(const CIn_Namespace&) = delete;
    CIn_Namespace& operator=(const CIn_Namespace&) = delete;
    bool Ok() const { return mOk; }

  private:
    int mOriginal = -1;
    bool mOk = false;
};

// Continuous exchange: every member broadcasts a small candidate on every
// Pump with a generation of its own counter; Newest tells which generation of
// a source a receiver has logged since an offset.
class CExchange {
  public:
    void Add(CNode& node) { mMembers.push_back(&node); }
    void Remove(CNode& node);
    const std::vector<CNode*>& Members() const { return mMembers; }

    // One broadcast from every member (bounded wait for each answer); the
    // longest time a member's broadcast took is kept.
    void Pump(std::chrono::milliseconds answer_timeout = 60s);
    // Pump every `interval` for `duration`.
    void Pump_For(std::chrono::milliseconds duration, std::chrono::milliseconds interval = 100ms);
    // Every later generation is at least `base`.
    void Set_Generation_Base(std::uint64_t base) { mGeneration = base; }
    std::chrono::milliseconds Longest_Broadcast() const { return mLongest; }

    // Pump until every member has received a generation >= base from every
    // other member (logged at or after the member's offset in `offsets`).
    // Returns, per "from->to" pair, the milliseconds from the call until
    // that delivery was seen; missing pairs are left out on time-out.
    std::map<std::string, std::int64_t> Until_Mesh(std::uint64_t base,
                                                   const std::map<CNode*, std::size_t>& offsets,
                                                   std::chrono::milliseconds timeout);

  private:
    std::vector<CNode*> mMembers;
    std::uint64_t mGeneration = 1;
    std::chrono::milliseconds mLongest{0};
};

// Highest generation of a candidate from `source` that `to` logged at or
// after `from`; 0 when none.
std::uint64_t Newest_From(CNode& to, const std::string& source, std::size_t from);

// Offsets of every node's log now.
std::map<CNode*, std::size_t> Offsets(const std::vector<CNode*>& nodes);

// "a->b 120 ms, ..." and the largest value.
std::string Describe(const std::map<std::string, std::int64_t>& times,
                     std::int64_t* largest = nullptr);

using e2e::Death_Of;

// A positive number from the environment, or `fallback`.
long Env_Number(const char* name, long fallback);

// Resident memory a soaked node may gain: the sanitizers' own bookkeeping
// grows with the memory touched.
#if defined(__SANITIZE_THREAD__)
// The race detector's shadow and history grow with the memory touched.
constexpr long Rss_Slack_Kb = 128 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the (reduced, see Small_Quarantine) quarantine.
constexpr long Rss_Slack_Kb = 48 * 1024;
#else
constexpr long Rss_Slack_Kb = 12 * 1024;
#endif

// AddressSanitizer holds up to 256 MB of freed memory back before reusing
// it, which would hide any growth; nodes started afterwards get a small
// quarantine.
void Small_Quarantine();

using e2e::TProcess_Usage;
using e2e::Usage_Of;

// Prints each node's resident memory and descriptors from `start` to `end`
// (one entry a node, in order) and expects them to have grown by at most
// `descriptor_slack` descriptors and Rss_Slack_Kb.
void Expect_Usage_Within(const std::vector<CNode*>& nodes, const std::vector<TProcess_Usage>& start,
                         const std::vector<TProcess_Usage>& end, long descriptor_slack);

// Tells every node to finalise at once (each waits for its peers' finalize
// units) and expects each to report success within a minute.
void Expect_All_Finalise(const std::vector<CNode*>& nodes);

}  // namespace reliability
