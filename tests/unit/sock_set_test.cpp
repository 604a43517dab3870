// CSock_Set: bits and largest-descriptor tracking, copies, and refusal of
// descriptors that a select set cannot hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "support/sockets.h"

namespace {

// Every descriptor whose bit is set, in increasing order.
std::vector<int> Bits(const fd_set& set) {
    std::vector<int> bits;
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
        if (FD_ISSET(fd, &set)) bits.push_back(fd);
    return bits;
}

std::vector<int> Bits(const CSock_Set& set) { return Bits(set.Get_FD_Set_Copy()); }

TEST(Sock_Set, NewSetIsEmpty) {
    const CSock_Set set;
    EXPECT_EQ(set.Get_NFDS(), 1);
    EXPECT_TRUE(Bits(set).empty());
    EXPECT_TRUE(set.Get_Sockets().empty());
}

TEST(Sock_Set, TracksLargestDescriptor) {
    CSock_Set set;
    EXPECT_TRUE(set.Add(5));
    EXPECT_TRUE(set.Add(9));
    EXPECT_EQ(set.Get_NFDS(), 10);
    EXPECT_EQ(Bits(set), (std::vector<int>{5, 9}));

    set.Remove(9);
    EXPECT_EQ(set.Get_NFDS(), 6);
    EXPECT_EQ(Bits(set), (std::vector<int>{5}));
    EXPECT_FALSE(set.Contains(9));

    // The last removal keeps the old count.
    set.Remove(5);
    EXPECT_EQ(set.Get_NFDS(), 6);
    EXPECT_TRUE(Bits(set).empty());
    EXPECT_TRUE(set.Get_Sockets().empty());
}

TEST(Sock_Set, SmallerAddDoesNotLowerCount) {
    CSock_Set set;
    set.Add(9);
    set.Add(5);
    EXPECT_EQ(set.Get_NFDS(), 10);
    set.Remove(5);
    EXPECT_EQ(set.Get_NFDS(), 10);
    set.Remove(42);  // not in the set: nothing changes
    EXPECT_EQ(Bits(set), (std::vector<int>{9}));
    EXPECT_EQ(set.Get_NFDS(), 10);
}

TEST(Sock_Set, DoubleAddSingleRemove) {
    CSock_Set set;
    EXPECT_TRUE(set.Add(7));
    EXPECT_TRUE(set.Add(7));
    EXPECT_EQ(set.Get_Sockets().size(), 1u);
    set.Remove(7);
    EXPECT_FALSE(set.Contains(7));
    EXPECT_TRUE(set.Get_Sockets().empty());
    EXPECT_TRUE(Bits(set).empty());
}

TEST(Sock_Set, CopyIsIndependent) {
    CSock_Set set;
    set.Add(3);
    fd_set copy = set.Get_FD_Set_Copy();

    set.Add(4);
    set.Remove(3);
    EXPECT_EQ(Bits(copy), (std::vector<int>{3}));

    FD_SET(11, &copy);
    FD_CLR(3, &copy);
    EXPECT_EQ(Bits(set), (std::vector<int>{4}));
}

TEST(Sock_Set, EdgesOfTheSelectSet) {
    EXPECT_FALSE(CSock_Set::Fits(-1));
    EXPECT_TRUE(CSock_Set::Fits(0));
    EXPECT_TRUE(CSock_Set::Fits(FD_SETSIZE - 1));
    EXPECT_FALSE(CSock_Set::Fits(FD_SETSIZE));

    CSock_Set set;
    EXPECT_TRUE(set.Add(0));
    EXPECT_TRUE(set.Add(FD_SETSIZE - 1));
    EXPECT_EQ(set.Get_NFDS(), FD_SETSIZE);
    EXPECT_EQ(Bits(set), (std::vector<int>{0, FD_SETSIZE - 1}));
    EXPECT_FALSE(set.Add(-1));
    EXPECT_EQ(Bits(set), (std::vector<int>{0, FD_SETSIZE - 1}));
}

// A real descriptor above the set's range is refused and changes nothing.
TEST(Sock_Set, RefusesDescriptorAboveRange) {
    constexpr int High_FD = 1050;
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    if (raised.rlim_cur < 1100) raised.rlim_cur = 1100;
    if ((raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur) ||
        setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot raise the open-file limit to 1100";
    if (fcntl(High_FD, F_GETFD) != -1) {
        setrlimit(RLIMIT_NOFILE, &original);
        GTEST_SKIP() << "descriptor " << High_FD << " is already in use";
    }

    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(dup2(sock, High_FD), High_FD);

    CSock_Set set;
    set.Add(sock);
    const fd_set before = set.Get_FD_Set_Copy();
    const int nfds = set.Get_NFDS();

    EXPECT_FALSE(CSock_Set::Fits(High_FD));
    EXPECT_FALSE(set.Add(High_FD));
    EXPECT_FALSE(set.Contains(High_FD));
    EXPECT_EQ(set.Get_Sockets().size(), 1u);
    EXPECT_EQ(set.Get_NFDS(), nfds);
    EXPECT_EQ(Bits(set), (std::vector<int>{sock}));
    EXPECT_EQ(Bits(before), (std::vector<int>{sock}));

    set.Remove(High_FD);
    EXPECT_EQ(Bits(set), (std::vector<int>{sock}));
    EXPECT_EQ(set.Get_NFDS(), nfds);

    EXPECT_EQ(closesocket(High_FD), 0);
    EXPECT_EQ(closesocket(sock), 0);
    setrlimit(RLIMIT_NOFILE, &original);
}

TEST(Raw_Type_Name, IsTheEncodedName) { EXPECT_EQ(Get_Raw_Type_Name(typeid(int)), "i"); }

}  // namespace
