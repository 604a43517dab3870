// CSock_Set: the descriptors the reactor watches for input, and the one wait
// for the ready ones. The waiting itself is a backend's, picked when the set
// is made: epoll on Linux, poll everywhere (and in the tests on Linux too).
// Neither has select's fixed-size bit set, so any descriptor the process can
// open can be watched, and epoll's wait costs what is ready, not what is
// watched.
//
// Thread safety: Add, Remove, Contains and Size may be called from any thread,
// also while another one waits (mMutex, a leaf, guards the record of watched
// descriptors; it is never held across the wait). A descriptor added while a
// wait is in progress is seen by the epoll backend at once, by the poll
// backend from the next wait; its owner writes to a wake pipe for that. Only
// one thread waits at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "support/thread_safety.h"

class CSock_Set {
  public:
    enum class NBackend { Epoll, Poll };
#if defined(__linux__)
    static constexpr NBackend Default_Backend = NBackend::Epoll;
#else
    static constexpr NBackend Default_Backend = NBackend::Poll;
#endif

    // What a backend does for the set; one per file (sock_set_epoll.cpp,
    // sock_set_poll.cpp). Each call fails with errno set.
    class IBackend {
      public:
        virtual ~IBackend() = default;
        virtual bool Add(int fd) = 0;
        virtual void Remove(int fd) = 0;
        // Watches a watched `fd` for room to write as well, or no longer.
        virtual bool Watch_Writes(int fd, bool writes) = 0;
        // Waits up to `timeout_ms` for input on `watched`, and for room on
        // those of them whose `writes` entry is set (the poll backend reads
        // both; epoll keeps its own interest list). Puts the descriptors
        // with input (or a failure) into `ready`, those with room into
        // `writable`; returns how many descriptors are in either, or -1.
        virtual int Wait(const std::vector<int>& watched, const std::vector<bool>& writes,
                         int timeout_ms, std::vector<int>& ready, std::vector<int>& writable) = 0;
        virtual bool Wants_Watched_List() const = 0;
    };

    explicit CSock_Set(NBackend backend = Default_Backend);
    ~CSock_Set();
    CSock_Set(const CSock_Set&) = delete;
    CSock_Set& operator=(const CSock_Set&) = delete;

    // Creates the backend's kernel object (the epoll instance); false with
    // errno set when it cannot. An open set stays usable until Close.
    bool Open();
    // Forgets every descriptor and releases the kernel object; closes none
    // of the watched descriptors.
    void Close();
    bool Is_Open() const;

    // Watches `fd` for input; adding it twice keeps it once. False (errno
    // set, nothing changed) when the set is not open or the kernel refuses.
    bool Add(int fd);
    // Stops watching `fd`; one that is not watched changes nothing.
    void Remove(int fd);
    // Watches a watched `fd` for room to write too (a session with units
    // waiting), or no longer; false (errno set) when `fd` is not watched or
    // the kernel refuses. Removing `fd` ends it as well.
    bool Watch_Writes(int fd, bool writes);
    bool Contains(int fd) const;
    std::size_t Size() const;

    // Waits until a watched descriptor has input or `timeout` passes (rounded
    // up to a millisecond), and puts the ready descriptors into `ready`.
    // Returns their count, 0 on time-out, or -1 with errno set (EINTR
    // included: not an error, the caller simply waits again). The
    // descriptors watched for writes that have room go into `writable`.
    int Wait(std::chrono::microseconds timeout, std::vector<int>& ready);
    int Wait(std::chrono::microseconds timeout, std::vector<int>& ready,
             std::vector<int>& writable);

    const char* Backend_Name() const;

  private:
    const NBackend mBackend_Kind;
    std::unique_ptr<IBackend> mBackend;  // set by Open; used by the one waiter
    mutable CMutex mMutex;
    std::unordered_set<int> mSockets GUARDED_BY(mMutex);
    std::unordered_set<int> mWriters GUARDED_BY(mMutex);  // of mSockets, watched for room
    // The poll backend's copy of mSockets and mWriters, made before each
    // wait; waiter only.
    std::vector<int> mWatched;
    std::vector<bool> mWatched_Writes;
    std::vector<int> mUnused_Writable;  // for a wait that does not ask
};

// The backends' makers; null with errno set when the kernel object cannot be
// made. Make_Epoll_Backend exists on Linux only.
std::unique_ptr<CSock_Set::IBackend> Make_Epoll_Backend();
std::unique_ptr<CSock_Set::IBackend> Make_Poll_Backend();
