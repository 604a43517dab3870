// The exported C functions: result codes, argument checks, log lines and the
// two-call staging protocol of the pop functions.
//
// The library state is process-wide (init flag, staging buffers, gWorld), so
// the order of tests matters when the executable runs them all in one
// process: tests that need a never-used staging buffer or a never-started
// node come first, the one that starts the node comes last. Under ctest each
// test runs in a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "communicator/communicator.h"
#include "config/config.h"
#include "free_port.h"
#include "guid/guid.h"
#include "harness.h"
#include "loopback_directory.h"
#include "quorvel.h"

// Drives the exported C functions against the one communicator of the process, gWorld, and checks
// result codes, output arguments and captured standard output. Payloads enter through gWorld's add
// methods or a looped-back broadcast, then leave through a staging call and a copy call. A table
// of two channels lets one test body cover candidates and best solutions alike. One fixture starts
// from drained queues; the other writes settings and a node list of its own and can run a peer.
// Calls that may block run on detached threads, and the tests wait for them with a time limit.
extern CCommunicator gWorld;

namespace {

namespace fs = std::filesystem;

// Two distinct non-zero sources. A broadcast refuses the all-zero GUID, and tests that replace one
// payload by another change the source too, so a stale one shows.
constexpr GUID Source_A{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID Source_B{0xAAAAAAAA, 0xBBBB, 0xCCCC, {9, 10, 11, 12, 13, 14, 15, 16}};
// Must not be all zero: quorvel_get_local_guid writes an all-zero GUID before the node starts, and
// a zero preset could not tell that write from no write at all.
constexpr GUID Sentinel_GUID{
    0x5A5A5A5A, 0x5A5A, 0x5A5A, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};
constexpr std::uint64_t Sentinel = 0xDEADBEEFCAFEULL;
// No payload in these tests holds this value, so finding it in a buffer after a call means that
// the slot was not written.
constexpr double Sentinel_Value = -12345.5;

using TAdd_Fnc = void (CCommunicator::*)(const std::vector<double>&, std::uint64_t, const GUID&);
using TPop_Fnc = int (*)(double*, uint64_t*, uint64_t*, GUID*);
using THas_Fnc = int (*)(bool*);

// One of the two incoming payload kinds with the functions that reach it.
struct TChannel {
    // Goes into SCOPED_TRACE, so that a failure inside a loop over both channels tells which of
    // them failed.
    const char* name;
    TAdd_Fnc add;  // what the receive path calls for a payload from a peer
    // One function serves both steps of the protocol: a null first argument stages the next
    // payload, a buffer there asks for a copy of the staged one.
    TPop_Fnc pop;
    THas_Fnc has;
};

// The order matters: tests that need one particular kind use index 0 for candidates and index 1
// for best solutions.
const TChannel Channels[] = {
    {"candidate", &CCommunicator::Add_Intermediate_Candidate, &quorvel_pop_foreign_candidate,
     &quorvel_has_foreign_candidate},
    {"best", &CCommunicator::Add_Best_Solution, &quorvel_pop_foreign_best,
     &quorvel_has_foreign_best},
};

// Calls gWorld through a member pointer, around the exported functions. That is why a payload can
// be queued even while the library is not initialised, which the refusal tests depend on.
void Receive(const TChannel& channel, const std::vector<double>& values, std::uint64_t generation,
             const GUID& source) {
    (gWorld.*channel.add)(values, generation, source);
}

// Empties both queues through gWorld itself, so it works in any initialisation state. The queues
// belong to the process, and a payload left by one test could otherwise be taken for the next
// test's own.
void Drain_Queues() {
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    // The count keeps a pop that never reports an empty queue from hanging the run. It also limits
    // the helper: at most 1000 payloads leave each queue in one call.
    for (int i = 0; i < 1000 && gWorld.Pop_Intermediate_Candidate(values, generation, source);
         ++i) {
    }
    for (int i = 0; i < 1000 && gWorld.Pop_Foreign_Best(values, generation, source); ++i) {
    }
}

// The outputs of one pop call, preset to values no call would produce.
struct TPop_Outputs {
    std::vector<double> buffer;
    std::uint64_t length = Sentinel;
    std::uint64_t generation = Sentinel;
    GUID source = Sentinel_GUID;

    // Give a size of at least 1 before calling Copy. The data() of an empty vector may be null,
    // and a null buffer would turn the copy into a staging call.
    explicit TPop_Outputs(std::size_t buffer_size = 0) : buffer(buffer_size, Sentinel_Value) {}

    // On success the three outputs hold the payload's length, generation and source; the values
    // themselves have to be fetched by a later Copy with that length.
    int Stage(TPop_Fnc pop) { return pop(nullptr, &length, &generation, &source); }
    // The length is input and output at once, so the claim replaces the preset. The size of the
    // buffer is independent of the claim, which lets a test claim 2 values while offering room for
    // 4.
    int Copy(TPop_Fnc pop, std::uint64_t claimed_length) {
        length = claimed_length;
        return pop(buffer.data(), &length, &generation, &source);
    }
    // After a refused Copy pass the claimed length, since Copy has stored it over the sentinel;
    // after a refused Stage the default is right.
    void Expect_Untouched(std::uint64_t expected_length = Sentinel) const {
        EXPECT_EQ(length, expected_length);
        EXPECT_EQ(generation, Sentinel);
        EXPECT_EQ(source, Sentinel_GUID);
        for (double v : buffer) EXPECT_EQ(v, Sentinel_Value);
    }
};

// Runs the calls with standard output captured and returns what they wrote.
std::string Captured_Output(const std::function<void()>& calls) {
    // GoogleTest allows one capture of standard output at a time, so `calls` must not capture
    // again. A failed expectation inside `calls` prints into the captured text as well, so a check
    // for empty output then fails with it.
    testing::internal::CaptureStdout();
    calls();
    return testing::internal::GetCapturedStdout();
}

// Every call other than init and deinit, with valid arguments, must be
// refused with 3 and write nothing while the library is not initialised.
void Expect_All_Refused_With_Invalid_State() {
    // With exactly one payload waiting in each queue, the has and staging calls would find
    // something to report if they skipped the state check. On empty queues a refusal would prove
    // less.
    Drain_Queues();
    Receive(Channels[0], {1.0}, 1, Source_A);
    Receive(Channels[1], {2.0}, 1, Source_A);

    double values[2] = {1.0, 2.0};
    bool available = false;
    GUID guid = Sentinel_GUID;
    std::uint64_t outbound = Sentinel;
    std::uint64_t inbound = Sentinel;
    // Shared by both channels: a refused call leaves every preset in place, so one check after the
    // loop covers both.
    TPop_Outputs staged;
    TPop_Outputs copied(1);

    const std::string output = Captured_Output([&] {
        EXPECT_EQ(quorvel_start("127.0.0.1", 1), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_start(nullptr, 0), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_broadcast_candidate(values, 2, 1, &Source_A), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_broadcast_best(values, 2, 1, &Source_A), QUORVEL_INVALID_STATE);
        for (const TChannel& channel : Channels) {
            SCOPED_TRACE(channel.name);
            EXPECT_EQ(channel.has(&available), QUORVEL_INVALID_STATE);
            EXPECT_EQ(staged.Stage(channel.pop), QUORVEL_INVALID_STATE);
            EXPECT_EQ(copied.Copy(channel.pop, 1), QUORVEL_INVALID_STATE);
        }
        EXPECT_EQ(quorvel_finalize(), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_get_local_guid(&guid), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_get_peer_count(&outbound, &inbound), QUORVEL_INVALID_STATE);
        // Waiting for zero peers succeeds at once on an initialised library. The refusal here
        // shows that the state is checked before that shortcut.
        EXPECT_EQ(quorvel_wait_for_peers(0, 0), QUORVEL_INVALID_STATE);
        EXPECT_EQ(quorvel_wait_for_peers(1, 50), QUORVEL_INVALID_STATE);
    });
    EXPECT_EQ(outbound, Sentinel);
    EXPECT_EQ(inbound, Sentinel);

    EXPECT_EQ(output, "");
    EXPECT_FALSE(available);
    EXPECT_EQ(guid, Sentinel_GUID);
    staged.Expect_Untouched();
    // The argument is the length claimed in the Copy calls above; the remaining presets must still
    // be the sentinels.
    copied.Expect_Untouched(1);
    // Nothing was taken out of the queues.
    EXPECT_TRUE(gWorld.Has_Intermediate_Candidate());
    EXPECT_TRUE(gWorld.Has_Foreign_Best());
    // Takes out the two payloads queued at the top, so that they do not reach a later test in the
    // same process.
    Drain_Queues();
}

// quorvel_finalize on a thread of its own, so that a finalisation that
// blocks fails the test instead of hanging it.
int Finalize_Within_Bound() {
    // Shared with the thread below, whose lambda holds its own reference. The promise therefore
    // lives until set_value has finished, even if this function has already returned by then.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([done] { done->set_value(quorvel_finalize()); }).detach();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "quorvel_finalize did not return";
        // _Exit skips destructors and exit handlers, which would otherwise run while the blocked
        // thread is still inside the library. The global environment's TearDown is skipped too, so
        // the temporary directory stays behind.
        std::_Exit(1);  // the blocked thread cannot be joined
    }
    return result.get();
}

// A working directory of its own, holding the settings the tests need:
// loopback on and no node list file.
const auto* const gWorking_Directory =
    testing::AddGlobalTestEnvironment(new test_support::Loopback_Directory("quorvel_api_test_"));

// Fixture for tests on an initialised library with both queues empty. The debug level is needed by
// the tests that look for DEBUG lines. Staging buffers are not reset here: a payload staged by an
// earlier test in the same process may still be there.
class Api : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(quorvel_init(QUORVEL_LOG_DEBUG), QUORVEL_OK);
        Drain_Queues();
    }
    void TearDown() override { EXPECT_EQ(quorvel_deinit(), QUORVEL_OK); }
};

