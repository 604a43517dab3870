// The "[network] allow-list" setting: off unless the settings file says
// "true", turned off again by "false", left as it was by an absent key or a
// value that is neither (with a warning).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"

namespace {

class Allow_List_Setting : public ::testing::Test {
  protected:
    void SetUp() override {
        mOld_Directory = std::filesystem::current_path();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel_allow_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDirectory = pattern;
        std::filesystem::current_path(mDirectory);
        std::ofstream("nodes.txt") << "10.0.0.7:12001\n";
        CLogger::Initialize(NDiagnostics_Level::Info);
    }

    void TearDown() override {
        CLogger::Deinitialize();
        std::filesystem::current_path(mOld_Directory);
        std::error_code ignored;
        std::filesystem::remove_all(mDirectory, ignored);
    }

    // Loads `ini` into `config`; returns what was logged.
    static std::string Load(CConfig& config, const std::string& ini, bool& result) {
        std::ofstream("quorvel.ini", std::ios::trunc) << ini;
        testing::internal::CaptureStdout();
        result = config.Load_Config("quorvel.ini");
        return testing::internal::GetCapturedStdout();
    }

    std::filesystem::path mOld_Directory;
    std::filesystem::path mDirectory;
};

TEST_F(Allow_List_Setting, ReadAsTrueOrFalse) {
    struct TStep {
        const char* ini;
        bool on;
        const char* logged;  // a piece of the output, or "" for no allow-list line
    };
    // One object through all steps: each load builds on the one before.
    const std::vector<TStep> steps = {
        {"[network]\n", false, ""},
        {"[network]\nallow-list = true\n", true,
         "INFO : Option 'allow-list' set to true, accepting inbound connections only from "
         "addresses in the node list\n"},
        {"[general]\n", true, "INFO : Option 'allow-list' set to true"},
        {"[network]\nallow-list = yes\n", true,
         "WARN : Option 'allow-list' must be true or false, keeping it on: yes\n"},
        {"[network]\nallow-list = false\n", false, ""},
        {"[network]\nallow-list = TRUE\n", false,
         "WARN : Option 'allow-list' must be true or false, keeping it off: TRUE\n"},
    };
    CConfig config;
    EXPECT_FALSE(config.Is_Allow_List());
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.ini);
        bool result = false;
        config.Clear_Node_Vector();
        const std::string output = Load(config, step.ini, result);
        EXPECT_TRUE(result);
        EXPECT_EQ(config.Is_Allow_List(), step.on);
        if (*step.logged) {
            EXPECT_NE(output.find(step.logged), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("allow-list"), std::string::npos) << output;
        }
        EXPECT_EQ(config.Get_Node_Vector().size(), 1u);
    }
}

}  // namespace
