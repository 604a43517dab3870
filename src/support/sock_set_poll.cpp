// The poll backend of CSock_Set: every wait hands the kernel the whole list
// of watched descriptors, so it costs what is watched; no descriptor limit.
#include <poll.h>

#include <cerrno>

#include "support/sock_set.h"

namespace {

class CPoll_Backend final : public CSock_Set::IBackend {
  public:
    bool Add(int) override { return true; }
    void Remove(int) override {}

    int Wait(const std::vector<int>& watched, int timeout_ms, std::vector<int>& ready) override {
        mPoll_FDs.clear();
        for (int fd : watched) mPoll_FDs.push_back({fd, POLLIN, 0});
        const int n = ::poll(mPoll_FDs.data(), static_cast<nfds_t>(mPoll_FDs.size()), timeout_ms);
        if (n <= 0) return n;
        // A closed or failed descriptor is ready too: its reader finds out
        // what happened, as it does with select.
        for (const pollfd& entry : mPoll_FDs) {
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                ready.push_back(entry.fd);
            }
        }
        return static_cast<int>(ready.size());
    }

    bool Wants_Watched_List() const override { return true; }

  private:
    std::vector<pollfd> mPoll_FDs;
};

}  // namespace

std::unique_ptr<CSock_Set::IBackend> Make_Poll_Backend() {
    return std::make_unique<CPoll_Backend>();
}
