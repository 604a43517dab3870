// The epoll backend of CSock_Set (Linux): the kernel keeps the interest list,
// and a wait returns only the ready descriptors. Level-triggered, as select
// and poll are: a descriptor whose input was not all read is reported again.
#include "support/sock_set.h"

#if defined(__linux__)

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Ready descriptors taken per wait; more wait for the next one, and epoll
// hands out the ready list in turn, so none is starved.
constexpr int Max_Events = 256;

class CEpoll_Backend final : public CSock_Set::IBackend {
  public:
    explicit CEpoll_Backend(int epoll_fd) : mEpoll_FD(epoll_fd) {}
    ~CEpoll_Backend() override { ::close(mEpoll_FD); }

    bool Add(int fd) override {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(mEpoll_FD, EPOLL_CTL_ADD, fd, &event) == 0) return true;
        // Still in the kernel's list under an earlier registration of the
        // same number: take it as it is now.
        return errno == EEXIST && ::epoll_ctl(mEpoll_FD, EPOLL_CTL_MOD, fd, &event) == 0;
    }

    bool Watch_Writes(int fd, bool writes) override {
        epoll_event event{};
        event.events = EPOLLIN | (writes ? EPOLLOUT : 0u);
        event.data.fd = fd;
        return ::epoll_ctl(mEpoll_FD, EPOLL_CTL_MOD, fd, &event) == 0;
    }

    void Remove(int fd) override {
        // A descriptor closed before it was removed has left the kernel's
        // list already (ENOENT, EBADF): nothing more to do.
        epoll_event unused{};
        ::epoll_ctl(mEpoll_FD, EPOLL_CTL_DEL, fd, &unused);
    }

    int Wait(const std::vector<int>&, const std::vector<bool>&, int timeout_ms,
             std::vector<int>& ready, std::vector<int>& writable) override {
        const int n = ::epoll_wait(mEpoll_FD, mEvents, Max_Events, timeout_ms);
        for (int i = 0; i < n; ++i) {
            // A failed connection counts as input: its reader finds out.
            const std::uint32_t events = mEvents[i].events;
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                ready.push_back(mEvents[i].data.fd);
            if ((events & EPOLLOUT) != 0) writable.push_back(mEvents[i].data.fd);
        }
        return n;
    }

    bool Wants_Watched_List() const override { return false; }

  private:
    const int mEpoll_FD;
    epoll_event mEvents[Max_Events];
};

}  // namespace

std::unique_ptr<CSock_Set::IBackend> Make_Epoll_Backend() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<CEpoll_Backend>(fd);
}

#endif
