/*
 * Gathers standard input into a buffer, cuts it into lines and waits for a wanted line, a callback
 * or a deadline, with bytes after the match kept for the next wait.
 */
#include "control_channel.h"

#include <poll.h>
#include <unistd.h>

namespace islands {

bool CControl_Channel::Take_Line(std::string& line) {
    const auto end = mBuffer.find('\n');
    if (end == std::string::npos) return false;
    line = mBuffer.substr(0, end);
    mBuffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool CControl_Channel::Wait_For(const std::string& command, std::chrono::duration<double> timeout,
                                std::chrono::milliseconds interval,
                                const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        std::string line;
        // Other lines are dropped on the way: waiting for "finalize" with "go\nfinalize\n"
        // buffered consumes both.
        while (!command.empty() && Take_Line(line)) {
            if (line == command) return true;
        }
        if (!command.empty() && mEnd_Of_Input) return true;
        if (done && done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;

        // Without descriptors poll merely sleeps, so input stays queued for a later wait.
        if (command.empty()) {
            ::poll(nullptr, 0, static_cast<int>(interval.count()));
            continue;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // The deadline is checked only between polls, so a wait can overrun by about one interval.
        const int ready = ::poll(&input, 1, static_cast<int>(interval.count()));
        if (ready > 0) {
            char chunk[256];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // A read error also counts as end of input, and the flag is never reset.
            if (got <= 0) {
                mEnd_Of_Input = true;
            } else {
                mBuffer.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
}

}  // namespace islands
