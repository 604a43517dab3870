// The start barrier of `quorvel-run --local`, from the island's side. Header
// only and POSIX only, so that any island program can take it as it is.
//
// The launcher gives every task two descriptors of two pipes it shares with
// all tasks: QUORVEL_READY_FD, where a task writes one line (its index) once
// it is ready, and QUORVEL_GO_FD, whose only write end the launcher keeps. The
// launcher closes that end when every task has said it is ready (or one
// ended without saying so): every task waiting on the read end then sees end
// of file at the same instant. The wait is a poll on the descriptor, which
// returns the moment it is closed, so the islands start together however
// often they do something else while they wait.
//
// Without the two variables (under Slurm, with a host list, or run by hand)
// the barrier is absent: Arrive does nothing and Wait_Released returns at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace islands {

class CStart_Barrier {
  public:
    // Takes the descriptors named in the environment, if any.
    CStart_Barrier()
        : mReady_Fd(Descriptor("QUORVEL_READY_FD")), mGo_Fd(Descriptor("QUORVEL_GO_FD")) {}
    ~CStart_Barrier() {
        if (mReady_Fd >= 0) ::close(mReady_Fd);
        if (mGo_Fd >= 0) ::close(mGo_Fd);
    }
    CStart_Barrier(const CStart_Barrier&) = delete;
    CStart_Barrier& operator=(const CStart_Barrier&) = delete;

    bool Present() const { return mGo_Fd >= 0; }

    // Tells the launcher this task is ready: one line, written whole in one
    // call (shorter than PIPE_BUF, so it never interleaves with another
    // task's line).
    void Arrive() {
        if (mReady_Fd < 0) return;
        const char* task = std::getenv("QUORVEL_TASK");
        const std::string line = std::string(task != nullptr ? task : "?") + "\n";
        ssize_t written;
        do {
            written = ::write(mReady_Fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ::close(mReady_Fd);
        mReady_Fd = -1;
    }

    // Waits until the launcher releases the tasks or `timeout` passes,
    // calling `between` at least every `interval` meanwhile (an island keeps
    // greeting its peers, which may not be ready yet). Returns whether the
    // launcher released it; true at once when there is no barrier.
    bool Wait_Released(std::chrono::duration<double> timeout, std::chrono::milliseconds interval,
                       const std::function<void()>& between) {
        if (mGo_Fd < 0) return true;
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
        for (;;) {
            pollfd go{mGo_Fd, POLLIN, 0};
            const int ready = ::poll(&go, 1, static_cast<int>(interval.count()));
            if (ready > 0) {
                char byte;
                if (::read(mGo_Fd, &byte, 1) <= 0 || (go.revents & (POLLHUP | POLLERR)) != 0) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (between) between();
        }
    }

  private:
    static int Descriptor(const char* name) {
        const char* text = std::getenv(name);
        if (text == nullptr || *text == '\0') return -1;
        char* end = nullptr;
        const long fd = std::strtol(text, &end, 10);
        if (*end != '\0' || fd < 0 || fd > 1 << 20) return -1;
        // A descriptor the variable names but this process does not hold
        // (the variable outlived an exec that closed it) is no barrier.
        return ::fcntl(static_cast<int>(fd), F_GETFD) == -1 ? -1 : static_cast<int>(fd);
    }

    int mReady_Fd;
    int mGo_Fd;
};

}  // namespace islands
