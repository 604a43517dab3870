// Reads the node list file: one "address:port" or "first-last:port" per
// line, nothing trimmed. Records are appended in file order, each range in
// increasing address order; the first faulty line ends the load and the
// records appended before it stay.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "logger/logger.h"

namespace {

// Strict dotted-decimal IPv4 text to a host-order number.
bool Parse_IPv4(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

// Host-order number to canonical dotted-decimal text.
bool Format_IPv4(std::uint32_t address, std::string& text) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char buffer[16] = {};
    if (!inet_ntop(AF_INET, &raw, buffer, sizeof(buffer))) return false;
    text = buffer;  // up to the first zero character
    return true;
}

// Base-10 port text; leading white space and a sign are accepted and the
// number ends at the first non-digit, as the standard conversion does.
bool Parse_Port(const std::string& text, std::uint64_t& port) {
    try {
        port = std::stoull(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    return port < 65536;
}

}  // namespace

bool CConfig::Load_Quorvel_Nodes() {
    std::ifstream file(mNode_File);
    if (!file.is_open()) {
        Report(NDiagnostics_Level::Error,
               "Could not open node file, it either does not exist or you do not have sufficient "
               "rights to access it");
        return false;
    }

    std::string line;
    while (std::getline(file, line)) {
        if (!Load_Node_Line(line)) return false;
    }

    if (mNode_Vector.empty()) {
        Report(NDiagnostics_Level::Error, "No nodes loaded from node file, please, specify nodes");
        return false;
    }
    Log::Info("Loaded", mNode_Vector.size(), "nodes from node file");
    return true;
}

bool CConfig::Load_Node_Line(const std::string& line) {
    std::size_t dashes = 0, spaces = 0, colons = 0;
    for (const char c : line) {
        if (c == '-') ++dashes;
        if (c == ' ') ++spaces;
        if (c == ':') ++colons;
    }
    if (dashes >= 2) {
        Report(
            NDiagnostics_Level::Error,
            "Invalid range specifier (more than one dash to indicate range) in node file: ", line);
        return false;
    }
    if (spaces >= 1) {
        Report(NDiagnostics_Level::Error,
               "Spaces found in node file; please, specify node list without using spaces: ", line);
        return false;
    }
    if (colons != 1) {
        Report(
            NDiagnostics_Level::Error,
            "No port specified in node file; please, specify port number after a colon character: ",
            line);
        return false;
    }

    std::string first_text, last_text, port_text;
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos) {
        // The colon may stand before the dash; the first address text then
        // holds it and fails the address check below.
        const std::size_t colon = line.find(':', dash + 1);
        first_text = line.substr(0, dash);
        last_text = line.substr(dash + 1,
                                colon == std::string::npos ? std::string::npos : colon - dash - 1);
        port_text = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    } else {
        const std::size_t colon = line.find(':');
        first_text = line.substr(0, colon);
        last_text = first_text;
        port_text = line.substr(colon + 1);
    }

    std::uint32_t first = 0, last = 0;
    if (!Parse_IPv4(first_text, first)) {
        Report(NDiagnostics_Level::Error,
               "Invalid IPv4 address specified in node file: ", first_text);
        return false;
    }
    if (!Parse_IPv4(last_text, last)) {
        Report(NDiagnostics_Level::Error,
               "Invalid IPv4 address specified in node file: ", last_text);
        return false;
    }
    if (first > last) {
        Report(NDiagnostics_Level::Error,
               "Invalid range specified in node file, ending address is smaller than staring "
               "address: ",
               first_text, last_text);
        return false;
    }

    std::uint64_t port = 0;
    if (!Parse_Port(port_text, port)) {
        Report(NDiagnostics_Level::Error, "Invalid port specified in node file: ", port_text);
        return false;
    }

    // Refused before anything is appended: a line may not ask for more peers
    // than the node can hold sessions for.
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    if (count > Max_Range_Records) {
        Report(
            NDiagnostics_Level::Error,
            "Range in node file produces more nodes than a node can serve (at most 1024): ", line);
        return false;
    }

    if (const std::uint64_t most = Get_Max_Node_Records(); mNode_Vector.size() + count > most) {
        Report(NDiagnostics_Level::Error,
               "Node file lists more nodes than a node can serve (at most " + std::to_string(most) +
                   "): ",
               line);
        return false;
    }

    // A 64-bit counter, so the walk also ends after 255.255.255.255.
    for (std::uint64_t address = first; address <= last; ++address) {
        std::string text;
        if (!Format_IPv4(static_cast<std::uint32_t>(address), text)) {
            Report(NDiagnostics_Level::Error, "Could not convert address");
            return false;
        }
        Log::Debug("Added node", text, port);
        mNode_Vector.push_back(TNode_Record{text, static_cast<std::uint16_t>(port)});
    }
    return true;
}
