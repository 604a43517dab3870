// Checks quorvel.ini. SimpleIni, which the library reads it with, trims
// names and values, takes names without regard to case, keeps the last of
// repeated keys, and has comments only on lines of their own: everything
// after the "=" is the value. Lines it cannot place, keys it does not know
// and values the library cannot use are all dropped without a word, so each
// is reported here.
#include "settings_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

// The checker runs the reader itself for single values, with the same
// options as the library (see src/config/config.cpp).
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "config/config.h"

namespace {

// Goes through the settings text once, line by line, and collects findings instead of stopping at
// the first mistake. Check_Settings feeds numbered lines to one CSettings_Checker, which drops
// blank and comment lines, tracks the current section from the headers, and passes each key line
// through placement, repetition and then value checks. That order matters: a key's value is looked
// at only once the key is known to stand in its own section. Section and key names are compared in
// lower case with one table. Besides the findings, the caller receives the line numbers of some
// keys.
struct TKnown_Key {
    const char* mSection;
    const char* mKey;
};

// Names here must be lower case, since the checker lowers what it reads and then compares exactly.
// A key name may appear only once in the table, because Section_Of returns the section of the
// first match.
constexpr TKnown_Key Known_Keys[] = {
    {"general", "node-file"},  {"network", "bind-address"},      {"network", "bind-port"},
    {"network", "allow-list"}, {"network", "queue-budget-mb"},   {"network", "peer-timeout"},
    {"debug", "local-only"},   {"debug", "loopback-candidates"},
};

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text that is all white space gives an empty string. The carriage return is in the set, so lines
// ending in CR LF read the same as lines ending in LF.
std::string Trim(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The key's section when it is one of the library's keys anywhere.
std::optional<std::string> Section_Of(const std::string& key) {
    for (const TKnown_Key& known : Known_Keys) {
        if (key == known.mKey) return std::string(known.mSection);
    }
    return std::nullopt;
}

bool Is_Known_Section(const std::string& section) {
    return std::any_of(std::begin(Known_Keys), std::end(Known_Keys),
                       [&](const TKnown_Key& known) { return section == known.mSection; });
}

// A library key the writer probably meant: the same letters with "_" or
// " " for "-".
std::optional<std::string> Close_Key(const std::string& key) {
    std::string normal = key;
    std::replace(normal.begin(), normal.end(), '_', '-');
    std::replace(normal.begin(), normal.end(), ' ', '-');
    // Dots are dropped, not turned into "-", so "bind_port." becomes "bind-port" and matches. The
    // key arrives already in lower case, and the result is only a suggestion for the message; the
    // key itself stays unknown.
    normal.erase(std::remove(normal.begin(), normal.end(), '.'), normal.end());
    if (Section_Of(normal)) return normal;
    return std::nullopt;
}

// SimpleIni's integer reading, run by SimpleIni itself: decimal or
// "0x" hexadecimal, nothing after the digits. Empty when it would fall back
// to the default.
std::optional<long> Read_Long(const std::string& value) {
    CSimpleIniA ini(false, false, false);
    ini.SetValue("s", "k", value.c_str());
    // Two different defaults tell a fallback from a real number. For "abc" the calls give -1 and
    // -2, so the result is empty; for a written "-1" both give -1, which is returned as a value
    // and left to the caller's range check.
    const long first = ini.GetLongValue("s", "k", -1, nullptr);
    const long second = ini.GetLongValue("s", "k", -2, nullptr);
    if (first == -1 && second == -2) return std::nullopt;
    return first;
}

// Text after the value that a reader of other INI dialects takes for a
// comment; SimpleIni keeps it in the value.
std::optional<std::size_t> Trailing_Comment(const std::string& value) {
    // Starts at 1 because a mark counts only after a space or tab: "12001 ; main" gives 6, while
    // "a#b" gives nothing. An empty value never enters the loop.
    for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            return i;
        }
    }
    return std::nullopt;
}

// Holds state between lines, so lines must arrive in file order, numbered from 1. It keeps
// references to the file name and the line record, and both must outlive it.
class CSettings_Checker {
  public:
    CSettings_Checker(const std::string& file, TSettings_Lines& lines)
        : mFile(file), mLines(lines) {}

