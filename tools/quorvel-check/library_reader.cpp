/*
 * Lets the library load a node's settings or a single node-list line, and copies its result and
 * notices into plain structures. Scoped guards silence std::cout and, for a directory, change the
 * working directory; both are undone on return or on an exception. Both are state of the whole
 * process, so these functions must not run in several threads at once.
 */
#include "library_reader.h"

#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "logger/logger.h"

namespace {

// While alive, the library's log lines are not printed (the checker reports
// the notices the reader keeps instead); the logger is created for the
// duration if none exists.
class CQuiet_Log {
  public:
    CQuiet_Log() {
        mOwn_Logger = CLogger::Initialize(NDiagnostics_Level::Warning);
        mSaved = std::cout.rdbuf(mDiscarded.rdbuf());
    }
    ~CQuiet_Log() {
        // The old buffer must return before mDiscarded is destroyed, or std::cout would write to a
        // dead one.
        std::cout.rdbuf(mSaved);
        // A logger that existed before is left running.
        if (mOwn_Logger) CLogger::Deinitialize();
    }
    CQuiet_Log(const CQuiet_Log&) = delete;
    CQuiet_Log& operator=(const CQuiet_Log&) = delete;

  private:
    std::ostringstream mDiscarded;
    std::streambuf* mSaved = nullptr;
    bool mOwn_Logger = false;
};

std::vector<TLibrary_Message> Messages(const CConfig& config) {
    std::vector<TLibrary_Message> messages;
    for (const CConfig::TNotice& notice : config.Get_Notices()) {
        messages.push_back(
            TLibrary_Message{CLogger::Log_Level_To_String(notice.mLevel), notice.mText});
    }
    return messages;
}

// Changes the working directory for its lifetime.
class CWorking_Directory {
  public:
    explicit CWorking_Directory(const std::filesystem::path& directory)
        : mSaved(std::filesystem::current_path()) {
        // Throws if the directory cannot be entered, so the caller must check it first.
        std::filesystem::current_path(directory);
    }
    ~CWorking_Directory() {
        // A destructor must not throw, so a failed return is ignored.
        std::error_code ignored;
        std::filesystem::current_path(mSaved, ignored);
    }
    CWorking_Directory(const CWorking_Directory&) = delete;
    CWorking_Directory& operator=(const CWorking_Directory&) = delete;

  private:
    std::filesystem::path mSaved;
};

}  // namespace

TLibrary_Reading Read_As_Library(const std::filesystem::path& directory) {
    TLibrary_Reading reading;
    // The settings name is relative, so this must precede Load_Config.
    CWorking_Directory in_node_directory(directory);
    CQuiet_Log quiet;
    reading.mLoaded = reading.mConfig.Load_Config(CConfig::Default_Config_Path);
    reading.mMessages = Messages(reading.mConfig);
    return reading;
}

TLine_Reading Read_Node_Line_As_Library(const std::string& line) {
    TLine_Reading reading;
    // A fresh configuration for each call keeps earlier lines from affecting this one.
    CConfig config;
    CQuiet_Log quiet;
    reading.mAccepted = config.Load_Node_Line(line);
    reading.mRecords = config.Get_Node_Vector();
    for (const CConfig::TNotice& notice : config.Get_Notices()) {
        // Only the first error is kept; later ones and warnings are dropped.
        if (notice.mLevel == NDiagnostics_Level::Error && reading.mError.empty()) {
            reading.mError = notice.mText;
        }
    }
    return reading;
}
