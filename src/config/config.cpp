// Reads the settings file. Each check stops the load at once and leaves the
// fields of the later checks as they were; absent keys keep the current
// values, so a later load builds on an earlier one.
#include "config/config.h"

// Only the char reader is used; without SI_NO_CONVERSION the header pulls in
// a wide-char converter whose sources Debian's package does not ship.
// SI_IMPLEMENTATION compiles the reader's template bodies here, so the
// library carries the reader and needs no SimpleIni shared object at run time.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "logger/logger.h"

const std::filesystem::path CConfig::Default_Config_Path = "quorvel.ini";

namespace {

// Copies the value out of the reader, so that a default pointing into the
// field being assigned is never read while that field is overwritten.
std::string Read_Text(const CSimpleIniA& ini, const char* section, const char* key,
                      const std::string& fallback) {
    const char* value = ini.GetValue(section, key, fallback.c_str(), nullptr);
    return value ? std::string(value) : std::string();
}

}  // namespace

bool CConfig::Debug_Switch(const char* key, const std::string& text) {
    // On for any spelling of true; a value that is no switch leaves it as
    // it was, with a warning.
    const std::optional<bool> on = Parse_Switch(text);
    if (!on) {
        Report(NDiagnostics_Level::Warning,
               "Debug option '" + std::string(key) + "' must be true or false, ignoring:", text);
    }
    return on.value_or(false);
}

std::optional<bool> CConfig::Parse_Switch(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
    return std::nullopt;
}

bool CConfig::Load_Config(const std::filesystem::path& path) {
    CSimpleIniA ini(false, false, false);  // not UTF-8, no repeated keys, no multi-line values

    mSecurity_Fault = false;
    const std::string path_text = path.string();
    if (ini.LoadFile(path_text.c_str()) != 0) {
        Report(NDiagnostics_Level::Error, "Could not load config file ", path_text);
        return false;
    }

    // The node file and bind address are stored before they are checked.
    mNode_File = Read_Text(ini, "general", "node-file", mNode_File);
    if (mNode_File.empty()) {
        Report(NDiagnostics_Level::Error, "Empty or invalid quorvel node file specified");
        return false;
    }

    mBind_Address = Read_Text(ini, "network", "bind-address", mBind_Address);
    if (mBind_Address.empty()) {
        Report(NDiagnostics_Level::Error, "Empty or invalid bind address used");
        return false;
    }

    const long port = ini.GetLongValue("network", "bind-port", mBind_Port, nullptr);
    if (port < 0 || port > 65535) {
        Report(NDiagnostics_Level::Error, "Invalid port specified: ", port,
               ". Please, use a valid port.");
        return false;
    }
    if (port <= 1024) {
        Report(NDiagnostics_Level::Warning,
               "Privileged port used as local bind port, binding may fail if not operating under a "
               "privileged user (not recommended)");
    }

    // Unlike the debug switches this one is read both ways: a settings file
    // can turn it off again, and an absent key keeps the current value, as
    // the other network keys do. A value that is no switch stops the load
    // and fails the init: guessing "off" would open the node to everyone
    // whose owner meant to close it.
    const std::string allow_list =
        Read_Text(ini, "network", "allow-list", mAllow_List ? "true" : "false");
    const std::optional<bool> allow = Parse_Switch(allow_list);
    if (!allow) {
        Report(NDiagnostics_Level::Error,
               "Option 'allow-list' must be true or false (yes/no, on/off, 1/0), refusing to "
               "initialize:",
               allow_list);
        mSecurity_Fault = true;
        return false;
    }
    mAllow_List = *allow;
    if (mAllow_List) {
        Log::Info(
            "Option 'allow-list' set to true, accepting inbound connections only from addresses "
            "in the node list");
    }

    // Read after the allow-list, so that a faulty budget, which stops the
    // load, never leaves the allow-list unread.
    const long budget = ini.GetLongValue("network", "queue-budget-mb", mQueue_Budget_MiB, nullptr);
    if (budget < 1 || budget > Max_Queue_Budget_MiB) {
        Report(NDiagnostics_Level::Error, "Invalid queue budget specified: ", budget,
               "MiB. Please, use 1 to 65536 MiB.");
        return false;
    }
    mQueue_Budget_MiB = static_cast<std::uint32_t>(budget);

    const long timeout = ini.GetLongValue("network", "peer-timeout",
                                          static_cast<long>(mPeer_Timeout.count()), nullptr);
    if (timeout < Min_Peer_Timeout.count() || timeout > Max_Peer_Timeout.count()) {
        Report(NDiagnostics_Level::Warning,
               "Option 'peer-timeout' must be a number of seconds from", Min_Peer_Timeout.count(),
               "to", Max_Peer_Timeout.count(), "; keeping", mPeer_Timeout.count(), "instead of",
               Read_Text(ini, "network", "peer-timeout", ""));
    } else {
        mPeer_Timeout = std::chrono::seconds(timeout);
    }

    // The debug switches are only ever switched on.
    if (Debug_Switch("local-only", Read_Text(ini, "debug", "local-only", "false"))) {
        Report(
            NDiagnostics_Level::Warning,
            "Debug option 'local-only' set to true, truncating all loaded nodes and operating in "
            "local-only mode");
        mNode_Vector.clear();
        mLocal_Only = true;
    }

    if (Debug_Switch("loopback-candidates",
                     Read_Text(ini, "debug", "loopback-candidates", "false"))) {
        Report(
            NDiagnostics_Level::Warning,
            "Debug option 'loopback-candidates' set to true, all locally suggested candidates will "
            "be added to incoming queue as well");
        mLoopback_Candidates = true;
    }

    mBind_Port = static_cast<std::uint16_t>(port);

    if (mLocal_Only) return true;
    return Load_Quorvel_Nodes();
}