// --- Tests that need state no earlier call has touched --------------------

TEST_F(Api, CopyCallBeforeAnyStagingIsInvalidState) {
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        Receive(channel, {1.0, 2.0}, 3, Source_A);  // waiting, but not staged
        TPop_Outputs outputs(2);
        // The claim of 2 matches the waiting payload, so the refusal cannot come from the length
        // check; it must come from nothing having been staged.
        EXPECT_EQ(outputs.Copy(channel.pop, 2), QUORVEL_INVALID_STATE);
        outputs.Expect_Untouched(2);
    }
}

// Success with an all-zero GUID is the answer here, not an error code, so callers have to compare
// the value to learn whether the node has an identity yet.
TEST_F(Api, LocalGuidBeforeStartIsAllZero) {
    GUID guid = Sentinel_GUID;
    EXPECT_EQ(quorvel_get_local_guid(&guid), QUORVEL_OK);
    EXPECT_EQ(guid, Invalid_GUID);
}

// TearDown still deinitialises with success afterwards: finalising does not take the library out
// of its initialised state.
TEST_F(Api, FinalizeOnNeverStartedNodeReturnsAtOnce) {
    EXPECT_EQ(Finalize_Within_Bound(), QUORVEL_OK);
}

// --- Initialisation state --------------------------------------------------

TEST(Api_Not_Initialised, EveryCallIsRefusedSilently) { Expect_All_Refused_With_Invalid_State(); }

// Repeats the refusals after one complete init and deinit, since deinit has to bring back the same
// refusing state as a process that never initialised.
TEST(Api_Not_Initialised, EveryCallIsRefusedSilentlyAfterDeinit) {
    ASSERT_EQ(quorvel_init(QUORVEL_LOG_VERBOSE), QUORVEL_OK);
    ASSERT_EQ(quorvel_deinit(), QUORVEL_OK);
    Expect_All_Refused_With_Invalid_State();
}

