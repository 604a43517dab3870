// Settings file and node list: each case runs in a fresh temporary working
// directory on a fresh CConfig, and checks the result, the values and every
// log line written (time stamps stripped).
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"

// Beside the record's own namespace, so that comparisons and printing of
// record vectors find them.
static bool operator==(const CConfig::TNode_Record& a, const CConfig::TNode_Record& b) {
    // Addresses compare as text, so an expected record must spell its address just as the loader
    // stores it.
    return a.mAddress == b.mAddress && a.mPort == b.mPort;
}

static std::ostream& operator<<(std::ostream& os, const CConfig::TNode_Record& r) {
    return os << r.mAddress << ':' << r.mPort;
}

namespace {

using TRecords = std::vector<CConfig::TNode_Record>;

// A log line without its time stamp, built the way the logger joins pieces:
// "LEVEL :" and then every piece preceded by one space.
std::string Line(const std::string& level, const std::vector<std::string>& pieces) {
    // Line("INFO", {"Loaded", "2", "nodes from node file"}) gives "INFO : Loaded 2 nodes from node
    // file". The space is added before every piece, so a piece that itself ends in a space is
    // followed by two, and an empty last piece leaves a trailing space.
    std::string line = level + " :";
    for (const auto& piece : pieces) line += " " + piece;
    return line;
}

// Expected once for each record appended, in list order. These lines have level DEBUG, which is
// why the fixture sets the logger to Verbose.
std::string Added(const CConfig::TNode_Record& r) {
    return Line("DEBUG", {"Added node", r.mAddress, std::to_string(r.mPort)});
}

// count is the length of the whole list after the load, not the number of records this load added;
// LoadsAppendToEarlierRecords shows the difference.
std::string Loaded(std::size_t count) {
    return Line("INFO", {"Loaded", std::to_string(count), "nodes from node file"});
}

// Lines of captured output with the "[time] " prefix removed.
std::vector<std::string> Strip_Time(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const auto end = line.find("] ");
        // Only a line that starts with '[' is cut, just behind the first "] "; any other line is
        // kept whole, so unexpected output still shows up in the comparison. For an empty line
        // line[0] is the terminating null character, which std::string allows to be read.
        lines.push_back(line[0] == '[' && end != std::string::npos ? line.substr(end + 2) : line);
    }
    return lines;
}

// Replaces an existing file. The stream is closed on return, so a loader called next reads the
// full content. Binary mode keeps the bytes as given, which matters for the cases with carriage
// returns or without a final line feed.
void Write_File(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary);
    out << content;
}

