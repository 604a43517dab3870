// Checks the node list. Each line goes through the library's own line
// reader; what it refuses is explained (a comment or a blank line draws a
// message about spaces or a missing port there), and what it accepts is
// compared with what the line says: digits after the port that are not
// read, repeated nodes, the node itself.
#include "node_list_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "config/descriptor_limits.h"
#include "library_reader.h"

namespace {

using TEndpoint = std::pair<std::string, std::uint16_t>;

std::string Endpoint_Text(const TEndpoint& endpoint) {
    return endpoint.first + ":" + std::to_string(endpoint.second);
}

// The IPv4 addresses this host answers on: the whole loopback network and
// every interface address.
bool Is_Local_Address(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    if ((ntohl(parsed.s_addr) >> 24) == 127) return true;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (const ifaddrs* it = interfaces; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        found = ipv4->sin_addr.s_addr == parsed.s_addr;
    }
    freeifaddrs(interfaces);
    return found;
}

bool Has_Letter(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalpha(c) != 0; });
}

// Why the library refuses a line, in the writer's terms where the line
// shows what was meant.
std::string Refusal(const std::string& line, const std::string& library_error) {
    const std::size_t colons = static_cast<std::size_t>(std::count(line.begin(), line.end(), ':'));
    const std::string address_part = line.substr(0, line.rfind(':'));
    in6_addr ipv6{};
    if (line.find('[') != std::string::npos ||
        (colons >= 2 && inet_pton(AF_INET6, address_part.c_str(), &ipv6) == 1)) {
        return "IPv6 is not read: only IPv4 literals (a.b.c.d:port)";
    }
    if (colons == 1 && Has_Letter(address_part)) {
        return "host names are not resolved: only IPv4 literals (a.b.c.d:port)";
    }
    // The library logs its pieces space-separated after texts that end in
    // a space of their own; one space reads better here.
    std::string message = library_error;
    for (std::size_t at = message.find("  "); at != std::string::npos; at = message.find("  ")) {
        message.erase(at, 1);
    }
    return "the library refuses this line: " + message;
}

class CNode_List_Checker {
  public:
    CNode_List_Checker(const std::string& file, const TNode_Identity& node,
                       const TCheck_Options& options)
        : mFile(file), mNode(node), mOptions(options) {}

    void Line(std::size_t number, const std::string& line) {
        const std::string text = line.substr(0, line.find_last_not_of('\r') + 1);
        const std::string stops = Stop_Note();
        if (text.find_first_not_of(" \t") == std::string::npos) {
            Refuse(number, "blank line: the node list has no blank lines" + stops);
            return;
        }
        if (text[text.find_first_not_of(" \t")] == '#') {
            Refuse(number, "comment: the node list has no comments" + stops);
            return;
        }
        const TLine_Reading reading = Read_Node_Line_As_Library(line);
        if (!reading.mAccepted) {
            Refuse(number, Refusal(text, reading.mError) + stops);
            return;
        }
        Port_Text(number, text);
        Range_Size(number, reading.mRecords.size());
        for (const CConfig::TNode_Record& record : reading.mRecords) {
            Record(number, TEndpoint{record.mAddress, record.mPort});
        }
    }

    std::vector<TFinding> Finish() {
        // The library takes no more records than its hard open-file limit
        // holds; what it warns about at start is a soft limit below what
        // the list may need. Both figures are the library's own.
        const descriptor_limits::TLimits limits = descriptor_limits::Current();
        const std::uint64_t needed = descriptor_limits::Needed_For(mRecords);
        if (needed > limits.mSoft) {
            Add(0, NSeverity::Warning,
                std::to_string(mRecords) + " nodes may need " + std::to_string(needed) +
                    " descriptors (each listed node may also connect back), above the open-file "
                    "limit of " +
                    std::to_string(limits.mSoft) + " here: raise it with ulimit -n (hard limit " +
                    std::to_string(limits.mHard) + ") before the node starts");
        }
        return std::move(mFindings);
    }

  private:
    void Add(std::size_t line, NSeverity severity, std::string message) {
        mFindings.push_back(TFinding{mFile, line, severity, std::move(message)});
    }

    std::string Stop_Note() const {
        return mStopped ? std::string() : std::string("; the library stops reading the list here");
    }

    void Refuse(std::size_t number, const std::string& message) {
        Add(number, NSeverity::Error, message);
        mStopped = true;
    }

    // The library reads the port as the standard conversion does: leading
    // white space and a sign, then the digits; the rest is dropped.
    void Port_Text(std::size_t number, const std::string& text) {
        const std::string port = text.substr(text.find(':') + 1);
        std::size_t first = 0;
        while (first < port.size() && std::isspace(static_cast<unsigned char>(port[first]))) {
            ++first;
        }
        if (first < port.size() && port[first] == '+') ++first;
        std::size_t end = first;
        while (end < port.size() && std::isdigit(static_cast<unsigned char>(port[end]))) ++end;
        if (end == port.size() || end == first) return;
        Add(number, NSeverity::Error,
            "port '" + port + "' is read as " +
                std::to_string(std::stoull(port.substr(first, end - first))) +
                ": the library ignores what follows the digits");
    }

    void Range_Size(std::size_t number, std::size_t count) {
        if (count > mOptions.mMany_Nodes) {
            Add(number, NSeverity::Warning, "range expands to " + std::to_string(count) + " nodes");
        }
    }

    void Record(std::size_t number, const TEndpoint& endpoint) {
        ++mRecords;
        const auto [earlier, fresh] = mFirst_Line.emplace(endpoint, number);
        if (!fresh) {
            Add(number, NSeverity::Warning,
                Endpoint_Text(endpoint) + " again (first on line " +
                    std::to_string(earlier->second) +
                    "): the node connects to it once and ignores this entry");
            return;
        }
        if (endpoint.second != mNode.mBind_Port) return;
        if (endpoint.first == mNode.mBind_Address) {
            Add(number, NSeverity::Note,
                Endpoint_Text(endpoint) +
                    " is this node's own address and port: the node skips it");
        } else if (mNode.mBind_Address == "0.0.0.0" && Is_Local_Address(endpoint.first)) {
            // Read as written: the node connects, finds its own GUID in the
            // handshake's reply and drops the entry for good.
            Add(number, NSeverity::Warning,
                Endpoint_Text(endpoint) +
                    " is this host, where the node listens on every address (bind-address "
                    "0.0.0.0) and the same port: the node connects to itself once, then "
                    "drops the entry");
        }
    }

    const std::string& mFile;
    const TNode_Identity& mNode;
    const TCheck_Options& mOptions;
    bool mStopped = false;
    std::uint64_t mRecords = 0;
    std::map<TEndpoint, std::size_t> mFirst_Line;
    std::vector<TFinding> mFindings;
};

}  // namespace

std::vector<TFinding> Check_Node_List(const std::string& file, const std::string& text,
                                      const TNode_Identity& node, const TCheck_Options& options) {
    CNode_List_Checker checker(file, node, options);
    std::istringstream input(text);
    std::string line;
    std::size_t number = 0;
    // Lines as std::getline gives them, as the library reads the file: a
    // final line feed ends the last line and starts no empty one.
    while (std::getline(input, line)) checker.Line(++number, line);
    return checker.Finish();
}
