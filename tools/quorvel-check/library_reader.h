// Runs the library's own configuration code and takes the errors and
// warnings it reports (CConfig's notices, not its log lines), so that the
// checker's verdict is the library's, not a second opinion.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"

struct TLibrary_Message {
    std::string mLevel;  // "ERROR", "WARN", ...
    std::string mText;   // the pieces after "LEVEL :", as logged
};

struct TLibrary_Reading {
    bool mLoaded = false;  // Load_Config's result
    CConfig mConfig;       // what the node would hold afterwards
    std::vector<TLibrary_Message> mMessages;
};

// Load_Config on a fresh CConfig with the node directory as working
// directory, exactly as quorvel_init does it there.
TLibrary_Reading Read_As_Library(const std::filesystem::path& directory);

struct TLine_Reading {
    bool mAccepted = false;
    std::vector<CConfig::TNode_Record> mRecords;
    std::string mError;  // the library's message when refused
};

// One node-list line as the library reads it.
TLine_Reading Read_Node_Line_As_Library(const std::string& line);
