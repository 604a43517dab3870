// One node directory: the library reads it first (its verdict decides
// whether the node would fail), then each file is gone through line by line
// for what the library reads differently from what was written.
#include "check.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "library_reader.h"
#include "node_list_check.h"
#include "settings_check.h"

namespace {

// Binary mode keeps the bytes as they are in the file. True means that the file could be opened:
// an empty one gives true and an empty text, which the caller reports differently from an
// unreadable one.
bool Read_File(const std::filesystem::path& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::string Severity_Text(NSeverity severity) {
    switch (severity) {
        case NSeverity::Note:
            return "note";
        case NSeverity::Warning:
            return "warning";
        case NSeverity::Error:
            return "error";
    }
    // Reached only by a value outside the enumeration.
    return "error";
}

// The library's first error, for a refusal the line checks did not explain.
std::string First_Library_Error(const TLibrary_Reading& reading) {
    // Messages keep the order of the library's notices, so the first match is the earliest error.
    for (const TLibrary_Message& message : reading.mMessages) {
        if (message.mLevel == "ERROR") return message.mText;
    }
    return "it reports no cause";
}

}  // namespace

// A wrong file name or unreadable settings end the check at once, with a single error. Otherwise
// the library's reading comes first, and its configuration, not the raw text, decides which node
// list is opened and whether it matters.
std::vector<TFinding> Check_Node_Directory(const std::filesystem::path& where,
                                           const TCheck_Options& options) {
    std::vector<TFinding> findings;
    std::error_code error;
    // With the error code a missing path gives false instead of an exception, and is then treated
    // as the name of a settings file.
    const bool is_directory = std::filesystem::is_directory(where, error);
    // "node1/quorvel.ini" gives "node1"; a bare "quorvel.ini" has no parent path, so the current
    // directory stands in.
    const std::filesystem::path directory =
        is_directory ? where : (where.has_parent_path() ? where.parent_path() : ".");
    const std::filesystem::path settings_path =
        (is_directory ? where / CConfig::Default_Config_Path : where).lexically_normal();
    const std::string settings_file = settings_path.string();

    if (!is_directory && where.filename() != CConfig::Default_Config_Path) {
        findings.push_back(TFinding{settings_file, 0, NSeverity::Error,
                                    "a node reads \"quorvel.ini\" in its working directory, not " +
                                        where.filename().string()});
        return findings;
    }

    std::string settings_text;
    // This must come before Read_As_Library, which changes into the directory and throws if it
    // cannot.
    if (!std::filesystem::is_directory(directory, error) ||
        !Read_File(settings_path, settings_text)) {
        findings.push_back(TFinding{
            settings_file, 0, NSeverity::Error,
            "cannot be read: the library then keeps its defaults (127.0.0.1:12001) and reads no "
            "node list, so the node has no peers"});
        return findings;
    }

    // The working directory is back in place when this returns, so the relative paths formed above
    // still hold for the reads below.
    const TLibrary_Reading reading = Read_As_Library(directory);

    // Holds the line numbers of settings that later findings refer to; an mNode_File of 0 is
    // reported as the default name.
    TSettings_Lines lines;
    std::vector<TFinding> settings = Check_Settings(settings_file, settings_text, lines);
    findings.insert(findings.end(), settings.begin(), settings.end());

    const CConfig& config = reading.mConfig;
    // A relative node file counts from the node's directory; an absolute one replaces it.
    const std::filesystem::path node_path = (directory / config.Get_Node_File()).lexically_normal();
    const std::string node_file = (config.Get_Node_File().empty() ? directory : node_path).string();
    std::string node_text;
    // Read even for a local-only node, since the warning below depends on what the list holds.
    const bool node_list_read = !config.Get_Node_File().empty() && Read_File(node_path, node_text);

    // The list of a local-only node is not checked line by line. A missing list, or one of white
    // space alone, draws no warning because nothing is being ignored.
    if (config.Is_Local_Only()) {
        if (node_list_read && node_text.find_first_not_of(" \t\r\n") != std::string::npos) {
            findings.push_back(TFinding{settings_file, lines.mLocal_Only, NSeverity::Warning,
                                        "local-only is on: the node list " + node_file +
                                            " is not read and the node has no peers"});
        }
    } else if (!config.Get_Node_File().empty()) {
        // An unreadable list and an empty one are told apart here; only a list with some text goes
        // on to Check_Node_List.
        if (!node_list_read) {
            findings.push_back(
                TFinding{node_file, 0, NSeverity::Error,
                         "node list cannot be read" +
                             (lines.mNode_File ? " (named on " + settings_file + ":" +
                                                     std::to_string(lines.mNode_File) + ")"
                                               : std::string(" (the default name)")) +
                             ": the node has no peers"});
        } else if (node_text.empty()) {
            findings.push_back(TFinding{node_file, 0, NSeverity::Error,
                                        "node list is empty: the library refuses it (for a node "
                                        "without peers, set local-only = true in [debug])"});
        } else {
            // The node's address and port are those the library arrived at, defaults included, not
            // those found in the text.
            const TNode_Identity node{config.Get_Bind_Address(), config.Get_Bind_Port()};
            std::vector<TFinding> nodes = Check_Node_List(node_file, node_text, node, options);
            findings.insert(findings.end(), nodes.begin(), nodes.end());
        }
    }

    // The library's verdict stands even where no line check explains it.
    if (!reading.mLoaded && !Has_Errors(findings)) {
        // Added only when no other error was found, so an explained refusal is not reported twice.
        // It also ensures that a refused configuration always leaves an error among the findings,
        // on which the exit status of quorvel-check depends.
        findings.push_back(
            TFinding{settings_file, 0, NSeverity::Error,
                     "the library refuses these settings: " + First_Library_Error(reading)});
    }
    return findings;
}

std::string Format_Finding(const TFinding& finding) {
    std::ostringstream text;
    text << finding.mFile;
    if (finding.mLine != 0) text << ':' << finding.mLine;
    text << ": " << Severity_Text(finding.mSeverity) << ": " << finding.mMessage;
    return text.str();
}

// Notes and warnings do not count, and an empty list gives false. The final verdict check above
// and the command's exit status both rely on this.
bool Has_Errors(const std::vector<TFinding>& findings) {
    for (const TFinding& finding : findings) {
        if (finding.mSeverity == NSeverity::Error) return true;
    }
    return false;
}
