// CSock_Set: the record of watched descriptors, shared by both backends.
#include "support/sock_set.h"

#include <cerrno>
#include <mutex>

// Only records the choice of backend; until Open succeeds, Add, Watch_Writes and Wait fail with
// EBADF.
CSock_Set::CSock_Set(NBackend backend) : mBackend_Kind(backend) {}

CSock_Set::~CSock_Set() = default;

bool CSock_Set::Open() {
    // Opening again keeps the present backend and the descriptors registered with it.
    if (mBackend) return true;
#if defined(__linux__)
    mBackend = mBackend_Kind == NBackend::Epoll ? Make_Epoll_Backend() : Make_Poll_Backend();
#else
    mBackend = Make_Poll_Backend();
#endif
    return mBackend != nullptr;
}

void CSock_Set::Close() {
    CLock lock(mMutex);
    mSockets.clear();
    mWriters.clear();
    mWatched.clear();
    mBackend.reset();
}

bool CSock_Set::Is_Open() const { return mBackend != nullptr; }

bool CSock_Set::Add(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    CLock lock(mMutex);
    if (!mBackend) {
        errno = EBADF;
        return false;
    }
    if (mSockets.count(fd) != 0) return true;
    // The backend goes first, so a refusal leaves the record as it was.
    if (!mBackend->Add(fd)) return false;
    mSockets.insert(fd);
    return true;
}

void CSock_Set::Remove(int fd) {
    CLock lock(mMutex);
    // Write interest goes along with the descriptor, which keeps mWriters a subset of mSockets.
    mWriters.erase(fd);
    if (mSockets.erase(fd) == 0 || !mBackend) return;
    mBackend->Remove(fd);
}

bool CSock_Set::Watch_Writes(int fd, bool writes) {
    CLock lock(mMutex);
    if (!mBackend || mSockets.count(fd) == 0) {
        errno = EBADF;
        return false;
    }
    // Nothing to change, so the backend is not called.
    if ((mWriters.count(fd) != 0) == writes) return true;
    if (!mBackend->Watch_Writes(fd, writes)) return false;
    if (writes) {
        mWriters.insert(fd);
    } else {
        mWriters.erase(fd);
    }
    return true;
}

bool CSock_Set::Contains(int fd) const {
    CLock lock(mMutex);
    return mSockets.count(fd) != 0;
}

std::size_t CSock_Set::Size() const {
    CLock lock(mMutex);
    return mSockets.size();
}

int CSock_Set::Wait(std::chrono::microseconds timeout, std::vector<int>& ready) {
    return Wait(timeout, ready, mUnused_Writable);
}

int CSock_Set::Wait(std::chrono::microseconds timeout, std::vector<int>& ready,
                    std::vector<int>& writable) {
    // Cleared before the open check because the backend appends; stale entries would otherwise
    // look ready.
    ready.clear();
    writable.clear();
    if (!mBackend) {
        errno = EBADF;
        return -1;
    }
    if (mBackend->Wants_Watched_List()) {
        // The lock covers only the copying, so other threads can add and remove during the wait.
        // Entry i of mWatched_Writes belongs to entry i of mWatched.
        CLock lock(mMutex);
        mWatched.assign(mSockets.begin(), mSockets.end());
        mWatched_Writes.clear();
        for (int fd : mWatched) mWatched_Writes.push_back(mWriters.count(fd) != 0);
    }
    // A negative time-out becomes 0, since epoll_wait and poll would take it as waiting forever.
    const auto micros = timeout.count() < 0 ? 0 : timeout.count();
    // Rounds up: 1500 µs gives 2 ms and 1 µs gives 1 ms. Rounding down would turn short waits into
    // 0 and make a waiting loop spin.
    const int timeout_ms = static_cast<int>((micros + 999) / 1000);
    return mBackend->Wait(mWatched, mWatched_Writes, timeout_ms, ready, writable);
}

const char* CSock_Set::Backend_Name() const {
    return mBackend_Kind == NBackend::Epoll ? "epoll" : "poll";
}