// Covers deinit before any init, a second init, and a second deinit. The refused init must leave
// the first one in force, which the successful deinit after it confirms. Each refusal is silent,
// the second init even with verbose logging on.
TEST(Api_Not_Initialised, InitAndDeinitOutOfTurnReportWrongState) {
    std::string output =
        Captured_Output([] { EXPECT_EQ(quorvel_deinit(), QUORVEL_WRONG_INIT_STATE); });
    EXPECT_EQ(output, "");

    ASSERT_EQ(quorvel_init(QUORVEL_LOG_VERBOSE), QUORVEL_OK);
    output = Captured_Output(
        [] { EXPECT_EQ(quorvel_init(QUORVEL_LOG_VERBOSE), QUORVEL_WRONG_INIT_STATE); });
    EXPECT_EQ(output, "");

    ASSERT_EQ(quorvel_deinit(), QUORVEL_OK);
    output = Captured_Output([] { EXPECT_EQ(quorvel_deinit(), QUORVEL_WRONG_INIT_STATE); });
    EXPECT_EQ(output, "");
}

// The working directory belongs to the whole process, so it is put back at the end; later tests
// need the quorvel.ini of the old one. The empty directory lies below the environment's temporary
// directory and is removed along with it.
TEST(Api_Not_Initialised, InitWithoutSettingsFileSucceeds) {
    const fs::path old = fs::current_path();
    const fs::path empty = old / "no_settings_here";
    fs::create_directories(empty);
    fs::current_path(empty);
    // These two checks are EXPECT rather than ASSERT because a fatal failure would return before
    // the working directory is restored.
    EXPECT_EQ(quorvel_init(QUORVEL_LOG_NONE), QUORVEL_OK);
    EXPECT_EQ(quorvel_deinit(), QUORVEL_OK);
    fs::current_path(old);
}

TEST(Api_Not_Initialised, InitAndDeinitLogTheirOutcome) {
    // A failed ASSERT inside the lambda leaves the lambda alone; the test goes on and still
    // collects the captured text.
    std::string output =
        Captured_Output([] { ASSERT_EQ(quorvel_init(QUORVEL_LOG_INFO), QUORVEL_OK); });
    EXPECT_NE(output.find("] INFO : Quorvel library successfully initialized\n"), std::string::npos)
        << output;
    output = Captured_Output([] { ASSERT_EQ(quorvel_deinit(), QUORVEL_OK); });
    EXPECT_NE(output.find("] INFO : Quorvel library successfully deinitialized\n"),
              std::string::npos)
        << output;
}

// --- Argument checks --------------------------------------------------------

TEST_F(Api, BadArgumentsAreRejectedBeforeAnythingHappens) {
    // Generation 9 marks the payloads that belong in the queues. The bad broadcasts below use
    // generation 1, so one that slipped through would be told apart at the end.
    for (const TChannel& channel : Channels) Receive(channel, {4.0, 5.0}, 9, Source_A);

    double values[2] = {1.0, 2.0};
    double buffer[2] = {Sentinel_Value, Sentinel_Value};
    std::uint64_t length = 2;
    std::uint64_t generation = Sentinel;
    GUID source = Sentinel_GUID;

    struct TCase {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<TCase> cases = {
        {"candidate null values",
         [&] { return quorvel_broadcast_candidate(nullptr, 2, 1, &Source_A); }},
        {"candidate zero length",
         [&] { return quorvel_broadcast_candidate(values, 0, 1, &Source_A); }},
        {"candidate null source",
         [&] { return quorvel_broadcast_candidate(values, 2, 1, nullptr); }},
        {"candidate zero source",
         [&] { return quorvel_broadcast_candidate(values, 2, 1, &Invalid_GUID); }},
        {"best null values", [&] { return quorvel_broadcast_best(nullptr, 2, 1, &Source_A); }},
        {"best zero length", [&] { return quorvel_broadcast_best(values, 0, 1, &Source_A); }},
        {"best null source", [&] { return quorvel_broadcast_best(values, 2, 1, nullptr); }},
        {"best zero source", [&] { return quorvel_broadcast_best(values, 2, 1, &Invalid_GUID); }},
        {"has candidate null", [&] { return quorvel_has_foreign_candidate(nullptr); }},
        {"has best null", [&] { return quorvel_has_foreign_best(nullptr); }},
        {"local guid null", [&] { return quorvel_get_local_guid(nullptr); }},
        {"peer count null outbound", [&] { return quorvel_get_peer_count(nullptr, &generation); }},
        {"peer count null inbound", [&] { return quorvel_get_peer_count(&generation, nullptr); }},
        {"peer count both null", [&] { return quorvel_get_peer_count(nullptr, nullptr); }},
    };
    // The 14 fixed cases are joined by 12 generated ones: two channels, times staging and copy
    // form, times three missing outputs, which makes 26 calls in all.
    std::vector<TCase> all = cases;
    for (const TChannel& channel : Channels) {
        // A null `out` selects the staging form and `buffer` the copy form; both have to check the
        // other three pointers.
        for (double* out : {static_cast<double*>(nullptr), buffer}) {
            // `out` is captured by value because the loop variable is gone when the lambda runs.
            // `channel` may be captured by reference, as it refers to an element of the Channels
            // array.
            all.push_back({channel.name,
                           [&, out] { return channel.pop(out, nullptr, &generation, &source); }});
            all.push_back(
                {channel.name, [&, out] { return channel.pop(out, &length, nullptr, &source); }});
            all.push_back({channel.name,
                           [&, out] { return channel.pop(out, &length, &generation, nullptr); }});
        }
    }

    for (const TCase& c : all) {
        SCOPED_TRACE(c.name);
        const std::string output =
            Captured_Output([&] { EXPECT_EQ(c.call(), QUORVEL_INVALID_ARGUMENT); });
        EXPECT_EQ(output, "");
    }

    // Nothing was sent into the loopback queues, nothing taken out of them,
    // and no output was written.
    EXPECT_EQ(length, 2U);
    EXPECT_EQ(generation, Sentinel);
    EXPECT_EQ(source, Sentinel_GUID);
    EXPECT_EQ(buffer[0], Sentinel_Value);
    // Each queue must give up its one payload and then be empty. A refused broadcast that was
    // looped back all the same would make the second staging succeed instead of reporting no data.
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        TPop_Outputs outputs;
        ASSERT_EQ(outputs.Stage(channel.pop), QUORVEL_OK);
        EXPECT_EQ(outputs.generation, 9U);
        EXPECT_EQ(outputs.Stage(channel.pop), QUORVEL_NO_DATA);
    }
}

