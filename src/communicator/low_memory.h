// What the reactor thread does when an allocation fails: the unit or the
// connection at hand is given up and the thread goes on. Logging such a
// failure may itself run out of memory; the line is then lost, not the
// thread.
#pragma once

#include "logger/logger.h"

template <typename... TPieces>
void Log_Error_Quietly(const TPieces&... pieces) noexcept {
    try {
        Log::Error(pieces...);
    } catch (...) {
    }
}