// 10.0.0.0 upwards, `count` consecutive addresses.
TRecords Consecutive_From_10_0_0_0(int count, std::uint16_t port) {
    TRecords records;
    for (int i = 0; i < count; ++i)
        records.push_back(
            {"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), port});
    return records;
}

// Own working directory and a verbose logger per case. Output is captured
// only around the call under test, so assertion messages stay visible.
class Config_Fixture : public ::testing::Test {
  protected:
    // The loaders open relative names such as nodes.txt, so changing the working directory is what
    // keeps the cases apart. The old directory has to be read before the change, for TearDown to
    // return to it.
    void SetUp() override {
        mOld_Directory = std::filesystem::current_path();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel_config_XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so pattern holds the real
        // directory name afterwards. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDirectory = pattern;
        std::filesystem::current_path(mDirectory);
        CLogger::Initialize(NDiagnostics_Level::Verbose);
    }

    void TearDown() override {
        CLogger::Deinitialize();
        // Leaves the temporary directory before it is removed, so the process doesn't stay in a
        // deleted directory.
        std::filesystem::current_path(mOld_Directory);
        std::error_code ignored;
        // The overload with an error code doesn't throw for file system errors, so a failed
        // clean-up doesn't fail the test.
        std::filesystem::remove_all(mDirectory, ignored);
    }

    // Returns only what action wrote to standard output, one string per line. gtest permits one
    // capture at a time, so action must not call Capture itself.
    std::vector<std::string> Capture(const std::function<void()>& action) {
        testing::internal::CaptureStdout();
        action();
        return Strip_Time(testing::internal::GetCapturedStdout());
    }

    std::filesystem::path mOld_Directory;
    std::filesystem::path mDirectory;
};

// ---------------------------------------------------------------- node list

struct TNode_Case {
    // Becomes part of the test name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* mName;
    std::string mFile;                // whole content of nodes.txt
    TRecords mRecords;                // records appended, in order
    std::vector<std::string> mError;  // pieces of the one ERROR line; empty: success
};

// This and the next functions hold the first piece of an ERROR line, compared letter for letter
// with the log. The space at the end of a text belongs to it; together with the one Line adds, two
// spaces stand before the offending text.
std::string Dash() {
    return "Invalid range specifier (more than one dash to indicate range) in node file: ";
}
std::string Spaces() {
    return "Spaces found in node file; please, specify node list without using spaces: ";
}
std::string No_Port() {
    return "No port specified in node file; please, specify port number after a colon character: ";
}
std::string Bad_IPv4() { return "Invalid IPv4 address specified in node file: "; }
std::string Bad_Port() { return "Invalid port specified in node file: "; }
std::string Bad_Range() {
    return "Invalid range specified in node file, ending address is smaller than staring address: ";
}
std::string Oversize() {
    return "Range in node file produces more nodes than a node can serve (at most 1024): ";
}
// Concerns the whole list. The 500 in the text follows from the descriptor limit that the
// Node_List test sets, so the two must change together.
std::string Too_Many() {
    return "Node file lists more nodes than a node can serve (at most 500): ";
}

// Where a line breaks several rules, the expected error shows which check comes first. After the
// dash, space and colon checks come the first address, the last address, the order of the range,
// the port, the size of the range and last the total. A refused line adds no records and ends the
// load, while records of earlier lines stay. Ports are read as a leading number, so "80x" and
// "+80" both give 80.
const TNode_Case Node_Cases[] = {
    {"Single", "10.0.0.7:12001\n", {{"10.0.0.7", 12001}}, {}},
    {"NoFinalLineFeed", "10.0.0.7:12001", {{"10.0.0.7", 12001}}, {}},
    {"SeveralLinesKeepOrderAndDuplicates",
     "10.0.0.9:1\n10.0.0.2:2\n10.0.0.9:1\n",
     {{"10.0.0.9", 1}, {"10.0.0.2", 2}, {"10.0.0.9", 1}},
     {}},
    {"RangeAcrossOctet",
     "10.0.0.254-10.0.1.1:12001\n",
     {{"10.0.0.254", 12001}, {"10.0.0.255", 12001}, {"10.0.1.0", 12001}, {"10.0.1.1", 12001}},
     {}},
    {"RangeOfOne", "10.0.0.5-10.0.0.5:1\n", {{"10.0.0.5", 1}}, {}},
    {"RangeBackwards", "10.0.0.5-10.0.0.4:1\n", {}, {Bad_Range(), "10.0.0.5", "10.0.0.4"}},
    {"RangeToTopOfAddressSpaceThenNextLine",
     "255.255.255.254-255.255.255.255:80\n10.0.0.1:81\n",
     {{"255.255.255.254", 80}, {"255.255.255.255", 80}, {"10.0.0.1", 81}},
     {}},
    {"RangeFromZeroAddress", "0.0.0.0-0.0.0.1:7\n", {{"0.0.0.0", 7}, {"0.0.0.1", 7}}, {}},
    {"CanonicalTextWritten", "10.0.0.1-10.0.0.1:5\n", {{"10.0.0.1", 5}}, {}},
    {"PortZero", "10.0.0.1:0\n", {{"10.0.0.1", 0}}, {}},
    {"PortMax", "10.0.0.1:65535\n", {{"10.0.0.1", 65535}}, {}},
    {"Port65536", "10.0.0.1:65536\n", {}, {Bad_Port(), "65536"}},
    // The minus sign is a dash: the line is read as a range whose first
    // address is "10.0.0.1:".
    {"PortMinusOneIsARange", "10.0.0.1:-1\n", {}, {Bad_IPv4(), "10.0.0.1:"}},
    {"PortPlusSign", "10.0.0.1:+80\n", {{"10.0.0.1", 80}}, {}},
    {"PortEmpty", "10.0.0.1:\n", {}, {Bad_Port(), ""}},
    {"PortBeyond64Bits",
     "10.0.0.1:99999999999999999999999\n",
     {},
     {Bad_Port(), "99999999999999999999999"}},
    {"PortLetters", "10.0.0.1:http\n", {}, {Bad_Port(), "http"}},
    {"PortTrailingGarbage", "10.0.0.1:80x\n", {{"10.0.0.1", 80}}, {}},
    {"PortLeadingTab", "10.0.0.1:\t80\n", {{"10.0.0.1", 80}}, {}},
    {"CarriageReturnEndsPort",
     "10.0.0.1:80\r\n10.0.0.2-10.0.0.3:81\r\n",
     {{"10.0.0.1", 80}, {"10.0.0.2", 81}, {"10.0.0.3", 81}},
     {}},
    {"NoColon", "10.0.0.1\n", {}, {No_Port(), "10.0.0.1"}},
    {"TwoColons", "10.0.0.1:80:81\n", {}, {No_Port(), "10.0.0.1:80:81"}},
    {"EmptyLine", "\n", {}, {No_Port(), ""}},
    {"EmptyLineStopsTheLoad", "10.0.0.1:80\n\n10.0.0.2:80\n", {{"10.0.0.1", 80}}, {No_Port(), ""}},
    {"TrailingBlankLine",
     "10.0.0.1:80\n10.0.0.2:80\n\n",
     {{"10.0.0.1", 80}, {"10.0.0.2", 80}},
     {No_Port(), ""}},
    {"Space", "10.0.0.1 :80\n", {}, {Spaces(), "10.0.0.1 :80"}},
    {"TwoDashes", "10.0.0.1-10.0.0.2-10.0.0.3:80\n", {}, {Dash(), "10.0.0.1-10.0.0.2-10.0.0.3:80"}},
    // The checks run dashes, then spaces, then colons.
    {"DashCheckedBeforeSpaces", "a-b-c d\n", {}, {Dash(), "a-b-c d"}},
    {"SpacesCheckedBeforeColons", "10.0.0.1 80\n", {}, {Spaces(), "10.0.0.1 80"}},
    {"OctetTooLarge", "10.0.0.256:80\n", {}, {Bad_IPv4(), "10.0.0.256"}},
    {"ThreeOctets", "10.0.0:80\n", {}, {Bad_IPv4(), "10.0.0"}},
    {"BadLastAddress", "10.0.0.1-10.0.0.999:80\n", {}, {Bad_IPv4(), "10.0.0.999"}},
    {"BadFirstNamedBeforeBadLast", "1.2.3-4.5.6:80\n", {}, {Bad_IPv4(), "1.2.3"}},
    {"ColonBeforeDash", "10.0.0.1:80-10.0.0.2\n", {}, {Bad_IPv4(), "10.0.0.1:80"}},
    {"AddressCheckedBeforePort", "10.0.0.256:99999\n", {}, {Bad_IPv4(), "10.0.0.256"}},
    {"RangeCheckedBeforePort",
     "10.0.0.2-10.0.0.1:99999\n",
     {},
     {Bad_Range(), "10.0.0.2", "10.0.0.1"}},
    {"EmptyFile", "", {}, {"No nodes loaded from node file, please, specify nodes"}},
    {"LargestList", "10.0.0.0-10.0.1.243:9\n", Consecutive_From_10_0_0_0(500, 9), {}},
    // The bound is on the whole list: the line that crosses it is named and
    // adds nothing; the lines before it stay.
    {"ListBeyondTheTotal",
     "10.0.0.0-10.0.0.255:9\n10.0.1.0-10.0.1.255:9\n",
     Consecutive_From_10_0_0_0(256, 9),
     {Too_Many(), "10.0.1.0-10.0.1.255:9"}},
    {"SingleLinesBeyondTheTotal",
     "10.0.0.0-10.0.1.243:9\n10.9.9.9:1\n",
     Consecutive_From_10_0_0_0(500, 9),
     {Too_Many(), "10.9.9.9:1"}},
    {"LargestRangeBeyondTheTotal",
     "10.0.0.0-10.0.3.255:9\n",
     {},
     {Too_Many(), "10.0.0.0-10.0.3.255:9"}},
    {"OversizeRange",
     "10.0.0.1:1\n10.0.0.0-10.0.4.0:9\n",
     {{"10.0.0.1", 1}},
     {Oversize(), "10.0.0.0-10.0.4.0:9"}},
    {"WholeAddressSpace",
     "0.0.0.0-255.255.255.255:9\n",
     {},
     {Oversize(), "0.0.0.0-255.255.255.255:9"}},
    {"PortCheckedBeforeOversize", "0.0.0.0-255.255.255.255:65536\n", {}, {Bad_Port(), "65536"}},
};

// Makes gtest show the case name instead of the raw bytes of the struct.
void PrintTo(const TNode_Case& c, std::ostream* os) { *os << c.mName; }

// Config_Fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class Node_List : public Config_Fixture, public ::testing::WithParamInterface<TNode_Case> {};

TEST_P(Node_List, GivesRecordsOrOneError) {
    const TNode_Case& c = GetParam();
    Write_File("nodes.txt", c.mFile);
    CConfig config;
    // The bound is (limit - 24) / 2, here (1024 - 24) / 2 = 500. Setting the limit makes the cases
    // independent of the hard limit of the machine they run on.
    config.Set_Descriptor_Limit(1024);  // the cases' bound of 500 records
    bool result = false;
    const auto lines = Capture([&] { result = config.Load_Quorvel_Nodes(); });

    // The complete log is rebuilt from the case: one DEBUG line per record, then one closing line.
    // RangeAcrossOctet expects four "Added node" lines and "Loaded 4"; EmptyLineStopsTheLoad
    // expects one such line and then the ERROR.
    std::vector<std::string> expected;
    for (const auto& r : c.mRecords) expected.push_back(Added(r));
    if (c.mError.empty()) {
        // The config is fresh, so the length of the whole list equals the number of records in the
        // case.
        expected.push_back(Loaded(c.mRecords.size()));
    } else {
        expected.push_back(Line("ERROR", c.mError));
    }

    EXPECT_EQ(result, c.mError.empty());
    // Checked for failing cases too, because the records read before the bad line must still be
    // there.
    EXPECT_EQ(config.Get_Node_Vector(), c.mRecords);
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, Node_List, ::testing::ValuesIn(Node_Cases),
                         [](const auto& param_info) {
                             // The returned text ends the full test name, as in
                             // Lines/Node_List.GivesRecordsOrOneError/Single.
                             return std::string(param_info.param.mName);
                         });

using Node_File = Config_Fixture;

// What the loaders report is kept as notices, the text of each line after
// its level, for readers that must not parse the log (quorvel-check).
TEST_F(Node_File, RefusalsAreKeptAsNotices) {
    // The first line is valid and is logged as added; the second has an octet of 300. Exactly one
    // notice is expected, so the DEBUG line of the good record must not be kept.
    Write_File("nodes.txt", "10.0.0.1:1\n10.0.0.300:2\n");
    CConfig config;
    // Called for its side effect only: the output is captured and thrown away, as the test looks
    // at the notices.
    Capture([&] { config.Load_Quorvel_Nodes(); });
    ASSERT_EQ(config.Get_Notices().size(), 1u);
    EXPECT_EQ(config.Get_Notices()[0].mLevel, NDiagnostics_Level::Error);
    EXPECT_EQ(config.Get_Notices()[0].mText,
              "Invalid IPv4 address specified in node file:  10.0.0.300");
}

// The bound on the whole list follows the descriptors the process may open:
// its hard open-file limit as it is when the list is read. (Each test runs
// in a process of its own, which may lower its hard limit for good.)
TEST_F(Node_File, BoundFollowsTheHardDescriptorLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An unprivileged process can't raise its hard limit, so with less than 100 available the test
    // can't set up its numbers.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 100)
        GTEST_SKIP() << "hard limit below 100";
    // Soft and hard limit are set together, since the soft limit may not be above the hard one.
    const rlimit lowered{100, 100};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // (100 - 24) / 2 = 38 records: the 39th is refused.
    Write_File("nodes.txt", "10.0.0.0-10.0.0.37:9\n10.0.1.1:9\n");
    // Set_Descriptor_Limit is not called here, so the bound comes from the limit of the process.
    // The other way round, 24 + 2 * 38 = 100 descriptors are just enough for 38 records.
    CConfig config;
    bool result = true;
    const auto lines = Capture([&] { result = config.Load_Quorvel_Nodes(); });
    EXPECT_FALSE(result);
    // The range on the first line fills the list exactly to the bound and is accepted; only the
    // single address after it goes over.
    EXPECT_EQ(config.Get_Node_Vector(), Consecutive_From_10_0_0_0(38, 9));
    ASSERT_FALSE(lines.empty());
    // Just the last line is compared; the 38 "Added node" lines come before it.
    EXPECT_EQ(lines.back(),
              Line("ERROR", {"Node file lists more nodes than a node can serve (at most 38): ",
                             "10.0.1.1:9"}));
}

TEST_F(Node_File, MissingFileFails) {
    CConfig config;
    // Starts as true, so the check below fails unless the load really returns false.
    bool result = true;
    const auto lines = Capture([&] { result = config.Load_Quorvel_Nodes(); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(config.Get_Node_Vector().empty());
    EXPECT_EQ(lines, (std::vector<std::string>{Line(
                         "ERROR", {"Could not open node file, it either does not exist or you do "
                                   "not have sufficient rights to access it"})}));
}

// The list is never cleared: a second load appends again and counts all,
// and a failing load keeps what came before.
TEST_F(Node_File, LoadsAppendToEarlierRecords) {
    Write_File("nodes.txt", "10.0.0.1:1\n10.0.0.2:2\n");
    CConfig config;
    bool first = false, second = false, third = true;
    const auto lines = Capture([&] {
        first = config.Load_Quorvel_Nodes();
        second = config.Load_Quorvel_Nodes();
        // Emptied between loads to show that success depends on the list, not on the file: the
        // same empty file fails in the EmptyFile case, where no records came before.
        Write_File("nodes.txt", "");
        third = config.Load_Quorvel_Nodes();
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(third);  // empty file, but the list is not empty
    const TRecords once = {{"10.0.0.1", 1}, {"10.0.0.2", 2}};
    EXPECT_EQ(config.Get_Node_Vector(), (TRecords{once[0], once[1], once[0], once[1]}));
    // The counts are 2, then 4 after the second append, then 4 again, as the third load adds
    // nothing.
    EXPECT_EQ(lines,
              (std::vector<std::string>{Added(once[0]), Added(once[1]), Loaded(2), Added(once[0]),
                                        Added(once[1]), Loaded(4), Loaded(4)}));
}

// ------------------------------------------------------------ settings file

const char* const Nodes_File = "10.0.0.9:12002\n";
// Differs from Nodes_File in both address and port, so the loaded record tells which of the two
// files was read.
const char* const Other_File = "10.0.0.10:12003\n";
// These records must stay above Settings_Cases, which copies them while it is being initialized;
// objects in one source file are initialized in the order of their definitions.
const CConfig::TNode_Record Nodes_Record{"10.0.0.9", 12002};
const CConfig::TNode_Record Other_Record{"10.0.0.10", 12003};

// Log of a load on a fresh config that read nodes.txt: one added record and a count of 1.
std::vector<std::string> Nodes_Log() { return {Added(Nodes_Record), Loaded(1)}; }

// Expected for bind ports up to and including 1024: the table has it for 0, 80 and 1024 but not
// for 1025. It is only a warning, and the load goes on.
std::string Privileged() {
    return Line("WARN",
                {"Privileged port used as local bind port, binding may fail if not operating "
                 "under a privileged user (not recommended)"});
}
// Appears together with an empty node list: with local-only on, the load doesn't read the node
// file, so no "Loaded" line follows.
std::string Local_Only_On() {
    return Line("WARN", {"Debug option 'local-only' set to true, truncating all loaded nodes and "
                         "operating in local-only mode"});
}
std::string Loopback_On() {
    return Line("WARN", {"Debug option 'loopback-candidates' set to true, all locally suggested "
                         "candidates will be added to incoming queue as well"});
}
// Takes the port as text, because the log repeats the value as it was written, even -1 or 65536.
// The result reads "Invalid port specified:  65536 . Please, use a valid port.", with the spaces
// that joining the pieces puts in.
std::string Bad_Bind_Port(const std::string& value) {
    return Line("ERROR", {"Invalid port specified: ", value, ". Please, use a valid port."});
}

template <typename... T>
std::vector<std::string> Join(T&&... parts) {
    std::vector<std::string> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

// One settings file and all that can be seen after loading it. The values are given for failing
// loads as well, where they show which steps were completed before the error.
struct TSettings_Case {
    const char* mName;
    // nullopt and an empty string are different cases: without a file the load fails, while an
    // empty file is valid and leaves the defaults in place.
    std::optional<std::string> mIni;  // nullopt: no settings file
    bool mResult;
    std::string mBind_Address;
    std::uint16_t mBind_Port;
    bool mLocal_Only;
    bool mLoopback;
    TRecords mRecords;
    // The whole log in order; an additional line fails the case just like a missing one.
    std::vector<std::string> mLog;
};

const TSettings_Case Settings_Cases[] = {
    {"MissingFile",
     std::nullopt,
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Line("ERROR", {"Could not load config file ", "quorvel.ini"})}},
    {"NoKeys", "", true, "127.0.0.1", 12001, false, false, {Nodes_Record}, Nodes_Log()},
    {"AllKeys",
     "[general]\nnode-file = other.txt\n[network]\nbind-address = 10.1.2.3\nbind-port = 2000\n",
     true,
     "10.1.2.3",
     2000,
     false,
     false,
     {Other_Record},
     {Added(Other_Record), Loaded(1)}},
    {"NamesIgnoreCase",
     "[NETWORK]\nBind-Port = 2001\nBIND-ADDRESS = 10.0.0.3\n",
     true,
     "10.0.0.3",
     2001,
     false,
     false,
     {Nodes_Record},
     Nodes_Log()},
    {"Port0",
     "[network]\nbind-port = 0\n",
     true,
     "127.0.0.1",
     0,
     false,
     false,
     {Nodes_Record},
     Join(std::vector<std::string>{Privileged()}, Nodes_Log())},
    {"Port1024",
     "[network]\nbind-port = 1024\n",
     true,
     "127.0.0.1",
     1024,
     false,
     false,
     {Nodes_Record},
     Join(std::vector<std::string>{Privileged()}, Nodes_Log())},
    {"Port1025",
     "[network]\nbind-port = 1025\n",
     true,
     "127.0.0.1",
     1025,
     false,
     false,
     {Nodes_Record},
     Nodes_Log()},
    {"Port65535",
     "[network]\nbind-port = 65535\n",
     true,
     "127.0.0.1",
     65535,
     false,
     false,
     {Nodes_Record},
     Nodes_Log()},
    {"Port65536",
     "[network]\nbind-port = 65536\n",
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Bad_Bind_Port("65536")}},
    {"PortMinusOne",
     "[network]\nbind-port = -1\n",
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Bad_Bind_Port("-1")}},
    // Stored before the port check fails; the later steps are not reached.
    {"BadPortStopsLaterSteps",
     "[network]\nbind-address = 10.9.9.9\nbind-port = 70000\n[debug]\nlocal-only = true\n"
     "loopback-candidates = true\n",
     false,
     "10.9.9.9",
     12001,
     false,
     false,
     {},
     {Bad_Bind_Port("70000")}},
    // Read after the allow-list, before the debug switches.
    {"QueueBudgetZero",
     "[network]\nqueue-budget-mb = 0\n[debug]\nlocal-only = true\n",
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Line("ERROR",
           {"Invalid queue budget specified: ", "0", "MiB. Please, use 1 to 65536 MiB."})}},
    {"LocalOnly",
     "[debug]\nlocal-only = true\n",
     true,
     "127.0.0.1",
     12001,
     true,
     false,
     {},
     {Local_Only_On()}},
    // A switch takes the usual spellings, in any case.
    {"LocalOnlyCapitals",
     "[debug]\nlocal-only = TRUE\n",
     true,
     "127.0.0.1",
     12001,
     true,
     false,
     {},
     {Local_Only_On()}},
    {"LocalOnlyYes",
     "[debug]\nlocal-only = yes\n",
     true,
     "127.0.0.1",
     12001,
     true,
     false,
     {},
     {Local_Only_On()}},
    {"LocalOnlyOff",
     "[debug]\nlocal-only = Off\n",
     true,
     "127.0.0.1",
     12001,
     false,
     false,
     {Nodes_Record},
     Nodes_Log()},
    {"LocalOnlyNoSwitch",
     "[debug]\nlocal-only = enabled\n",
     true,
     "127.0.0.1",
     12001,
     false,
     false,
     {Nodes_Record},
     Join(std::vector<std::string>{Line(
              "WARN", {"Debug option 'local-only' must be true or false, ignoring:", "enabled"})},
          Nodes_Log())},
    {"Loopback",
     "[debug]\nloopback-candidates = true\n",
     true,
     "127.0.0.1",
     12001,
     false,
     true,
     {Nodes_Record},
     Join(std::vector<std::string>{Loopback_On()}, Nodes_Log())},
    {"LoopbackOne",
     "[debug]\nloopback-candidates = 1\n",
     true,
     "127.0.0.1",
     12001,
     false,
     true,
     {Nodes_Record},
     Join(std::vector<std::string>{Loopback_On()}, Nodes_Log())},
    {"WarningsInOrder",
     "[debug]\nloopback-candidates = true\nlocal-only = true\n[network]\nbind-port = 80\n",
     true,
     "127.0.0.1",
     80,
     true,
     true,
     {},
     {Privileged(), Local_Only_On(), Loopback_On()}},
    // Stored before the check; the bind address is not reached.
    {"EmptyNodeFile",
     "[general]\nnode-file =\n[network]\nbind-address = 10.1.1.1\n",
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Line("ERROR", {"Empty or invalid quorvel node file specified"})}},
    {"EmptyBindAddress",
     "[network]\nbind-address =\nbind-port = 2000\n",
     false,
     "",
     12001,
     false,
     false,
     {},
     {Line("ERROR", {"Empty or invalid bind address used"})}},
    {"NodeListFailureIsTheResult",
     "[general]\nnode-file = absent.txt\n",
     false,
     "127.0.0.1",
     12001,
     false,
     false,
     {},
     {Line("ERROR", {"Could not open node file, it either does not exist or you do not have "
                     "sufficient rights to access it"})}},
};

void PrintTo(const TSettings_Case& c, std::ostream* os) { *os << c.mName; }

// The base fixture gives each case its own directory, so a settings file written for one case
// can't be found by the MissingFile case.
class Settings : public Config_Fixture, public ::testing::WithParamInterface<TSettings_Case> {};

TEST_P(Settings, LoadsValuesAndLogs) {
    const TSettings_Case& c = GetParam();
    if (c.mIni) Write_File("quorvel.ini", *c.mIni);
    // Both node files are written for each case, so the node-file key alone decides which record
    // turns up.
    Write_File("nodes.txt", Nodes_File);
    Write_File("other.txt", Other_File);

    CConfig config;
    // Starts as the opposite of the expected result, so a value that was never assigned can't
    // pass.
    bool result = !c.mResult;
    // Default_Config_Path has to be the name written above, quorvel.ini; the MissingFile case also
    // expects that name in the log.
    const auto lines = Capture([&] { result = config.Load_Config(CConfig::Default_Config_Path); });

    EXPECT_EQ(result, c.mResult);
    EXPECT_EQ(config.Get_Bind_Address(), c.mBind_Address);
    EXPECT_EQ(config.Get_Bind_Port(), c.mBind_Port);
    EXPECT_EQ(config.Is_Local_Only(), c.mLocal_Only);
    EXPECT_EQ(config.Is_Loopback_Candidates(), c.mLoopback);
    EXPECT_EQ(config.Get_Node_Vector(), c.mRecords);
    EXPECT_EQ(lines, c.mLog);
}

INSTANTIATE_TEST_SUITE_P(Keys, Settings, ::testing::ValuesIn(Settings_Cases),
                         [](const auto& param_info) {
                             return std::string(param_info.param.mName);
                         });

using Settings_Reload = Config_Fixture;

TEST_F(Settings_Reload, MissingFileNamesThePathAsGiven) {
    CConfig config;
    bool result = true;
    // Neither the file nor its directories exist, and the message must carry the relative path
    // unchanged, not only the file name.
    const auto lines = Capture([&] { result = config.Load_Config("sub/dir/settings.ini"); });
    EXPECT_FALSE(result);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         Line("ERROR", {"Could not load config file ", "sub/dir/settings.ini"})}));
}