// --- The two-call staging protocol ------------------------------------------

TEST_F(Api, StagingOnEmptyQueueReportsNoDataAndWritesNothing) {
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        TPop_Outputs outputs;
        EXPECT_EQ(outputs.Stage(channel.pop), QUORVEL_NO_DATA);
        outputs.Expect_Untouched();
    }
}

TEST_F(Api, StagingThenCopyDeliversThePayload) {
    // The last value lies far outside the range of a float, so a detour through single precision
    // anywhere on the way would show in the comparison.
    const std::vector<double> payload = {1.5, -2.25, 3.0e100};
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        Receive(channel, payload, 42, Source_B);

        TPop_Outputs staged;
        ASSERT_EQ(staged.Stage(channel.pop), QUORVEL_OK);
        EXPECT_EQ(staged.length, payload.size());
        EXPECT_EQ(staged.generation, 42U);
        EXPECT_EQ(staged.source, Source_B);

        // Preset to the opposite of the expected answer, so that a call that returns success
        // without writing the flag fails the check.
        bool available = true;
        EXPECT_EQ(channel.has(&available), QUORVEL_OK);
        EXPECT_FALSE(available) << "staging takes the payload out of the queue";

        TPop_Outputs copied(payload.size());
        ASSERT_EQ(copied.Copy(channel.pop, payload.size()), QUORVEL_OK);
        EXPECT_EQ(copied.buffer, payload);
        EXPECT_EQ(copied.length, payload.size());
        EXPECT_EQ(copied.generation, 42U);
        EXPECT_EQ(copied.source, Source_B);
    }
}

TEST_F(Api, CopyWithWrongLengthIsRefusedAndWritesNothing) {
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        Receive(channel, {7.0, 8.0, 9.0}, 5, Source_A);
        TPop_Outputs staged;
        ASSERT_EQ(staged.Stage(channel.pop), QUORVEL_OK);

        // The staged payload has 3 values, so the claims are one too short and one too long. The
        // buffer has room for 4 either way, and the claim must come back unchanged: the call does
        // not report the right length.
        for (std::uint64_t claimed : {2U, 4U}) {
            SCOPED_TRACE(claimed);
            TPop_Outputs copied(4);
            EXPECT_EQ(copied.Copy(channel.pop, claimed), QUORVEL_LENGTH_MISMATCH);
            copied.Expect_Untouched(claimed);
        }

        // The two refused copies must not have used up the staged payload: the right length still
        // gets it without staging again.
        TPop_Outputs copied(3);
        EXPECT_EQ(copied.Copy(channel.pop, 3), QUORVEL_OK);
        EXPECT_EQ(copied.buffer, (std::vector<double>{7.0, 8.0, 9.0}));
    }
}

TEST_F(Api, StagedPayloadStaysUntilTheNextSuccessfulStaging) {
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        Receive(channel, {1.0, 2.0}, 10, Source_A);
        TPop_Outputs staged;
        ASSERT_EQ(staged.Stage(channel.pop), QUORVEL_OK);

        // Two rounds show two rules: a copy does not consume the staged payload, and the failed
        // staging at the end of round 0 does not clear it before round 1 copies again.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            TPop_Outputs copied(2);
            ASSERT_EQ(copied.Copy(channel.pop, 2), QUORVEL_OK);
            EXPECT_EQ(copied.buffer, (std::vector<double>{1.0, 2.0}));
            EXPECT_EQ(copied.generation, 10U);
            EXPECT_EQ(copied.source, Source_A);

            // A staging call that finds nothing keeps the staged payload.
            TPop_Outputs empty;
            EXPECT_EQ(empty.Stage(channel.pop), QUORVEL_NO_DATA);
        }

        // The next payload replaces it, with its own length.
        Receive(channel, {3.0, 4.0, 5.0}, 11, Source_B);
        ASSERT_EQ(staged.Stage(channel.pop), QUORVEL_OK);
        EXPECT_EQ(staged.length, 3U);
        TPop_Outputs old_length(3);
        // The buffer has room for 3 values but the claim is the previous payload's length of 2,
        // which stopped being valid when the new payload was staged.
        EXPECT_EQ(old_length.Copy(channel.pop, 2), QUORVEL_LENGTH_MISMATCH);
        TPop_Outputs copied(3);
        ASSERT_EQ(copied.Copy(channel.pop, 3), QUORVEL_OK);
        EXPECT_EQ(copied.buffer, (std::vector<double>{3.0, 4.0, 5.0}));
        EXPECT_EQ(copied.generation, 11U);
        EXPECT_EQ(copied.source, Source_B);
    }
}

// Staged data is not tied to one init period. The second init here also gives TearDown's deinit
// its partner; without it TearDown would report a wrong state.
TEST_F(Api, StagedPayloadSurvivesDeinitAndInit) {
    Receive(Channels[0], {6.0}, 3, Source_A);
    TPop_Outputs staged;
    ASSERT_EQ(staged.Stage(Channels[0].pop), QUORVEL_OK);
    ASSERT_EQ(quorvel_deinit(), QUORVEL_OK);
    ASSERT_EQ(quorvel_init(QUORVEL_LOG_DEBUG), QUORVEL_OK);

    TPop_Outputs copied(1);
    ASSERT_EQ(copied.Copy(Channels[0].pop, 1), QUORVEL_OK);
    EXPECT_EQ(copied.buffer, (std::vector<double>{6.0}));
    EXPECT_EQ(copied.generation, 3U);
}

