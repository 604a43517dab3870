// Rate limit for the lines a peer can cause (a fault, a refusal, a failed
// accept): a peer that repeats its fault on every connection would
// otherwise write thousands of lines a second. Lines are counted per kind
// (the message's own text) and per kind and address, in windows of one
// second: at most Lines_Per_Address of a kind from one address and
// Lines_Per_Kind of a kind in all are written in a window, so any 1.5 s
// holds at most twice Lines_Per_Kind of one kind. What is held back is
// counted, and the next line of any kind after the window (or the reactor's
// periodic call) reports it: one "Suppressed N ..." line per kind, at the
// level of the lines it stands for. Every line that is written keeps its
// own text.
//
// Thread safety: every operation takes mMutex; nothing is logged under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/thread_safety.h"

enum class NDiagnostics_Level : std::int32_t;

class CLog_Limiter {
  public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Window{1000};
    static constexpr std::size_t Lines_Per_Kind = 15;
    static constexpr std::size_t Lines_Per_Address = 8;
    // Addresses counted apart in one window; beyond them only the kind's
    // bound holds.
    static constexpr std::size_t Max_Addresses = 4096;

    struct TSuppressed {
        NDiagnostics_Level mLevel;
        std::string mKind;
        std::size_t mCount;
    };

    // True when a line of `kind` caused by `address` may be written now;
    // counts it as held back otherwise.
    bool Allow(NDiagnostics_Level level, const char* kind, const std::string& address,
               TClock::time_point now = TClock::now());
    // Once a window has ended: what it held back, per kind, and a new window
    // begins. Empty while the window lasts.
    std::vector<TSuppressed> Take_Suppressed(TClock::time_point now = TClock::now());

  private:
    struct TKind {
        NDiagnostics_Level mLevel;
        std::size_t mWritten = 0;
        std::size_t mSuppressed = 0;
    };

    // Ends the window when it is over; what it held back goes to mEnded.
    void Roll(TClock::time_point now) REQUIRES(mMutex);

    CMutex mMutex;
    TClock::time_point mWindow_Start GUARDED_BY(mMutex){};
    std::unordered_map<std::string, TKind> mKinds GUARDED_BY(mMutex);
    // "kind\naddress" -> lines written in this window.
    std::unordered_map<std::string, std::size_t> mPer_Address GUARDED_BY(mMutex);
    // Held back in windows that have ended, not yet reported.
    std::vector<TSuppressed> mEnded GUARDED_BY(mMutex);
};
