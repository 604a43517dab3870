// Logger: line format, thresholds, piece formatting, lifecycle and whole
// lines under concurrent logging. Standard output is captured by swapping
// std::cout's buffer, which the logger writes through.
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <locale>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "%c" of the classic locale, e.g. "Sun Dec 20 03:17:00 2020".
const std::string kTime =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "( [1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] [0-9]{4}";
// Built from kTime, which must stay defined above it, since globals in one source file are
// initialized in order of definition. The group after the colon is optional, so a line with no
// message still matches.
const std::regex kLine("^\\[" + kTime + "\\] (ERROR|WARN|INFO|DEBUG|VERBOSE) :( .*)?$");

// Records how much of the text had been flushed at the last sync.
class TCapture_Buffer : public std::stringbuf {
  public:
    std::size_t mFlushed = 0;

  protected:
    // Flushing a stream ends up here through pubsync. Text written after the last flush leaves
    // mFlushed smaller than the captured size, which is how a missing flush is noticed. Returning
    // -1 instead of 0 would set badbit on the stream.
    int sync() override {
        mFlushed = str().size();
        return 0;
    }
};

// Sends std::cout into mCapture for the length of one test. The logger is not created here: each
// test calls Init with the threshold it needs, and TearDown removes the logger so that the next
// test can initialize its own.
class Logger : public ::testing::Test {
  protected:
    void SetUp() override { mOld = std::cout.rdbuf(&mCapture); }
    void TearDown() override {
        // The logger goes first, while the capture buffer is still in place. The old buffer must
        // then be restored, because mCapture dies with the fixture and std::cout would keep
        // pointing at it.
        CLogger::Deinitialize();
        std::cout.rdbuf(mOld);
    }

    void Init(int threshold) {
        // Taking an int lets the threshold cases pass numbers outside the named levels, such as -1
        // and 7. A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(CLogger::Initialize(static_cast<NDiagnostics_Level>(threshold)));
    }

    std::string Output() const { return mCapture.str(); }

    // The newline that ends the output adds no empty last element, so the size equals the number
    // of lines logged.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Output());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The text after " : " of the one line written so far.
    std::string Only_Message() const {
        const std::vector<std::string> lines = Lines();
        // A non-fatal check, since the ASSERT macros return without a value and cannot be used in
        // a function returning a string; the empty case is therefore handled separately below.
        EXPECT_EQ(lines.size(), 1u) << Output();
        if (lines.empty()) return {};
        // The cut falls after the bracket that closes the time stamp, so the level stays in the
        // result, as in "INFO : again".
        const std::size_t at = lines[0].find("] ");
        return at == std::string::npos ? lines[0] : lines[0].substr(at + 2);
    }

    TCapture_Buffer mCapture;
    std::streambuf* mOld = nullptr;
};

// The classic locale keeps the names of days and months in English whatever the global locale is,
// to match the form kTime describes.
std::string Classic_Time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&local, "%c");
    return out.str();
}

TEST_F(Logger, LineFormatStampAndFlush) {
    Init(3);
    // Bracketed with the logger's own clock: std::time() reads the coarse
    // clock, which can still be in the previous second when system_clock
    // has passed into the next one.
    const auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    const std::time_t before = now();
    Log::Info("Communication started");
    const std::time_t after = now();

    const std::string out = Output();
    // Equal sizes mean that the flush came after the whole line, its newline included.
    EXPECT_EQ(mCapture.mFlushed, out.size()) << "line not flushed";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];

    // The stamp is the local time of the call, in whole seconds.
    std::set<std::string> allowed;
    // Usually one pass. If the second changes during the call, before = 100 and after = 101 allow
    // two stamps, and either is accepted.
    for (std::time_t t = before; t <= after; ++t) {
        allowed.insert("[" + Classic_Time(t) + "] INFO : Communication started");
    }
    EXPECT_TRUE(allowed.count(lines[0])) << lines[0];
}

struct TThreshold_Case {
    int mThreshold;
    std::vector<std::string> mExpected;
};

void PrintTo(const TThreshold_Case& c, std::ostream* os) { *os << "threshold " << c.mThreshold; }

// Logger already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Logger_Threshold : public Logger, public ::testing::WithParamInterface<TThreshold_Case> {};

TEST_P(Logger_Threshold, WritesLevelsUpToThreshold) {
    Init(GetParam().mThreshold);
    Log::Error("e");
    Log::Warning("w");
    Log::Info("i");
    Log::Debug("d");
    Log::Verbose("v");
    std::vector<std::string> got;
    for (const std::string& line : Lines()) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        got.push_back(line.substr(line.find("] ") + 2));
    }
    // Comparing whole vectors checks the order of the lines as well as which levels got through.
    EXPECT_EQ(got, GetParam().mExpected);
}

const std::vector<std::string> kAll{"ERROR : e", "WARN : w", "INFO : i", "DEBUG : d",
                                    "VERBOSE : v"};