// The payloads differ in length, 1 against 2 values, as well as in source. If both kinds shared
// one buffer, staging the best solution would make the candidate copy below fail with a length
// mismatch.
TEST_F(Api, CandidateAndBestStagingAreIndependent) {
    Receive(Channels[0], {1.0}, 1, Source_A);
    Receive(Channels[1], {2.0, 2.5}, 2, Source_B);

    TPop_Outputs candidate;
    TPop_Outputs best;
    ASSERT_EQ(candidate.Stage(Channels[0].pop), QUORVEL_OK);
    ASSERT_EQ(best.Stage(Channels[1].pop), QUORVEL_OK);

    // Each copy call sees only its own staged payload, whichever ran last.
    TPop_Outputs candidate_copy(1);
    ASSERT_EQ(candidate_copy.Copy(Channels[0].pop, 1), QUORVEL_OK);
    EXPECT_EQ(candidate_copy.buffer, (std::vector<double>{1.0}));
    EXPECT_EQ(candidate_copy.source, Source_A);

    TPop_Outputs best_copy(2);
    ASSERT_EQ(best_copy.Copy(Channels[1].pop, 2), QUORVEL_OK);
    EXPECT_EQ(best_copy.buffer, (std::vector<double>{2.0, 2.5}));
    EXPECT_EQ(best_copy.source, Source_B);

    // A failed best staging leaves the candidate buffer alone and vice versa.
    TPop_Outputs none;
    EXPECT_EQ(none.Stage(Channels[1].pop), QUORVEL_NO_DATA);
    ASSERT_EQ(candidate_copy.Copy(Channels[0].pop, 1), QUORVEL_OK);
    EXPECT_EQ(candidate_copy.buffer, (std::vector<double>{1.0}));
}

TEST_F(Api, HasReportsWhetherAPayloadWaits) {
    for (const TChannel& channel : Channels) {
        SCOPED_TRACE(channel.name);
        // Before each call the flag is set to the opposite of what is expected: true for the empty
        // queue here, false once a payload waits.
        bool available = true;
        ASSERT_EQ(channel.has(&available), QUORVEL_OK);
        EXPECT_FALSE(available);

        Receive(channel, {1.0}, 1, Source_A);
        available = false;
        ASSERT_EQ(channel.has(&available), QUORVEL_OK);
        EXPECT_TRUE(available);
    }
    // Each flag follows its own queue only.
    TPop_Outputs outputs;
    // After the loop one payload waits in each queue. Staging the candidate empties that queue
    // alone, so the two flags must now differ.
    ASSERT_EQ(outputs.Stage(Channels[0].pop), QUORVEL_OK);
    bool candidate = true;
    bool best = false;
    EXPECT_EQ(quorvel_has_foreign_candidate(&candidate), QUORVEL_OK);
    EXPECT_EQ(quorvel_has_foreign_best(&best), QUORVEL_OK);
    EXPECT_FALSE(candidate);
    EXPECT_TRUE(best);
}

// --- Broadcasts with the loopback switch of quorvel.ini ---------------------

TEST_F(Api, LoopbackBroadcastComesBackThroughTheQueues) {
    // Checked first because everything below relies on it: the payloads come back through the
    // loopback switch, not from a peer.
    ASSERT_TRUE(gConfig.Is_Loopback_Candidates())
        << "quorvel.ini in the working directory switches loopback on";

    double values[3] = {0.5, 1.5, 2.5};
    ASSERT_EQ(quorvel_broadcast_candidate(values, 3, 77, &Source_A), QUORVEL_OK);
    values[0] = 99.0;  // the library keeps its own copy

    bool candidate = false;
    bool best = true;
    EXPECT_EQ(quorvel_has_foreign_candidate(&candidate), QUORVEL_OK);
    EXPECT_EQ(quorvel_has_foreign_best(&best), QUORVEL_OK);
    EXPECT_TRUE(candidate);
    EXPECT_FALSE(best) << "a candidate broadcast must not reach the best-solution queue";

    // Sends the first 2 of the 3 values. The first was changed to 99.0 above, so the best solution
    // must come back as 99.0 and 1.5 while the candidate keeps 0.5.
    ASSERT_EQ(quorvel_broadcast_best(values, 2, 78, &Source_B), QUORVEL_OK);

    struct TExpected {
        // A reference is enough, as the Channels array outlives the loop. The temporary entries in
        // the braced list below also live until the loop ends.
        const TChannel& channel;
        std::vector<double> values;
        std::uint64_t generation;
        GUID source;
    };
    for (const TExpected& e : {TExpected{Channels[0], {0.5, 1.5, 2.5}, 77, Source_A},
                               TExpected{Channels[1], {99.0, 1.5}, 78, Source_B}}) {
        SCOPED_TRACE(e.channel.name);
        TPop_Outputs staged;
        ASSERT_EQ(staged.Stage(e.channel.pop), QUORVEL_OK);
        TPop_Outputs copied(e.values.size());
        ASSERT_EQ(copied.Copy(e.channel.pop, staged.length), QUORVEL_OK);
        EXPECT_EQ(copied.buffer, e.values);
        EXPECT_EQ(copied.generation, e.generation);
        EXPECT_EQ(copied.source, e.source);
    }
}

// --- Log lines ----------------------------------------------------------------

