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
    bool Watch_Writes(int, bool) override { return true; }

    int Wait(const std::vector<int>& watched, const std::vector<bool>& writes, int timeout_ms,
             std::vector<int>& ready, std::vector<int>& writable) override {
        mPoll_FDs.clear();
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const short events = static_cast<short>(POLLIN | (writes[i] ? POLLOUT : 0));
            mPoll_FDs.push_back({watched[i], events, 0});
        }
        const int n = ::poll(mPoll_FDs.data(), static_cast<nfds_t>(mPoll_FDs.size()), timeout_ms);
        if (n <= 0) return n;
        // A closed or failed descriptor is ready too: its reader finds out
        // what happened, as it does with select.
        for (const pollfd& entry : mPoll_FDs) {
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                ready.push_back(entry.fd);
            }
            if ((entry.revents & POLLOUT) != 0) writable.push_back(entry.fd);
        }
        return n;
    }

    bool Wants_Watched_List() const override { return true; }

  private:
    std::vector<pollfd> mPoll_FDs;
};

}  // namespace

std::unique_ptr<CSock_Set::IBackend> Make_Poll_Backend() {
    return std::make_unique<CPoll_Backend>();
}
