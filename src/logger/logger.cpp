/*
 * Formats each log line completely in a string stream, then writes and flushes it to standard
 * output under a mutex. A single instance is created and destroyed explicitly; a second creation,
 * or a destruction without an instance, changes nothing and returns false.
 */
#include "logger/logger.h"

#include <chrono>
#include <iomanip>
#include <iostream>
#include <locale>

// CLogger::mInstance and CLogger::mLog_Level_Names are defined beside the
// other static objects of the library (src/main/globals.cpp), which fixes
// their order of destruction.

int localtime_s(std::tm* result, const std::time_t* time) {
    return localtime_r(time, result) ? 0 : 1;
}

CLogger::CLogger(NDiagnostics_Level level) : mOutput(&std::cout), mLevel(level) {}

bool CLogger::Initialize(NDiagnostics_Level level) {
    if (mInstance) return false;
    mInstance.reset(new CLogger(level));
    return true;
}

bool CLogger::Deinitialize() {
    if (!mInstance) return false;
    mInstance.reset();
    return true;
}

const std::string& CLogger::Log_Level_To_String(NDiagnostics_Level level) {
    static const std::string unknown;
    const auto it = mLog_Level_Names.find(level);
    return it == mLog_Level_Names.end() ? unknown : it->second;
}

void CLogger::Log_Internal_Begin(std::ostringstream& line, NDiagnostics_Level level) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_s(&local, &now);
    // The pieces added later use this locale too, so 1000 is written without grouping and 0.5 with
    // a point, whatever the global locale is.
    line.imbue(std::locale::classic());
    line << '[' << std::put_time(&local, "%c") << ']' << ' ' << Log_Level_To_String(level) << ' '
         << ':';
}

void CLogger::Write_Line(const std::string& line) {
    CLock lock(mWrite_Mutex);
    mOutput->write(line.data(), static_cast<std::streamsize>(line.size()));
    mOutput->flush();
}

void CLogger::Report_Suppressed() {
    for (const CLog_Limiter::TSuppressed& held : mLimiter.Take_Suppressed()) {
        // Goes through Log, not Log_Limited, which calls this method first and would recurse.
        Log(held.mLevel, "Suppressed", held.mCount, "more lines like:", held.mKind);
    }
}