TEST_F(Api, CallsLogTheirPiecesInOrder) {
    const std::string source_text = GUID_To_String(Source_A);
    double values[2] = {1.0, 2.0};
    // One payload per queue for the staging cases. The two broadcast cases loop back payloads of
    // length 2 as well, so the expected length holds whichever payload is staged.
    for (const TChannel& channel : Channels) Receive(channel, {1.0, 2.0}, 1, Source_A);

    struct TCase {
        const char* name;
        std::function<void()> call;
        std::string expected;  // empty: the call writes no line
    };
    // Declared before the cases that capture it by reference and shared by them: it offers a
    // buffer of 2 values to the copy calls.
    TPop_Outputs outputs(2);
    const std::vector<TCase> cases = {
        {"broadcast candidate", [&] { quorvel_broadcast_candidate(values, 2, 1, &Source_A); },
         "] DEBUG : Broadcasting candidate of length 2 from GUID " + source_text + "\n"},
        {"broadcast best", [&] { quorvel_broadcast_best(values, 2, 1, &Source_A); },
         "] DEBUG : Broadcasting best solution of length 2 from GUID " + source_text + "\n"},
        {"has candidate",
         [&] {
             bool b;
             quorvel_has_foreign_candidate(&b);
         },
         "] DEBUG : Requested foreign candidate flag, value = 1\n"},
        {"has best",
         [&] {
             bool b;
             quorvel_has_foreign_best(&b);
         },
         ""},
        {"stage candidate", [&] { outputs.Stage(Channels[0].pop); },
         "] DEBUG : Requested foreign candidate (staging), length = 2\n"},
        {"copy candidate", [&] { outputs.Copy(Channels[0].pop, 2); },
         "] DEBUG : Requested foreign candidate (copy), length = 2\n"},
        {"stage best", [&] { outputs.Stage(Channels[1].pop); },
         "] DEBUG : Requested foreign best (staging), length = 2\n"},
        {"copy best", [&] { outputs.Copy(Channels[1].pop, 2); },
         "] DEBUG : Requested foreign best (copy), length = 2\n"},
        {"finalize", [&] { quorvel_finalize(); }, ""},
        {"local guid",
         [&] {
             GUID g;
             quorvel_get_local_guid(&g);
         },
         ""},
        {"start failure", [&] { EXPECT_EQ(quorvel_start("not-an-address", 1), QUORVEL_FAILED); },
         "] INFO : Override bind address not-an-address 1\n"},
    };
    // The list order is part of the test: the copy cases need the staging case of their channel to
    // have run before them, and the candidate flag reads 1 because staging comes later.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = Captured_Output(c.call);
        // Silence needs a comparison of its own, because searching for an empty string succeeds in
        // any output.
        if (c.expected.empty()) {
            EXPECT_EQ(output, "");
        } else {
            EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        }
    }
}

// The failure must be logged as an error and the success line must be absent, so a log reader
// cannot take a failed start for a running node.
TEST_F(Api, FailedStartIsReportedWithItsOwnLine) {
    const std::string output =
        Captured_Output([] { EXPECT_EQ(quorvel_start("not-an-address", 1), QUORVEL_FAILED); });
    EXPECT_NE(output.find("] ERROR : Unable to start the communicator\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Communication started"), std::string::npos) << output;
}

TEST_F(Api, StartRefusesPortsOutsideTheTcpRange) {
    // Cut down to 16 bits these would turn into usable numbers: 65536 into 0, 70000 into 4464 and
    // -1 into 65535. The range therefore has to be checked on the full int, or the node could
    // listen on a port nobody asked for.
    for (int port : {65536, 70000, -1}) {
        SCOPED_TRACE(port);
        const std::string output =
            Captured_Output([&] { EXPECT_EQ(quorvel_start("127.0.0.1", port), QUORVEL_FAILED); });
        EXPECT_NE(output.find("] ERROR : Invalid bind port " + std::to_string(port) + "\n"),
                  std::string::npos)
            << output;
    }
}

