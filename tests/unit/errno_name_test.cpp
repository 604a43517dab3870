/*
 * Checks Errno_Name against a table: EWOULDBLOCK comes back as EAGAIN because Linux gives both one
 * number, while 0 and 987654 become "errno" plus the number.
 */
#include "support/errno_name.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Errno_Name, NamesTheSocketErrorsAndNumbersTheRest) {
    const struct {
        int mError;
        const char* mName;
    } cases[] = {
        {ECONNRESET, "ECONNRESET"}, {ETIMEDOUT, "ETIMEDOUT"}, {EADDRINUSE, "EADDRINUSE"},
        {EPIPE, "EPIPE"},           {EWOULDBLOCK, "EAGAIN"},  {0, "errno 0"},
        {987654, "errno 987654"},
    };
    for (const auto& c : cases) EXPECT_EQ(Errno_Name(c.mError), c.mName) << c.mError;
}
