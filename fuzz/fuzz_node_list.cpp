// Feeds arbitrary bytes to the node list reader as the node file named by a
// fixed settings file, each run on a fresh configuration.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "fuzz_files.h"
#include "logger/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CLogger::Initialize(fuzz::Fuzz_Log_Level());
    fuzz::Write_File(fuzz::Scratch_Dir() / "quorvel.ini",
                     "[general]\nnode-file=fuzz-nodes.txt\n[network]\nbind-port=12001\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::Scratch_Dir();
    fuzz::Write_File(dir / "fuzz-nodes.txt", data, size);
    fuzz::CIn_Scratch_Dir in_scratch;
    CConfig config;
    const bool ok = config.Load_Config(dir / "quorvel.ini");
    // What was loaded is canonical IPv4 text; a successful load has records.
    if (ok && config.Get_Node_Vector().empty()) __builtin_trap();
    for (const auto& node : config.Get_Node_Vector()) {
        if (node.mAddress.empty() || node.mAddress.size() > 15) __builtin_trap();
    }
    return 0;
}
