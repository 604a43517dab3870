/*
 * Works out a local run as plain data: who each task's peers are, which port it gets, and the
 * texts written or shown for it. Local_Layout checks the ports, gets the peer lists from
 * Topology_Peers and builds the table; the text functions then read that table, using a task id as
 * its position in the vector. Free_Port_Block is a separate search that finds a base port by
 * binding candidates on the loopback address.
 */
#include "layout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "paths.h"

namespace launcher {

std::string TTask::Endpoint() const {
    return std::string(kLocal_Address) + ":" + std::to_string(port);
}

namespace {

std::optional<std::uint64_t> Digits(const std::string& text) {
    // Nineteen digits stay below 10^19, and 64 unsigned bits hold about 1.8 * 10^19, so strtoull
    // cannot overflow.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(text.c_str(), nullptr, 10);
}

// One step of the SplitMix64 generator: it advances the caller's state and returns a mixed copy.
// Unsigned arithmetic wraps by definition, so every platform gets the same sequence; a changed
// constant or shift would change every random topology.
std::uint64_t Splitmix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// K distinct peers per task, drawn from a seed every host shares by a
// generator written out, so that every launcher draws the same lists.
std::vector<std::vector<int>> Random_Peers(int count, int k, std::uint64_t seed) {
    // One state runs through all tasks, so a list depends on the draws made for the tasks before
    // it. The order of the loops is part of the result.
    std::uint64_t state = seed;
    std::vector<std::vector<int>> lists;
    for (int task = 0; task < count; ++task) {
        std::vector<int> pool;
        for (int j = 0; j < count; ++j) {
            if (j != task) pool.push_back(j);
        }
        // A partial Fisher-Yates shuffle: each position swaps with itself or a later one, so no
        // peer is drawn twice. With 4 tasks, task 1 has the pool {0, 2, 3}; a first value with
        // remainder 2 modulo 3 gives {3, 2, 0}, and the next draw chooses between 2 and 0.
        for (int position = 0; position < k; ++position) {
            const std::uint64_t value = Splitmix64(state);
            // At least 1 here: the pool has count - 1 entries and the caller has made sure that k
            // is below count.
            const auto left =
                static_cast<std::uint64_t>(pool.size()) - static_cast<std::uint64_t>(position);
            const auto pick =
                static_cast<std::size_t>(position) + static_cast<std::size_t>(value % left);
            std::swap(pool[static_cast<std::size_t>(position)], pool[pick]);
        }
        pool.resize(static_cast<std::size_t>(k));
        std::sort(pool.begin(), pool.end());
        lists.push_back(pool);
    }
    return lists;
}

bool Port_Block_Free(long base, int count) {
    std::vector<int> held;
    bool free = true;
    for (long port = base; port < base + count && free; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        held.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A bind without listening is enough to tell whether the port is taken; the first failure
        // ends the loop.
        free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    for (const int fd : held) ::close(fd);
    return free;
}

// The port in `address` stays 0, which makes the kernel choose one; getsockname then tells which.
std::optional<long> Any_Free_Port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::optional<long> port;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// An unset variable gives 0, which means no reservation, while a malformed or too large one gives
// nothing and makes the search fail.
std::optional<long> Environment_Number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    const auto value = Digits(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<long>(*value);
}

}  // namespace

std::optional<std::vector<std::vector<int>>> Topology_Peers(const std::string& topology,
                                                            int count) {
    const std::string prefix = "random:";
    if (topology.compare(0, prefix.size(), prefix) == 0) {
        const std::string rest = topology.substr(prefix.size());
        const std::size_t colon = rest.find(':');
        // "random:3:7" gives k 3 and seed 7, and "random:3" gives seed 0; "random:3:" is refused,
        // because its seed is empty.
        const auto k = Digits(rest.substr(0, colon));
        const auto seed = colon == std::string::npos ? std::optional<std::uint64_t>(0)
                                                     : Digits(rest.substr(colon + 1));
        // A task has only count - 1 others to choose from; Random_Peers relies on this check.
        if (!k || !seed || *k >= static_cast<std::uint64_t>(count)) return std::nullopt;
        return Random_Peers(count, static_cast<int>(*k), *seed);
    }
    if (topology != "mesh" && topology != "ring" && topology != "ring2") return std::nullopt;
    std::vector<std::vector<int>> lists;
    for (int task = 0; task < count; ++task) {
        // The set sorts the ids and merges equal ones: in a "ring2" of two tasks both neighbours
        // of task 0 are task 1, listed once.
        std::set<int> peers;
        if (topology == "mesh") {
            for (int j = 0; j < count; ++j) peers.insert(j);
        } else {
            peers.insert((task + 1) % count);
            // Adding count before the subtraction keeps the remainder from going negative: task 0
            // of 4 gets 3.
            if (topology == "ring2") peers.insert((task + count - 1) % count);
        }
        // Takes out the task itself, which "mesh" has added and which a ring of one task names as
        // its own neighbour.
        peers.erase(task);
        lists.emplace_back(peers.begin(), peers.end());
    }
    return lists;
}

// Searches the peer lists backwards: in a "ring" of 4, task 0 hears from task 3. The result
// follows the order of the table.
std::vector<int> Hears_From(const std::vector<TTask>& tasks, int index) {
    std::vector<int> senders;
    for (const TTask& task : tasks) {
        if (std::find(task.peers.begin(), task.peers.end(), index) != task.peers.end()) {
            senders.push_back(task.index);
        }
    }
    return senders;
}

std::optional<TPort_Range> Ephemeral_Range() {
    std::ifstream source("/proc/sys/net/ipv4/ip_local_port_range");
    long first = 0;
    long last = 0;
    if (!(source >> first >> last) || !(0 < first && first <= last)) return std::nullopt;
    return TPort_Range{first, last};
}

std::optional<long> Free_Port_Block(int count, const std::optional<TPort_Range>& ephemeral) {
    const auto first = Environment_Number("QUORVEL_PORT_BASE");
    const auto size = Environment_Number("QUORVEL_PORT_COUNT");
    if (!first || !size) return std::nullopt;
    // A reservation counts only when both numbers are positive, and then the ephemeral range plays
    // no part. With base 20000, size 10 and a count of 4, the bases tried are 20000 to 20006.
    if (*first > 0 && *size > 0) {
        for (long base = *first; base <= *first + *size - count; ++base) {
            if (Port_Block_Free(base, count)) return base;
        }
        return std::nullopt;
    }
    // Below the ephemeral range from 10000 up (or from 1025 when the range
    // starts low), and above it; tried in an order that differs from run to
    // run, so that runs side by side seldom try the same block.
    const auto [low, high] = ephemeral.value_or(TPort_Range{32768, 60999});
    const long lowest = low - count >= 10000 ? 10000 : 1025;
    std::vector<long> candidates;
    for (long port = lowest; port <= low - count; ++port) candidates.push_back(port);
    for (long port = high + 1; port < 65536 - count; ++port) candidates.push_back(port);
    // This port is only a starting offset into the candidates, not a base port itself.
    const auto start = Any_Free_Port();
    if (candidates.empty() || !start) return std::nullopt;
    const auto total = static_cast<long>(candidates.size());
    for (long attempt = 0; attempt < 200; ++attempt) {
        // With the range 32768 to 60999 and 8 tasks there are 27289 candidates. A start of 40000
        // gives position 12711, which is port 22711; the next attempt is 97 positions on, at
        // 22808.
        const long base = candidates[static_cast<std::size_t>((*start + attempt * 97) % total)];
        if (Port_Block_Free(base, count)) return base;
    }
    return std::nullopt;
}

std::optional<std::vector<TTask>> Local_Layout(int count, long base_port,
                                               const std::string& topology,
                                               const std::optional<TPort_Range>& ephemeral) {
    const long highest = base_port + count - 1;
    if (count < 1 || base_port < 1 || highest > 65535) return std::nullopt;
    // Two closed intervals overlap when each starts no later than the other ends: 4 tasks from
    // 32765 reach 32768 and are refused when the range starts there. Without a known range this
    // check is left out.
    if (ephemeral && base_port <= ephemeral->second && highest >= ephemeral->first) {
        return std::nullopt;
    }
    const auto peers = Topology_Peers(topology, count);
    if (!peers) return std::nullopt;
    std::vector<TTask> tasks;
    for (int index = 0; index < count; ++index) {
        // The index equals the position in the vector; Node_List_Text and Describe look peers up
        // by it.
        tasks.push_back(TTask{index, static_cast<int>(base_port + index),
                              (*peers)[static_cast<std::size_t>(index)]});
    }
    return tasks;
}

bool Allow_List_Holds(const std::vector<TTask>& tasks) {
    // Every task has the same address here: a task lists that address as
    // soon as it lists anyone.
    for (const TTask& task : tasks) {
        if (task.peers.empty() && !Hears_From(tasks, task.index).empty()) return false;
    }
    return true;
}

std::string Settings_Text(const TTask& task, bool allow_list) {
    std::string text = std::string("[general]\nnode-file = ") + kNode_File +
                       "\n\n[network]\nbind-address = " + kLocal_Address +
                       "\nbind-port = " + std::to_string(task.port) + "\n";
    // This has to come before the [debug] section, or the key would land there instead of in
    // [network].
    if (allow_list) text += "allow-list = true\n";
    // A node without peers would otherwise report an empty node list as an
    // error.
    if (task.peers.empty()) text += "\n[debug]\nlocal-only = true\n";
    return text;
}

std::string Node_List_Text(const std::vector<TTask>& tasks, const TTask& task) {
    std::string text;
    for (const int peer : task.peers)
        text += tasks[static_cast<std::size_t>(peer)].Endpoint() + "\n";
    return text;
}

std::string Describe(const std::vector<TTask>& tasks, const TTask& task,
                     const std::string& directory) {
    std::string peers;
    for (const int peer : task.peers) {
        if (!peers.empty()) peers += ' ';
        peers += std::to_string(peer);
        peers += '=';
        peers += tasks[static_cast<std::size_t>(peer)].Endpoint();
    }
    return "quorvel-run: task " + std::to_string(task.index) + " of " +
           std::to_string(tasks.size()) + " at " + task.Endpoint() + " in " + directory +
           ", peers " + (peers.empty() ? "none" : peers);
}

std::string Task_Directory(const std::string& workdir, int index) {
    return Join_Path(Join_Path(workdir, "local"), std::to_string(index));
}

std::string Id_List(const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

}  // namespace launcher
