// The settings checker: what a node would make of the quorvel.ini and node
// list in one directory, as findings with a file and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

enum class NSeverity {
    Note,     // read as written and as meant; worth knowing
    Warning,  // read as written, but possibly not what was meant
    Error,    // the library refuses it, ignores it, or reads something else
};

struct TFinding {
    std::string mFile;      // as the user named it
    std::size_t mLine = 0;  // 1-based; 0 for the file as a whole
    NSeverity mSeverity = NSeverity::Error;
    std::string mMessage;
};

struct TCheck_Options {
    // A range line that expands to more nodes than this draws a warning.
    std::uint64_t mMany_Nodes = 256;
};

// Checks the node directory `where` (or the quorvel.ini file `where`, whose
// directory is then the node's working directory). Findings come in file
// order: the settings file first, then the node list.
std::vector<TFinding> Check_Node_Directory(const std::filesystem::path& where,
                                           const TCheck_Options& options);

// "file:line: severity: message" ("file: severity: message" for line 0).
std::string Format_Finding(const TFinding& finding);

bool Has_Errors(const std::vector<TFinding>& findings);
