// The "[network] allow-list" setting: off unless the settings file switches
// it on (true, yes, on or 1, any case), turned off again by false, no, off
// or 0, left as it was by an absent key. A value that is no switch fails the
// load with an Error and marks a security fault, so that the node does not
// start with the list off that its owner meant on.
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

TEST_F(Allow_List_Setting, ReadInTheUsualSpellings) {
    struct TStep {
        const char* ini;
        bool result;
        bool on;
        bool fault;
        const char* logged;  // a piece of the output, or "" for no allow-list line
    };
    const char* on_line =
        "INFO : Option 'allow-list' set to true, accepting inbound connections only from "
        "addresses in the node list\n";
    // One object through all steps: each load builds on the one before.
    const std::vector<TStep> steps = {
        {"[network]\n", true, false, false, ""},
        {"[network]\nallow-list = true\n", true, true, false, on_line},
        {"[general]\n", true, true, false, on_line},
        {"[network]\nallow-list = false\n", true, false, false, ""},
        {"[network]\nallow-list = TRUE\n", true, true, false, on_line},
        {"[network]\nallow-list = Off\n", true, false, false, ""},
        {"[network]\nallow-list = yes\n", true, true, false, on_line},
        {"[network]\nallow-list = 0\n", true, false, false, ""},
        {"[network]\nallow-list = On\n", true, true, false, on_line},
        {"[network]\nallow-list = no\n", true, false, false, ""},
        {"[network]\nallow-list = 1\n", true, true, false, on_line},
        // Not guessed: the load fails and says why.
        {"[network]\nallow-list = ture\n", false, true, true,
         "ERROR : Option 'allow-list' must be true or false (yes/no, on/off, 1/0), refusing to "
         "initialize: ture\n"},
        {"[network]\nallow-list =\n", false, true, true, "refusing to initialize: \n"},
        {"[network]\nallow-list = off\n", true, false, false, ""},
    };
    CConfig config;
    EXPECT_FALSE(config.Is_Allow_List());
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.ini);
        bool result = false;
        config.Clear_Node_Vector();
        const std::string output = Load(config, step.ini, result);
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(config.Is_Allow_List(), step.on);
        EXPECT_EQ(config.Has_Security_Fault(), step.fault);
        if (*step.logged) {
            EXPECT_NE(output.find(step.logged), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("allow-list"), std::string::npos) << output;
        }
        EXPECT_EQ(config.Get_Node_Vector().size(), step.result ? 1u : 0u);
    }
}

}  // namespace
