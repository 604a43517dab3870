// Helpers of the configuration fuzz targets: a scratch directory of the
// process and writing an input to a file in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "logger/logger.h"

namespace fuzz {

// Created once, below the system's temporary directory; removed when the
// process exits normally.
inline const std::filesystem::path& Scratch_Dir() {
    struct TDir {
        std::filesystem::path mPath;
        TDir() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            mPath = pattern;
        }
        ~TDir() {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    };
    static const TDir dir;
    return dir.mPath;
}

// The log threshold of a fuzz run: none, unless QUORVEL_FUZZ_LOG names a
// level (0 to 5) for looking at what one input does.
inline NDiagnostics_Level Fuzz_Log_Level() {
    const char* level = std::getenv("QUORVEL_FUZZ_LOG");
    return level ? static_cast<NDiagnostics_Level>(std::atoi(level)) : NDiagnostics_Level::None;
}

// Works in the scratch directory for its lifetime, so that relative file
// names a loaded file gives never leave it; the fuzzer's own files (crash
// reports, corpus) stay relative to the directory it was started in.
class CIn_Scratch_Dir {
  public:
    CIn_Scratch_Dir() : mPrevious(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (mPrevious < 0 || ::chdir(Scratch_Dir().c_str()) != 0) std::abort();
    }
    ~CIn_Scratch_Dir() {
        if (::fchdir(mPrevious) != 0) std::abort();
        ::close(mPrevious);
    }
    CIn_Scratch_Dir(const CIn_Scratch_Dir&) = delete;
    CIn_Scratch_Dir& operator=(const CIn_Scratch_Dir&) = delete;

  private:
    int mPrevious;
};

inline void Write_File(const std::filesystem::path& path, const std::uint8_t* data,
                       std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void Write_File(const std::filesystem::path& path, const std::string& text) {
    Write_File(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace fuzz
