// Bounded per-source queue of received payloads.
//
// Promises: one list per source GUID, each kept in ascending generation order
// (equal generations in arrival order) and never longer than the bound; a
// push past the bound drops that source's lowest generation, which may be the
// entry just pushed. Pop serves the sources in turn, starting after the
// source served last, so a busy source cannot starve the others; within a
// source the lowest generation comes out first.
// Thread safety: every public operation takes mMutex, except that Empty and
// Pop answer "nothing waiting" from an atomic entry count without it, so an
// optimiser polling an empty queue never contends with the reactor's Push.
// Pop_First_Found and Pop_Oldest_First expect mMutex held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "guid/guid.h"
#include "support/thread_safety.h"

class CCandidate_Queue {
  public:
    struct TCandidate {
        std::vector<double> mCandidate;
        std::uint64_t mGeneration;
    };

    explicit CCandidate_Queue(std::size_t max_queue_length);

    void Set_Max_Queue_Len(std::size_t queueLen);
    void Push(const std::vector<double>& values, std::uint64_t generation, const GUID& source);
    // The same, taking the values over instead of copying them.
    void Push(std::vector<double>&& values, std::uint64_t generation, const GUID& source);
    bool Empty() const;
    bool Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source);

    bool Pop_First_Found(std::vector<double>& values, std::uint64_t& generation, GUID& source)
        REQUIRES(mMutex);
    bool Pop_Oldest_First(std::vector<double>& values, std::uint64_t& generation, GUID& source)
        REQUIRES(mMutex);

  private:
    using TQueue_Map = std::unordered_map<GUID, std::list<TCandidate>>;

    void Take_Front(TQueue_Map::iterator list, std::vector<double>& values,
                    std::uint64_t& generation, GUID& source) REQUIRES(mMutex);

    mutable CMutex mMutex;  // guards everything below
    std::size_t mMax_Queue_Length GUARDED_BY(mMutex);
    TQueue_Map mQueues GUARDED_BY(mMutex);
    // Sources in the order they first appeared; Pop walks them round-robin.
    std::vector<GUID> mSource_Order GUARDED_BY(mMutex);
    std::size_t mNext_Source GUARDED_BY(mMutex) = 0;
    // Entries in all lists; written under mMutex, read without it.
    std::atomic<std::size_t> mCount{0};
};
