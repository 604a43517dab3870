// The settings file, line by line: what SimpleIni makes of each line and
// which of the library's keys each one sets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check.h"

// Where the keys that reach the library were set: the line SimpleIni takes
// the value from (the last one given), 0 when absent.
struct TSettings_Lines {
    std::size_t mNode_File = 0;
    std::size_t mBind_Address = 0;
    std::size_t mBind_Port = 0;
    std::size_t mLocal_Only = 0;
};

// Findings for the settings text `text` of the file shown as `file`.
std::vector<TFinding> Check_Settings(const std::string& file, const std::string& text,
                                     TSettings_Lines& lines);