    void Line(std::size_t number, const std::string& raw) {
        std::string text = Trim(raw);
        // A UTF-8 byte order mark can stand only at the start of the text. Left in place it would
        // become part of the first line, and a header there would not be seen to begin with "[".
        if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text = Trim(text.substr(3));
        if (text.empty() || text[0] == ';' || text[0] == '#') return;
        if (text[0] == '[') {
            Section_Line(number, text);
            return;
        }
        // Only the first "=" splits the line, so "a=b=c" has the key "a" and the value "b=c".
        // Comments and headers were handled above, so an "=" inside them is not taken for a key
        // line.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            Add(number, NSeverity::Error,
                "\"" + text +
                    "\" is neither a section, a key = value line nor a comment: the "
                    "library ignores it");
            return;
        }
        Key_Line(number, Lower(Trim(text.substr(0, equals))), Trim(text.substr(equals + 1)));
    }

    // Moves the findings out, so call it once, after the last line.
    std::vector<TFinding> Take() { return std::move(mFindings); }

  private:
    void Add(std::size_t line, NSeverity severity, std::string message) {
        mFindings.push_back(TFinding{mFile, line, severity, std::move(message)});
    }

    void Section_Line(std::size_t number, const std::string& text) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            Add(number, NSeverity::Error,
                "section header without ']': SimpleIni takes the lines after it as part of the "
                "section name, so the keys that follow are ignored");
            // mSection keeps the previous name here, so this flag is what stops the following keys
            // from being checked against the wrong section. The next header with a "]" clears it.
            mBroken_Section = true;
            return;
        }
        mBroken_Section = false;
        // For "[network]" the bracket is at index 8, and the 7 characters from index 1 are the
        // name. An unknown name is stored as well, because Key_Line needs it to judge the keys
        // below.
        mSection = Lower(Trim(text.substr(1, close - 1)));
        if (!Is_Known_Section(mSection)) {
            Add(number, NSeverity::Error,
                "unknown section [" + mSection +
                    "]: the library reads only [general], [network] and [debug], so every key "
                    "in it is ignored");
        }
    }

    void Key_Line(std::size_t number, const std::string& key, const std::string& value) {
        if (mBroken_Section) return;  // reported with the header
        const std::optional<std::string> home = Section_Of(key);
        if (!home) {
            if (!Is_Known_Section(mSection)) return;  // reported with its section
            std::string message =
                "unknown key '" + key + "' in [" + mSection + "]: the library ignores it";
            if (const std::optional<std::string> close = Close_Key(key)) {
                message += " (did you mean '" + *close + "'?)";
            }
            Add(number, NSeverity::Error, message);
            return;
        }
        // A library key in the wrong section is reported even under an unknown header, as the
        // message can name the section it belongs in. Returning here keeps misplaced keys out of
        // mSeen and the line record.
        if (*home != mSection) {
            Add(number, NSeverity::Error,
                "'" + key + "' belongs in [" + *home + "]; " +
                    (mSection.empty() ? std::string("outside any section")
                                      : "in [" + mSection + "]") +
                    " the library ignores it");
            return;
        }

        // The key name alone is enough for the lookup, since only keys in their own section get
        // this far. The map is not cleared at a header, so a repeat in a second [network] block is
        // found too.
        const auto earlier = mSeen.find(key);
        if (earlier != mSeen.end()) {
            Add(earlier->second, NSeverity::Error,
                "'" + key + "' is given again on line " + std::to_string(number) +
                    ": the library uses only the last value");
        }
        mSeen[key] = number;

        if (const std::optional<std::size_t> comment = Trailing_Comment(value)) {
            // Built by appending: GCC 12 at -O3 reports a false -Wrestrict
            // overlap inside `const char* + std::string&&`.
            std::string message = "\"";
            message += value.substr(*comment);
            message += "\" is part of the value of '" + key +
                       "': comments must stand on a line of their own";
            Add(number, NSeverity::Error, message);
            // The line is recorded although the value is faulty, since the key is still set there.
            // Returning before Value avoids a second finding about the same text.
            Remember(key, number);
            return;
        }
        Value(number, key, value);
        Remember(key, number);
    }

    // A later call overwrites an earlier one, which leaves the line of the last value given. Keys
    // without a field in the record are passed over.
    void Remember(const std::string& key, std::size_t number) {
        if (key == "node-file") mLines.mNode_File = number;
        if (key == "bind-address") mLines.mBind_Address = number;
        if (key == "bind-port") mLines.mBind_Port = number;
        if (key == "local-only") mLines.mLocal_Only = number;
    }

    // Picks the check by key. Any known key without a branch of its own is checked as a switch, so
    // a new key of another kind in Known_Keys needs a branch here.
    void Value(std::size_t number, const std::string& key, const std::string& value) {
        if (key == "node-file") {
            if (value.empty()) {
                Add(number, NSeverity::Error,
                    "empty node-file: the library stops loading the settings here");
            }
        } else if (key == "bind-address") {
            Bind_Address(number, value);
        } else if (key == "bind-port") {
            Bind_Port(number, value);
        } else if (key == "queue-budget-mb") {
            Queue_Budget(number, value);
        } else if (!CConfig::Parse_Switch(value)) {
            // allow-list has its own message because a bad value there keeps the node from
            // initializing, while another switch is merely left off.
            Add(number, NSeverity::Error,
                key == "allow-list"
                    ? "'" + value +
                          "' is no switch: the node refuses to initialize rather than guess "
                          "'allow-list' (use true/false, yes/no, on/off or 1/0)"
                    : "'" + value + "' leaves '" + key +
                          "' off: a switch is true/false, yes/no, on/off or 1/0, in any case");
        }
    }

    void Bind_Address(std::size_t number, const std::string& value) {
        if (value.empty()) {
            Add(number, NSeverity::Error,
                "empty bind-address: the library stops loading the settings here");
            return;
        }
        in_addr parsed{};
        if (inet_pton(AF_INET, value.c_str(), &parsed) == 1) return;
        in6_addr parsed6{};
        // The address has already failed as IPv4; this second parse only chooses the wording.
        // "::1" is called an IPv6 address, "localhost" is not an IPv4 address.
        const bool ipv6 = inet_pton(AF_INET6, value.c_str(), &parsed6) == 1;
        Add(number, NSeverity::Error,
            "bind-address '" + value + "' is " +
                (ipv6 ? std::string("an IPv6 address") : std::string("not an IPv4 address")) +
                ": the node listens only on IPv4 literals (no host names), so it cannot start");
    }

    // The branches run from unreadable through out of range to zero, and at most one finding
    // results. "0x2EE1" reads as 12001 and passes; "70000" is out of range.
    void Bind_Port(std::size_t number, const std::string& value) {
        const std::optional<long> port = Read_Long(value);
        if (!port) {
            Add(number, NSeverity::Error,
                "bind-port '" + value +
                    "' is not a number: the library silently keeps the port it had (12001 "
                    "unless set before)");
        } else if (*port < 0 || *port > 65535) {
            Add(number, NSeverity::Error,
                "bind-port " + std::to_string(*port) +
                    " is out of range 0..65535: the library stops loading the settings here");
        } else if (*port == 0) {
            Add(number, NSeverity::Error,
                "bind-port 0: the library accepts it, but the node cannot start with it");
        } else if (*port <= 1024) {
            Add(number, NSeverity::Warning,
                "bind-port " + std::to_string(*port) +
                    " is a privileged port: binding fails unless the node runs privileged");
        }
    }

    void Queue_Budget(std::size_t number, const std::string& value) {
        const std::optional<long> budget = Read_Long(value);
        if (!budget) {
            Add(number, NSeverity::Error,
                "queue-budget-mb '" + value +
                    "' is not a number: the library silently keeps the budget it had (64 MiB "
                    "unless set before)");
        } else if (*budget < 1 || *budget > CConfig::Max_Queue_Budget_MiB) {
            // The upper bound in this message is plain text, so it has to be changed together with
            // CConfig::Max_Queue_Budget_MiB.
            Add(number, NSeverity::Error,
                "queue-budget-mb " + std::to_string(*budget) +
                    " is out of range 1..65536: the library stops loading the settings here");
        }
    }

    const std::string& mFile;
    TSettings_Lines& mLines;
    std::string mSection;                      // lower case; empty before the first header
    bool mBroken_Section = false;              // after a header without ']'
    std::map<std::string, std::size_t> mSeen;  // key -> line, in the current section name
    std::vector<TFinding> mFindings;
};

}  // namespace

// Fields of `lines` are written only for keys that are found, so pass a fresh record if 0 is to
// mean absent.
std::vector<TFinding> Check_Settings(const std::string& file, const std::string& text,
                                     TSettings_Lines& lines) {
    CSettings_Checker checker(file, lines);
    std::istringstream input(text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(input, line)) checker.Line(++number, line);
    return checker.Take();
}
