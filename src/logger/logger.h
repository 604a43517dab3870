// Process-wide logger. One line per message on standard output:
//   "[<local time, %c>] <LEVEL> : <piece> <piece> ..."
// A message is written when its level is at most the threshold given to
// Initialize. Thread safety: each line is formatted completely first and then
// written with one insertion under mWrite_Mutex, so lines written by several
// threads never interleave. Initialize and Deinitialize must not race with
// logging (the library creates the logger before its threads start and
// destroys it after they have ended).
#pragma once

#include <cassert>
#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "guid/guid.h"
#include "logger/log_limiter.h"
#include "support/thread_safety.h"

enum class NDiagnostics_Level : std::int32_t {
    None = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Debug = 4,
    Verbose = 5,
};

// Re-entrant local-time conversion under the Windows runtime's name and
// argument order (result first).
int localtime_s(std::tm* result, const std::time_t* time);

class CLogger {
  public:
    virtual ~CLogger() = default;

    static bool Initialize(NDiagnostics_Level level);
    static bool Deinitialize();

    static CLogger& Instance() {
        assert(mInstance && "Could not create CLogger instance");
        return *mInstance;
    }

    template <typename... TPieces>
    void Log(NDiagnostics_Level level, TPieces&&... pieces) {
        if (static_cast<std::int32_t>(level) > static_cast<std::int32_t>(mLevel)) return;
        std::ostringstream line;
        Log_Internal_Begin(line, level);
        Log_Internal(line, std::forward<TPieces>(pieces)...);
        Log_Internal_End(line);
        Write_Line(line.str());
    }

    // The same for a line a peer caused, from `address`: written only
    // while the rate limit (log_limiter.h) lets lines of its kind (its
    // `text`) through.
    template <typename... TPieces>
    void Log_Limited(NDiagnostics_Level level, const std::string& address, const char* text,
                     TPieces&&... pieces) {
        if (static_cast<std::int32_t>(level) > static_cast<std::int32_t>(mLevel)) return;
        Report_Suppressed();
        if (!mLimiter.Allow(level, text, address)) return;
        Log(level, text, std::forward<TPieces>(pieces)...);
    }
    // One line per kind of peer-caused lines held back in a window that has
    // ended: "Suppressed N more lines like: <text>". Called by every limited
    // line and by the reactor's periodic sweep.
    void Report_Suppressed();

    static const std::string& Log_Level_To_String(NDiagnostics_Level level);

  private:
    explicit CLogger(NDiagnostics_Level level);

    // Time stamp and level name.
    static void Log_Internal_Begin(std::ostringstream& line, NDiagnostics_Level level);

    static void Log_Internal(std::ostringstream&) {}

    template <typename TPiece, typename... TRest>
    static void Log_Internal(std::ostringstream& line, TPiece&& piece, TRest&&... rest) {
        line << ' ' << std::forward<TPiece>(piece);
        Log_Internal(line, std::forward<TRest>(rest)...);
    }

    static void Log_Internal_End(std::ostringstream& line) { line << '\n'; }

    void Write_Line(const std::string& line);

    std::ostream* mOutput;
    NDiagnostics_Level mLevel;
    CMutex mWrite_Mutex;  // serialises whole lines on mOutput
    CLog_Limiter mLimiter;

    static std::unique_ptr<CLogger> mInstance;
    static const std::unordered_map<NDiagnostics_Level, std::string> mLog_Level_Names;
};

namespace Log {

template <typename... TPieces>
void Error(TPieces... pieces) {
    CLogger::Instance().Log(NDiagnostics_Level::Error, std::move(pieces)...);
}
template <typename... TPieces>
void Warning(TPieces... pieces) {
    CLogger::Instance().Log(NDiagnostics_Level::Warning, std::move(pieces)...);
}
template <typename... TPieces>
void Info(TPieces... pieces) {
    CLogger::Instance().Log(NDiagnostics_Level::Info, std::move(pieces)...);
}
template <typename... TPieces>
void Debug(TPieces... pieces) {
    CLogger::Instance().Log(NDiagnostics_Level::Debug, std::move(pieces)...);
}
template <typename... TPieces>
void Verbose(TPieces... pieces) {
    CLogger::Instance().Log(NDiagnostics_Level::Verbose, std::move(pieces)...);
}

// Lines a peer at `address` caused, rate-limited per kind and address.
template <typename... TPieces>
void Peer_Error(const std::string& address, const char* text, TPieces... pieces) {
    CLogger::Instance().Log_Limited(NDiagnostics_Level::Error, address, text, std::move(pieces)...);
}
template <typename... TPieces>
void Peer_Warning(const std::string& address, const char* text, TPieces... pieces) {
    CLogger::Instance().Log_Limited(NDiagnostics_Level::Warning, address, text,
                                    std::move(pieces)...);
}
template <typename... TPieces>
void Peer_Info(const std::string& address, const char* text, TPieces... pieces) {
    CLogger::Instance().Log_Limited(NDiagnostics_Level::Info, address, text, std::move(pieces)...);
}
template <typename... TPieces>
void Peer_Debug(const std::string& address, const char* text, TPieces... pieces) {
    CLogger::Instance().Log_Limited(NDiagnostics_Level::Debug, address, text, std::move(pieces)...);
}

}  // namespace Log
