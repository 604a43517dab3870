/*
 * Applies keepalive and unacknowledged-data limits to one socket. Each setsockopt goes through a
 * helper that keeps only the first failure's text, and the results are folded into one bool.
 * Options whose macro the platform lacks are compiled out and do not count as failures.
 */
#include "support/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/errno_name.h"

namespace {

bool Set_Int(int fd, int level, int name, int value, const char* label, std::string& failed) {
    if (setsockopt(fd, level, name, &value, sizeof(value)) == 0) return true;
    if (failed.empty()) failed = std::string(label) + ": " + Errno_Name(errno);
    return false;
}

}  // namespace

bool Set_Liveness_Options(int fd, const TLiveness_Options& options, std::string& failed) {
    // Set_Int writes only into an empty string, so leftover text would hide this call's failure.
    failed.clear();
    bool ok = Set_Int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", failed);
#if defined(TCP_KEEPIDLE)
    // The call stands before && ok, so it still runs after an earlier failure.
    ok = Set_Int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.mKeepalive_Idle.count()),
                 "TCP_KEEPIDLE", failed) &&
         ok;
#elif defined(TCP_KEEPALIVE)
    // macOS names the idle time TCP_KEEPALIVE.
    ok = Set_Int(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(options.mKeepalive_Idle.count()),
                 "TCP_KEEPALIVE", failed) &&
         ok;
#endif
#if defined(TCP_KEEPINTVL)
    ok = Set_Int(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                 static_cast<int>(options.mKeepalive_Interval.count()), "TCP_KEEPINTVL", failed) &&
         ok;
#endif
#if defined(TCP_KEEPCNT)
    ok = Set_Int(fd, IPPROTO_TCP, TCP_KEEPCNT, options.mKeepalive_Probes, "TCP_KEEPCNT", failed) &&
         ok;
#endif
#if defined(TCP_USER_TIMEOUT)
    if (options.mUser_Timeout.count() > 0) {
        // This option takes milliseconds, unlike the keepalive times in seconds.
        ok = Set_Int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                     static_cast<int>(options.mUser_Timeout.count()), "TCP_USER_TIMEOUT", failed) &&
             ok;
    }
#endif
    return ok;
}
