/*
 * Both public calls take the lock and roll the window first, so a window ends only when a call
 * arrives; its suppressed counts then wait in mEnded until Take_Suppressed collects them.
 */
#include "logger/log_limiter.h"

#include <utility>

#include "logger/logger.h"

void CLog_Limiter::Roll(TClock::time_point now) {
    if (now - mWindow_Start < Window) return;
    for (auto& [kind, counts] : mKinds) {
        if (counts.mSuppressed != 0) {
            mEnded.push_back(TSuppressed{counts.mLevel, kind, counts.mSuppressed});
        }
    }
    mKinds.clear();
    mPer_Address.clear();
    mWindow_Start = now;
}

bool CLog_Limiter::Allow(NDiagnostics_Level level, const char* kind, const std::string& address,
                         TClock::time_point now) {
    CLock lock(mMutex);
    Roll(now);
    TKind& counts = mKinds.try_emplace(kind, TKind{level}).first->second;
    counts.mLevel = level;
    // Tested before the address, so a kind at its limit adds no address entries. Twenty lines of
    // one kind from a single address give 8 written, 12 held back.
    if (counts.mWritten >= Lines_Per_Kind) {
        ++counts.mSuppressed;
        return false;
    }
    std::string key = kind;
    key += '\n';
    key += address;
    auto at = mPer_Address.find(key);
    if (at == mPer_Address.end()) {
        if (mPer_Address.size() < Max_Addresses) at = mPer_Address.emplace(std::move(key), 0).first;
    } else if (at->second >= Lines_Per_Address) {
        ++counts.mSuppressed;
        return false;
    }
    if (at != mPer_Address.end()) ++at->second;
    ++counts.mWritten;
    return true;
}

std::vector<CLog_Limiter::TSuppressed> CLog_Limiter::Take_Suppressed(TClock::time_point now) {
    CLock lock(mMutex);
    Roll(now);
    std::vector<TSuppressed> ended = std::move(mEnded);
    // A moved-from vector's content is unspecified; clearing it keeps counts from being reported
    // twice.
    mEnded.clear();
    return ended;
}
