// Restarts and deferred invalidations. A session lost on another thread (a
// caller's broadcast, a connect task, the receive path) is not restarted
// there: the request is queued, and the reactor performs it between passes,
// as the one thread that closes a registered socket. A restart that fails is
// tried again after the session's growing pause.
#include "communicator/communicator.h"
#include "communicator/session.h"

void CCommunicator::Request_Restart(std::size_t id) {
    {
        CLock registry(mRegistry_Mutex);
        mRestart_Requests.push_back(id);
    }
    Wake_Reactor();
}

void CCommunicator::Request_Invalidation(std::size_t id) { mInvalidations.push_back(id); }

void CCommunicator::Perform_Invalidations() {
    std::vector<std::size_t> waiting;
    waiting.swap(mInvalidations);
    for (std::size_t id : waiting) {
        // Tried again on every pass until the caller's write is over; the
        // session may have been invalidated or removed meanwhile.
        if (CSession* session = Find_Session(id); session != nullptr) {
            session->Invalidate_Session_Without_Waiting();
        }
    }
}

void CCommunicator::Perform_Restarts() {
    std::vector<std::size_t> requests;
    {
        CLock registry(mRegistry_Mutex);
        requests.swap(mRestart_Requests);
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(mDelayed_Restarts, [&](const TDelayed_Restart& delayed) {
        if (delayed.mDue > now) return false;
        requests.push_back(delayed.mSession_ID);
        return true;
    });
    Read_Tables_As_Reactor();
    for (std::size_t id : requests) {
        auto it = mOutbound_Sessions.find(id);
        if (it == mOutbound_Sessions.end()) continue;
        // A restart that fails (no descriptor, no thread for the connect
        // task) would leave the session lost for good: try it again after
        // the session's growing pause, as a failed connect is.
        if (!it->second.Restart()) {
            mDelayed_Restarts.push_back({id, now + it->second.Get_Restart_Pause()});
        }
    }
}
