// CSock_Set over both backends (epoll on Linux, poll everywhere): the record
// of watched descriptors, a wait that reports exactly the readable ones, and
// descriptors above select's old 1,024 limit. Also the type names that
// reach the log lines of a unit that cannot be encoded.
#include "support/sock_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <typeinfo>
#include <vector>

#include "pdu/pdu.h"
#include "support/sockets.h"

using namespace std::chrono_literals;

namespace {

class Sock_Set : public ::testing::TestWithParam<CSock_Set::NBackend> {
  protected:
    void SetUp() override { ASSERT_TRUE(mSet.Open()) << "errno " << errno; }
    void TearDown() override {
        for (int fd : mOpen) ::close(fd);
    }
    // A connected pair; both ends are closed by the fixture.
    std::pair<int, int> Pair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        mOpen.push_back(ends[0]);
        mOpen.push_back(ends[1]);
        return {ends[0], ends[1]};
    }
    std::vector<int> Ready(std::chrono::microseconds timeout) {
        std::vector<int> ready;
        const int n = mSet.Wait(timeout, ready);
        EXPECT_EQ(n, static_cast<int>(ready.size()));
        std::sort(ready.begin(), ready.end());
        return ready;
    }

    CSock_Set mSet{GetParam()};
    std::vector<int> mOpen;
};

TEST_P(Sock_Set, KeepsEachDescriptorOnce) {
    const auto [a, a_peer] = Pair();
    const auto [b, b_peer] = Pair();
    EXPECT_TRUE(mSet.Add(a));
    EXPECT_TRUE(mSet.Add(a));
    EXPECT_TRUE(mSet.Add(b));
    EXPECT_EQ(mSet.Size(), 2u);
    mSet.Remove(a);
    EXPECT_FALSE(mSet.Contains(a));
    EXPECT_TRUE(mSet.Contains(b));
    mSet.Remove(a);  // not watched: nothing changes
    EXPECT_EQ(mSet.Size(), 1u);
    EXPECT_FALSE(mSet.Add(-1));
    mSet.Close();
    EXPECT_EQ(mSet.Size(), 0u);
    EXPECT_FALSE(mSet.Add(b)) << "a closed set took a descriptor";
}

// Only the descriptors with input are reported; one removed is not, even
// with input waiting; a wait with none ready ends on its time-out.
TEST_P(Sock_Set, WaitReportsExactlyTheReadable) {
    const auto [quiet, quiet_peer] = Pair();
    const auto [busy, busy_peer] = Pair();
    const auto [removed, removed_peer] = Pair();
    for (int fd : {quiet, busy, removed}) ASSERT_TRUE(mSet.Add(fd));
    EXPECT_TRUE(Ready(0us).empty());

    ASSERT_EQ(::write(busy_peer, "x", 1), 1);
    ASSERT_EQ(::write(removed_peer, "x", 1), 1);
    mSet.Remove(removed);
    EXPECT_EQ(Ready(5s), std::vector<int>{busy});
    // Level-triggered: input not read is reported again.
    EXPECT_EQ(Ready(5s), std::vector<int>{busy});

    // A peer that closed makes its descriptor ready, as data does.
    ::close(quiet_peer);
    mOpen.erase(std::find(mOpen.begin(), mOpen.end(), quiet_peer));
    EXPECT_EQ(Ready(5s), (std::vector<int>{std::min(quiet, busy), std::max(quiet, busy)}));
}

// A descriptor far above select's 1,024 is watched like any other.
// Room to write is reported only for descriptors watched for it, apart
// from their input, and no longer once the watch ends: the reactor writes a
// session's waiting units when its socket has room, and must not spin on a
// socket with nothing to write.
TEST_P(Sock_Set, WritableOnlyWhileWatchedForWrites) {
    const auto [writer, writer_peer] = Pair();
    const auto [reader, reader_peer] = Pair();
    ASSERT_TRUE(mSet.Add(writer));
    ASSERT_TRUE(mSet.Add(reader));
    EXPECT_FALSE(mSet.Watch_Writes(writer_peer, true)) << "a descriptor that is not watched";
    ASSERT_TRUE(mSet.Watch_Writes(writer, true));
    ASSERT_EQ(::write(reader_peer, "x", 1), 1);
    std::vector<int> ready, writable;
    EXPECT_GT(mSet.Wait(100ms, ready, writable), 0);
    EXPECT_EQ(ready, std::vector<int>{reader});
    EXPECT_EQ(writable, std::vector<int>{writer});
    ASSERT_TRUE(mSet.Watch_Writes(writer, false));
    mSet.Remove(reader);
    EXPECT_EQ(mSet.Wait(0us, ready, writable), 0);
    EXPECT_TRUE(writable.empty());
    // Removing ends the watch for writes too.
    ASSERT_TRUE(mSet.Watch_Writes(writer, true));
    mSet.Remove(writer);
    ASSERT_TRUE(mSet.Add(writer));
    EXPECT_EQ(mSet.Wait(0us, ready, writable), 0);
}

TEST_P(Sock_Set, WatchesDescriptorsAboveTheSelectLimit) {
    constexpr int High_FD = 1500;
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    if (raised.rlim_cur < High_FD + 1) raised.rlim_cur = High_FD + 1;
    if ((raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur) ||
        setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot raise the open-file limit to " << High_FD + 1;
    if (fcntl(High_FD, F_GETFD) != -1) GTEST_SKIP() << "descriptor " << High_FD << " is in use";

    const auto [low, peer] = Pair();
    ASSERT_EQ(dup2(low, High_FD), High_FD);
    mOpen.push_back(High_FD);
    ASSERT_TRUE(mSet.Add(High_FD));
    ASSERT_EQ(::write(peer, "x", 1), 1);
    EXPECT_EQ(Ready(5s), std::vector<int>{High_FD});
    mSet.Close();
    ::close(High_FD);
    mOpen.pop_back();
    setrlimit(RLIMIT_NOFILE, &original);
}

INSTANTIATE_TEST_SUITE_P(Backends, Sock_Set,
                         ::testing::Values(
#if defined(__linux__)
                             CSock_Set::NBackend::Epoll,
#endif
                             CSock_Set::NBackend::Poll),
                         [](const ::testing::TestParamInfo<CSock_Set::NBackend>& backend) {
                             return std::string(
                                 backend.param == CSock_Set::NBackend::Epoll ? "epoll" : "poll");
                         });

// The names the log lines of a unit that cannot be encoded carry: the type
// records' own encoded names, the same on every platform of this library.
TEST(Raw_Type_Name, IsTheEncodedNameOfEachUnit) {
    const std::pair<const std::type_info*, const char*> cases[] = {
        {&typeid(pdu::CHandshake), "N3pdu10CHandshakeE"},
        {&typeid(pdu::CHandshake_Reply), "N3pdu16CHandshake_ReplyE"},
        {&typeid(pdu::CKeepalive), "N3pdu10CKeepaliveE"},
        {&typeid(pdu::CIntermediate_Candidate), "N3pdu23CIntermediate_CandidateE"},
        {&typeid(pdu::CBest_Solution), "N3pdu14CBest_SolutionE"},
        {&typeid(pdu::CFinalize), "N3pdu9CFinalizeE"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(Get_Raw_Type_Name(*type), name);
}

}  // namespace
