// The table of a local run: N tasks on 127.0.0.1, task i at the base port
// plus i, with the node list its topology gives. The same table, files and
// environment as the Python launcher's for the same command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

inline constexpr const char* kLocal_Address = "127.0.0.1";
inline constexpr const char* kSettings_File = "quorvel.ini";
inline constexpr const char* kNode_File = "nodes.txt";

struct TTask {
    int index = 0;
    int port = 0;
    std::vector<int> peers;  // task ids of its node list, increasing

    std::string Endpoint() const;
};

using TPort_Range = std::pair<long, long>;

// The node list of every task for "mesh", "ring", "ring2" or
// "random:K[:SEED]"; nothing for another topology or a K the tasks cannot
// hold.
std::optional<std::vector<std::vector<int>>> Topology_Peers(const std::string& topology, int count);

// The tasks whose node lists name task `index`.
std::vector<int> Hears_From(const std::vector<TTask>& tasks, int index);

// This host's ephemeral port range, when it can be read.
std::optional<TPort_Range> Ephemeral_Range();

// A base port whose `count` ports were all free on 127.0.0.1, outside the
// ephemeral range (inside QUORVEL_PORT_BASE/QUORVEL_PORT_COUNT when the
// test wrapper reserved a block).
std::optional<long> Free_Port_Block(int count, const std::optional<TPort_Range>& ephemeral);

// The table; nothing when the ports do not fit or overlap the ephemeral
// range (a retried connect could be given such a port as its source port).
std::optional<std::vector<TTask>> Local_Layout(int count, long base_port,
                                               const std::string& topology,
                                               const std::optional<TPort_Range>& ephemeral);

// Whether, with --allow-list, every task lists every task it hears from.
bool Allow_List_Holds(const std::vector<TTask>& tasks);

std::string Settings_Text(const TTask& task, bool allow_list);
std::string Node_List_Text(const std::vector<TTask>& tasks, const TTask& task);
std::string Describe(const std::vector<TTask>& tasks, const TTask& task,
                     const std::string& directory);
std::string Task_Directory(const std::string& workdir, int index);
std::string Id_List(const std::vector<int>& ids);

}  // namespace launcher
