// TCP options that make a dead connection fail on its own: keepalive probes
// for a connection on which nothing is sent, and a limit on how long sent
// data may stay unacknowledged. Without them a peer whose host froze or was
// cut off (no reset, no FIN ever) keeps its connection open for as long as
// the kernel's retransmission back-off lasts, which is many minutes.
#pragma once

#include <chrono>
#include <string>

struct TLiveness_Options {
    // Silence after which the first keepalive probe goes out.
    std::chrono::seconds mKeepalive_Idle{5};
    // Between unanswered probes, and how many end the connection.
    std::chrono::seconds mKeepalive_Interval{2};
    int mKeepalive_Probes = 3;
    // Sent data unacknowledged for this long ends the connection
    // (ETIMEDOUT); 0 leaves the kernel's own limit.
    std::chrono::milliseconds mUser_Timeout{12000};
};

// Sets the options on `fd`. On a failure the remaining options are still
// set, and `failed` names the first one that failed and its errno name
// ("TCP_USER_TIMEOUT: ENOPROTOOPT"); the result is then false.
bool Set_Liveness_Options(int fd, const TLiveness_Options& options, std::string& failed);