// Absent keys keep what an earlier load set; switches once on stay on, and
// local-only then skips the node list on later loads.
TEST_F(Settings_Reload, LaterLoadBuildsOnEarlierOne) {
    Write_File("nodes.txt", Nodes_File);
    Write_File("quorvel.ini",
               "[network]\nbind-address = 10.2.2.2\nbind-port = 3000\n[debug]\n"
               "loopback-candidates = true\n");
    CConfig config;
    bool first = false, second = false, third = false;
    const auto lines = Capture([&] {
        first = config.Load_Config("quorvel.ini");
        // The new file has no network section, so address and port must survive from the first
        // load. It also sets loopback-candidates to false, which must not switch it off again.
        Write_File("quorvel.ini", "[debug]\nlocal-only = true\nloopback-candidates = false\n");
        second = config.Load_Config("quorvel.ini");
        // Asks for local-only to be turned off; the switch is expected to stay on, and the node
        // list to stay unread.
        Write_File("quorvel.ini", "[debug]\nlocal-only = false\n");
        third = config.Load_Config("quorvel.ini");
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(third);
    EXPECT_EQ(config.Get_Bind_Address(), "10.2.2.2");
    EXPECT_EQ(config.Get_Bind_Port(), 3000);
    EXPECT_TRUE(config.Is_Local_Only());
    EXPECT_TRUE(config.Is_Loopback_Candidates());
    // The record of the first load is gone as well: turning on local-only in the second load
    // emptied the list, and the third load didn't fill it again.
    EXPECT_TRUE(config.Get_Node_Vector().empty());
    // The third load adds nothing to this log: a switch set to false writes no line, and with
    // local-only still on there is no node list to report.
    EXPECT_EQ(lines, Join(std::vector<std::string>{Loopback_On()}, Nodes_Log(),
                          std::vector<std::string>{Local_Only_On()}));
}

// A failed node-file check leaves the field empty behind it: reading the
// node list afterwards then fails to open the (empty) file name.
TEST_F(Settings_Reload, EmptyNodeFileIsStoredBeforeTheCheck) {
    // The usual nodes.txt is there, so the failure of the second call shows that the loader
    // doesn't fall back to that name.
    Write_File("nodes.txt", Nodes_File);
    Write_File("quorvel.ini", "[general]\nnode-file =\n");
    CConfig config;
    bool first = true, second = true;
    const auto lines = Capture([&] {
        first = config.Load_Config("quorvel.ini");
        // Called directly, because Load_Config has stopped at the name check and never got as far
        // as the node list.
        second = config.Load_Quorvel_Nodes();
    });
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(config.Get_Node_Vector().empty());
    // Two different errors are expected: the first from the check of the name, the second from the
    // attempt to open the file.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  Line("ERROR", {"Empty or invalid quorvel node file specified"}),
                  Line("ERROR", {"Could not open node file, it either does not exist or you do "
                                 "not have sufficient rights to access it"})}));
}

}  // namespace
