#include "support/socket_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Get_Int(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

}  // namespace

// The kernel takes the idle time and the interval in seconds and the user
// timeout in milliseconds: a unit mixed up here would make a dead peer take
// a thousand times too long (or too little) to notice.
TEST(Socket_Options, SetsKeepaliveAndUserTimeoutInTheKernelsUnits) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    TLiveness_Options options;
    options.mKeepalive_Idle = std::chrono::seconds(7);
    options.mKeepalive_Interval = std::chrono::seconds(3);
    options.mKeepalive_Probes = 4;
    options.mUser_Timeout = std::chrono::milliseconds(9500);
    std::string failed = "stale";
    EXPECT_TRUE(Set_Liveness_Options(fd, options, failed));
    EXPECT_EQ(failed, "");
    EXPECT_EQ(Get_Int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Get_Int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(Get_Int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(Get_Int(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(Get_Int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 9500);
    ::close(fd);
}

TEST(Socket_Options, NamesTheOptionThatFailed) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string failed;
    EXPECT_FALSE(Set_Liveness_Options(fd, TLiveness_Options{}, failed));
    EXPECT_EQ(failed, "SO_KEEPALIVE: ENOTSOCK");
    ::close(fd);
}
