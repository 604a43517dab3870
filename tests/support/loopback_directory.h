// A working directory of a test program's own, holding the settings the API
// tests need: the loopback switch on, so that broadcasts fill the node's own
// queues without any peer, and no node list file. Register it once a
// program with testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace test_support {

class Loopback_Directory : public testing::Environment {
  public:
    // `prefix` names the directory below the system's temporary one; the
    // process id follows it, so that programs running beside it never meet.
    explicit Loopback_Directory(std::string prefix) : mPrefix(std::move(prefix)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        mOld = fs::current_path();
        mDir = fs::temp_directory_path() / (mPrefix + std::to_string(::getpid()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        std::ofstream(mDir / "quorvel.ini") << "[debug]\nloopback-candidates = true\n";
        fs::current_path(mDir);
    }
    void TearDown() override {
        namespace fs = std::filesystem;
        fs::current_path(mOld);
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

  private:
    std::string mPrefix;
    std::filesystem::path mOld;
    std::filesystem::path mDir;
};

}  // namespace test_support
