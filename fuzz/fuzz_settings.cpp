// Feeds arbitrary bytes to the settings loader as the settings file itself,
// each run on a fresh configuration; the node file it may name is read from
// the scratch directory, where a valid one exists.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "fuzz_files.h"
#include "logger/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CLogger::Initialize(fuzz::Fuzz_Log_Level());
    fuzz::Write_File(fuzz::Scratch_Dir() / "nodes.txt", "127.0.0.1:12002\n10.0.0.1-10.0.0.3:7\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A settings file may name any path as its node file; keep the runs
    // inside the scratch directory (no device files, no pipes).
    if (std::find(data, data + size, '/') != data + size) return 0;
    const auto& dir = fuzz::Scratch_Dir();
    fuzz::Write_File(dir / "fuzz-settings.ini", data, size);
    fuzz::CIn_Scratch_Dir in_scratch;
    CConfig config;
    const bool ok = config.Load_Config(dir / "fuzz-settings.ini");
    if (ok && !config.Is_Local_Only() && config.Get_Node_Vector().empty()) __builtin_trap();
    if (ok && (config.Get_Bind_Address().empty())) __builtin_trap();
    return 0;
}