// n must not exceed the five entries of kAll, or the end iterator would run past the vector.
std::vector<std::string> First(std::size_t n) {
    return {kAll.begin(), kAll.begin() + static_cast<std::ptrdiff_t>(n)};
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Logger_Threshold,
    ::testing::Values(TThreshold_Case{-1, {}}, TThreshold_Case{0, {}}, TThreshold_Case{1, First(1)},
                      TThreshold_Case{2, First(2)}, TThreshold_Case{3, First(3)},
                      TThreshold_Case{4, First(4)}, TThreshold_Case{5, First(5)},
                      TThreshold_Case{7, First(5)}),
    [](const ::testing::TestParamInfo<TThreshold_Case>& param_info) {
        // Test names may hold only letters, digits and underscores, so -1 becomes "Minus1".
        const int threshold = param_info.param.mThreshold;
        return threshold < 0 ? "Minus" + std::to_string(-threshold) : std::to_string(threshold);
    });

TEST_F(Logger, PiecesUseStreamInsertionWithOneSpaceEach) {
    Init(5);
    Log::Info("flags", true, false);
    EXPECT_EQ(Only_Message(), "INFO : flags 1 0");
    // Empties the capture, because Only_Message expects exactly one line each time.
    mCapture.str("");

    // std::uint8_t is a character type to a stream, so 65 comes out as "A" and not as a number.
    Log::Info("char", static_cast<std::uint8_t>(65));
    EXPECT_EQ(Only_Message(), "INFO : char A");
    mCapture.str("");

    // The text's own trailing space is kept and the separator is added to it, which gives two
    // spaces before the 5.
    Log::Info("count is ", 5);
    EXPECT_EQ(Only_Message(), "INFO : count is  5");
    mCapture.str("");

    Log::Warning("numbers", static_cast<std::int16_t>(-7), static_cast<std::uint16_t>(65535),
                 std::int64_t{-9000000000}, UINT64_MAX, std::string("end"));
    EXPECT_EQ(Only_Message(), "WARN : numbers -7 65535 -9000000000 18446744073709551615 end");
    mCapture.str("");

    Log::Debug("empty", "", "after");
    EXPECT_EQ(Only_Message(), "DEBUG : empty  after");
    mCapture.str("");

    Log::Error("Only the text");
    EXPECT_EQ(Only_Message(), "ERROR : Only the text");
    const std::string out = Output();
    // Checks the raw output up to its end: no separator may follow the last piece before the
    // newline.
    EXPECT_EQ(out.substr(out.find(" : ")), " : Only the text\n");
}

TEST_F(Logger, GuidPieceInTextForm) {
    Init(3);
    const GUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    Log::Info("Node", guid, "ready");
    EXPECT_EQ(Only_Message(), "INFO : Node {01234567-89AB-CDEF-0123-456789ABCDEF} ready");
}

TEST_F(Logger, LevelNames) {
    const std::vector<std::pair<NDiagnostics_Level, std::string>> names{
        {NDiagnostics_Level::None, "None"},    {NDiagnostics_Level::Error, "ERROR"},
        {NDiagnostics_Level::Warning, "WARN"}, {NDiagnostics_Level::Info, "INFO"},
        {NDiagnostics_Level::Debug, "DEBUG"},  {NDiagnostics_Level::Verbose, "VERBOSE"}};
    for (const auto& [level, name] : names) EXPECT_EQ(CLogger::Log_Level_To_String(level), name);
}

TEST_F(Logger, SecondInitializeKeepsFirstThreshold) {
    Init(1);
    // The refused call must leave the threshold at 1: had it become Verbose, the Info line would
    // be written too and Only_Message would see two lines.
    EXPECT_FALSE(CLogger::Initialize(NDiagnostics_Level::Verbose));
    Log::Info("dropped");
    Log::Error("kept");
    EXPECT_EQ(Only_Message(), "ERROR : kept");
}

TEST_F(Logger, DeinitializeTwiceThenInitializeAgain) {
    Init(1);
    EXPECT_TRUE(CLogger::Deinitialize());
    // False means there was no logger to remove. TearDown can therefore call Deinitialize again
    // whatever state a test leaves behind.
    EXPECT_FALSE(CLogger::Deinitialize());
    Init(3);  // a new logger with its own threshold
    Log::Info("again");
    EXPECT_EQ(Only_Message(), "INFO : again");
}

TEST_F(Logger, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    Init(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Many pieces per line give other threads many chances to cut in, should a line
                // not be written as one unit.
                Log::Info("thread", t, "line", i, "of", kLines, "with several", "pieces", true);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    const std::string out = Output();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const std::vector<std::string> lines = Lines();
    // 8 threads with 400 lines each make 3200 lines; a split or merged line would already change
    // this count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex body("^INFO : thread ([0-9]+) line ([0-9]+) of 400 with several pieces 1$");
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
        std::smatch m;
        const std::string rest = line.substr(line.find("] ") + 2);
        ASSERT_TRUE(std::regex_match(rest, m, body)) << line;
        seen.emplace(std::stoi(m[1].str()), std::stoi(m[2].str()));
    }
    // With 3200 lines in all and 3200 distinct pairs of thread and line number, no line was lost
    // or written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Leaves out Init on purpose, so that the first log call finds no logger.
TEST_F(Logger, InstanceWithoutLoggerIsAProgrammingError) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    // The "threadsafe" style runs the test binary again for the dying statement instead of only
    // forking, which matters once a process has had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Log::Error("no logger"), "Could not create CLogger instance");
#endif
}

}  // namespace