// With one descriptor left, the listening socket gets it and the reactor's
// wake pipe cannot be made: the start fails with its own line and closes the
// listening socket again.
TEST_F(Api, StartWithoutDescriptorsForTheWakePipeFailsWithItsOwnLine) {
    // Has to come before the limit is lowered, since Free_Port opens a socket of its own to try a
    // port.
    const int port = test_support::Free_Port();
    ASSERT_NE(port, 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // dup returns the lowest unused descriptor number, which tells where the free range begins. It
    // is closed at once because just the number is wanted.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = old_limit;
    // The soft limit is one more than the highest descriptor allowed. If the lowest free one is 5,
    // the limit becomes 37 and at most the 32 numbers from 5 to 36 can be opened.
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 32;
    if (low.rlim_cur > old_limit.rlim_cur) GTEST_SKIP() << "descriptor limit already low";

    // Capturing keeps a file open: start it before the descriptors run out.
    testing::internal::CaptureStdout();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hogged;
    // Takes descriptors until dup fails. At most 32 fit below the new limit, so the bound of 64 is
    // not reached unless the limit did not take effect.
    for (int fd = ::dup(0); fd >= 0 && hogged.size() < 64; fd = ::dup(0)) hogged.push_back(fd);
    const int last_free = hogged.empty() ? -1 : hogged.back();
    if (!hogged.empty()) {
        ::close(last_free);
        // Taken off the list so that the cleanup loop does not close this number a second time,
        // when it may already belong to something else.
        hogged.pop_back();
    }
    EXPECT_EQ(quorvel_start("127.0.0.1", port), QUORVEL_FAILED);
    // With all others taken, dup can get just the number freed above. It returns -1 instead if the
    // failed start still holds its listening socket.
    const int reused = ::dup(0);  // the listening socket's descriptor is free again
    // Descriptors and limit are restored before the remaining checks, because a fatal failure
    // would otherwise return with the process still starved of descriptors.
    for (int fd : hogged) ::close(fd);
    if (reused >= 0) ::close(reused);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // Read after the limit is back, as GoogleTest opens the capture file again to read it.
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_GE(last_free, 0);

    EXPECT_NE(output.find("] ERROR : Unable to create the reactor's wake pipe, error: "),
              std::string::npos)
        << output;
    EXPECT_EQ(reused, last_free) << "the listening socket was left open";
}

// --- Peer status ---------------------------------------------------------------

std::string Node_Settings(int port, bool local_only = false) {
    // The address and port from this text are what quorvel_start(nullptr, 0) uses, so the peer
    // tests need no override.
    return "[network]\nbind-address = 127.0.0.1\nbind-port = " + std::to_string(port) + "\n" +
           (local_only ? "[debug]\nlocal-only = true\n" : "");
}

// Runs `call` on a thread of its own; Get waits a bounded time for it.
template <typename TResult>
class CBackground_Call {
  public:
    // mResult is initialised from mDone, which works because members are initialised in the order
    // of their declaration; keep mDone first.
    explicit CBackground_Call(std::function<TResult()> call)
        : mDone(std::make_shared<std::promise<TResult>>()), mResult(mDone->get_future()) {
        // The thread holds its own reference to the promise, so this object may be destroyed while
        // the call still runs. Anything `call` captures by reference has no such protection and
        // must outlive the thread.
        std::thread([done = mDone, call = std::move(call)] { done->set_value(call()); }).detach();
    }
    // Leaves the result in place, so it may be asked repeatedly. A false answer means that the
    // call is still running, which the tests use to show that it blocks.
    bool Ready_Within(std::chrono::milliseconds bound) {
        return mResult.wait_for(bound) == std::future_status::ready;
    }
    // Call it once: taking the value out of a future leaves the future without a state.
    TResult Get() {
        if (!Ready_Within(std::chrono::seconds(30))) {
            ADD_FAILURE() << "the call did not return";
            std::_Exit(1);  // the blocked thread cannot be joined
        }
        return mResult.get();
    }

  private:
    std::shared_ptr<std::promise<TResult>> mDone;
    std::future<TResult> mResult;
};

// Polls the peer counts until `done` holds for them, at most `bound`.
bool Peer_Counts_Reach(const std::function<bool(std::uint64_t, std::uint64_t)>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The counts are looked at before the deadline is, so even a zero bound gets one look. A
    // failing count call is treated as not reached yet and tried again.
    do {
        std::uint64_t outbound = 0;
        std::uint64_t inbound = 0;
        if (quorvel_get_peer_count(&outbound, &inbound) == QUORVEL_OK && done(outbound, inbound)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// This node lists one peer that is not running yet. Each test runs in a
// working directory of its own.
class Api_Peer : public testing::Test {
  protected:
    void SetUp() override {
        mOld = fs::current_path();
        // Named after the running test, so tests sharing a process do not find each other's
        // settings or node lists.
        mDir = mOld / ("peers_" +
                       std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(mDir / "self");
        mOwn_Port = test_support::Free_Port();
        mPeer_Port = test_support::Free_Port();
        ASSERT_NE(mOwn_Port, 0);
        ASSERT_NE(mPeer_Port, 0);
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the directory changes and quorvel_init looks for its settings there.
        std::ofstream(mDir / "self" / "quorvel.ini") << Node_Settings(mOwn_Port);
        std::ofstream(mDir / "self" / "nodes.txt") << "127.0.0.1:" << mPeer_Port << "\n";
        fs::current_path(mDir / "self");
        ASSERT_EQ(quorvel_init(QUORVEL_LOG_WARNING), QUORVEL_OK);
    }
    void TearDown() override {
        // The peer goes first, while the library is still up, and the old working directory comes
        // back last, for the tests that need its settings.
        mPeer.reset();
        if (!mDeinitialised) {
            EXPECT_EQ(quorvel_deinit(), QUORVEL_OK);
        }
        fs::current_path(mOld);
    }

    // The peer (the end-to-end tests' node program, in a directory of its own)
    // lists this node back, so each side has one session of each kind.
    void Start_Peer() {
        // The port roles are swapped against this node's own files: the peer binds mPeer_Port and
        // lists mOwn_Port. The casts lose nothing, as both values came from Free_Port as 16-bit
        // numbers.
        mPeer = std::make_unique<e2e::CNode>(
            "peer", e2e::Node_Options(static_cast<std::uint16_t>(mPeer_Port),
                                      {static_cast<std::uint16_t>(mOwn_Port)}, 0));
        mPeer->Bring_Up();
        // A failure here returns from this helper alone; the calling test continues and fails at
        // its own waits.
        ASSERT_TRUE(mPeer->Running());
    }

    fs::path mOld;
    fs::path mDir;
    int mOwn_Port = 0;
    int mPeer_Port = 0;
    // Null until Start_Peer runs, so tests without a running peer have nothing to stop in
    // TearDown.
    std::unique_ptr<e2e::CNode> mPeer;
    // Set by a test that has deinitialised the library itself. TearDown then skips its own deinit,
    // which would report a wrong state.
    bool mDeinitialised = false;
};

TEST_F(Api_Peer, NoPeersBeforeStartAndAWaitThatTimesOut) {
    std::uint64_t outbound = Sentinel;
    std::uint64_t inbound = Sentinel;
    ASSERT_EQ(quorvel_get_peer_count(&outbound, &inbound), QUORVEL_OK);
    EXPECT_EQ(outbound, 0U);
    EXPECT_EQ(inbound, 0U);

    EXPECT_EQ(quorvel_wait_for_peers(0, 0), QUORVEL_OK) << "nothing to wait for";
    EXPECT_EQ(quorvel_wait_for_peers(1, 0), QUORVEL_NO_DATA) << "a zero timeout only looks";

    ASSERT_EQ(quorvel_start(nullptr, 0), QUORVEL_OK);
    // Taken right before the wait on a clock that is never set back, so the measured time cannot
    // come out too short through a clock change.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(quorvel_wait_for_peers(1, 300), QUORVEL_NO_DATA) << "the peer is not running";
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300))
        << "the wait gave up before its time";
    ASSERT_EQ(quorvel_get_peer_count(&outbound, &inbound), QUORVEL_OK);
    EXPECT_EQ(outbound, 0U);
}

TEST_F(Api_Peer, WaitWakesWhenThePeerStartsAndCountsFollowTheSessions) {
    ASSERT_EQ(quorvel_start(nullptr, 0), QUORVEL_OK);
    // The 60 seconds outlast the 20 allowed further down, so a wait that ends in time was woken by
    // the peer and not by its own timeout.
    CBackground_Call<int> wait([] { return quorvel_wait_for_peers(1, 60000); });
    EXPECT_FALSE(wait.Ready_Within(std::chrono::milliseconds(300))) << "no peer runs yet";

    Start_Peer();
    ASSERT_TRUE(wait.Ready_Within(std::chrono::seconds(20)));
    EXPECT_EQ(wait.Get(), QUORVEL_OK);

    std::uint64_t outbound = 0;
    std::uint64_t inbound = 0;
    ASSERT_EQ(quorvel_get_peer_count(&outbound, &inbound), QUORVEL_OK);
    // Checked at once, without polling, because the finished wait already stands for one outbound
    // session. The inbound one is opened by the peer and may follow later, so it is polled.
    EXPECT_EQ(outbound, 1U);
    EXPECT_TRUE(Peer_Counts_Reach([](std::uint64_t, std::uint64_t in) { return in == 1; }))
        << "the peer's own session to this node";
    EXPECT_EQ(quorvel_wait_for_peers(1, 0), QUORVEL_OK) << "already there: returns at once";

    // The peer goes away: both sessions stop being operating.
    mPeer->Quit(std::chrono::seconds(10), "exit");
    EXPECT_TRUE(
        Peer_Counts_Reach([](std::uint64_t out, std::uint64_t in) { return out == 0 && in == 0; }));
}

TEST_F(Api_Peer, SessionsLostWhileFinalisingStopCounting) {
    ASSERT_EQ(quorvel_start(nullptr, 0), QUORVEL_OK);
    Start_Peer();
    ASSERT_EQ(quorvel_wait_for_peers(1, 20000), QUORVEL_OK);
    // Both sessions must be up before finalising starts; otherwise the drop to zero at the end
    // would not show that a lost inbound session stops counting.
    ASSERT_TRUE(Peer_Counts_Reach([](std::uint64_t, std::uint64_t in) { return in == 1; }));

    // Finalising keeps the state of a session whose connection breaks (it is
    // not restarted); the counts must still drop when the peer goes.
    CBackground_Call<int> finalize([] { return quorvel_finalize(); });
    // Finalising is expected to block as long as the peer stays. The peer's exit on the next line
    // is what lets it return.
    EXPECT_FALSE(finalize.Ready_Within(std::chrono::milliseconds(200))) << "the peer is connected";
    mPeer->Quit(std::chrono::seconds(10), "exit");
    EXPECT_EQ(finalize.Get(), QUORVEL_OK);
    // The counts can still be asked for after finalisation, as the library remains initialised
    // until deinit.
    EXPECT_TRUE(
        Peer_Counts_Reach([](std::uint64_t out, std::uint64_t in) { return out == 0 && in == 0; }));
}

TEST_F(Api_Peer, DeinitEndsAWaitOnAnotherThread) {
    ASSERT_EQ(quorvel_start(nullptr, 0), QUORVEL_OK);
    CBackground_Call<int> wait([] { return quorvel_wait_for_peers(1, 60000); });
    // Let the waiting thread get into its wait before the library goes down.
    EXPECT_FALSE(wait.Ready_Within(std::chrono::milliseconds(300)));

    ASSERT_EQ(quorvel_deinit(), QUORVEL_OK);
    // Set as soon as deinit has succeeded and before the next fatal check, so TearDown behaves
    // correctly even if that check ends the test.
    mDeinitialised = true;
    ASSERT_TRUE(wait.Ready_Within(std::chrono::seconds(10))) << "deinit must end the wait";
    // The code tells the two ways out apart: a wait that runs out of time gives QUORVEL_NO_DATA,
    // one cut short by deinit gives QUORVEL_INVALID_STATE.
    EXPECT_EQ(wait.Get(), QUORVEL_INVALID_STATE);
}

// --- Starting the node (last: it leaves a listening socket and a GUID) ------

TEST_F(Api, StartWithAddressOverrideGivesAStableGuid) {
    const int port = test_support::Free_Port();
    ASSERT_NE(port, 0);

    const std::string output =
        Captured_Output([&] { EXPECT_EQ(quorvel_start("127.0.0.1", port), QUORVEL_OK); });
    EXPECT_NE(
        output.find("] INFO : Override bind address 127.0.0.1 " + std::to_string(port) + "\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("] INFO : Communication started\n"), std::string::npos) << output;

    // Starting from the all-zero GUID makes the inequality below fail if the call writes nothing
    // or the node has no identity.
    GUID first = Invalid_GUID;
    GUID second = Invalid_GUID;
    ASSERT_EQ(quorvel_get_local_guid(&first), QUORVEL_OK);
    ASSERT_EQ(quorvel_get_local_guid(&second), QUORVEL_OK);
    EXPECT_NE(first, Invalid_GUID);
    EXPECT_EQ(first, second);

    // A second start would open a second listening socket and a second set
    // of connect tasks: it is refused, and the node keeps its GUID.
    const std::string again =
        Captured_Output([&] { EXPECT_EQ(quorvel_start("127.0.0.1", port), QUORVEL_FAILED); });
    EXPECT_NE(again.find("] ERROR : Communicator already started\n"), std::string::npos) << again;
    GUID after = Invalid_GUID;
    ASSERT_EQ(quorvel_get_local_guid(&after), QUORVEL_OK);
    EXPECT_EQ(after, first);

    // With no inbound peer, finalisation of a started node returns as well.
    EXPECT_EQ(Finalize_Within_Bound(), QUORVEL_OK);
}

}  // namespace
