#include "library_reader.h"

#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "logger/logger.h"

namespace {

// While alive, the library's log lines (written to standard output) are
// collected instead of printed; the logger is created for the duration if
// none exists.
class CLog_Capture {
  public:
    CLog_Capture() {
        mOwn_Logger = CLogger::Initialize(NDiagnostics_Level::Warning);
        mSaved = std::cout.rdbuf(mLines.rdbuf());
    }
    ~CLog_Capture() {
        std::cout.rdbuf(mSaved);
        if (mOwn_Logger) CLogger::Deinitialize();
    }
    CLog_Capture(const CLog_Capture&) = delete;
    CLog_Capture& operator=(const CLog_Capture&) = delete;

    // "[time] LEVEL : pieces" lines, split into level and text.
    std::vector<TLibrary_Message> Messages() const {
        std::vector<TLibrary_Message> messages;
        std::istringstream lines(mLines.str());
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t close = line.find("] ");
            const std::size_t colon = line.find(" :", close == std::string::npos ? 0 : close);
            if (close == std::string::npos || colon == std::string::npos) continue;
            TLibrary_Message message;
            message.mLevel = line.substr(close + 2, colon - close - 2);
            message.mText = colon + 3 <= line.size() ? line.substr(colon + 3) : std::string();
            messages.push_back(std::move(message));
        }
        return messages;
    }

  private:
    std::ostringstream mLines;
    std::streambuf* mSaved = nullptr;
    bool mOwn_Logger = false;
};

// Changes the working directory for its lifetime.
class CWorking_Directory {
  public:
    explicit CWorking_Directory(const std::filesystem::path& directory)
        : mSaved(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~CWorking_Directory() {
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
    CWorking_Directory in_node_directory(directory);
    CLog_Capture capture;
    reading.mLoaded = reading.mConfig.Load_Config(CConfig::Default_Config_Path);
    reading.mMessages = capture.Messages();
    return reading;
}

TLine_Reading Read_Node_Line_As_Library(const std::string& line) {
    TLine_Reading reading;
    CConfig config;
    CLog_Capture capture;
    reading.mAccepted = config.Load_Node_Line(line);
    reading.mRecords = config.Get_Node_Vector();
    for (const TLibrary_Message& message : capture.Messages()) {
        if (message.mLevel == "ERROR" && reading.mError.empty()) reading.mError = message.mText;
    }
    return reading;
}
