// Bounded per-source queue of received payloads.
//
// Promises: one list per source GUID, each kept in ascending generation order
// (equal generations in arrival order) and never longer than the bound; a
// push past the bound drops that source's lowest generation, which may be the
// entry just pushed. Pop serves the sources in turn, starting after the
// source served last, so a busy source cannot starve the others; within a
// source the lowest generation comes out first.
//
// Memory is bounded whatever the peers send: only sources that hold entries
// are kept (a list that empties is removed with its source), and at most
// mMax_Sources of them. A new source beyond that evicts the source whose
// newest payload arrived longest ago, with all its entries. The queue
// therefore holds at most mMax_Sources x mMax_Queue_Length entries, and a
// take-out costs the same however many sources were ever seen.
//
// Thread safety: every public operation takes mMutex, except that Empty and
// Pop answer "nothing waiting" from an atomic entry count without it, so an
// optimiser polling an empty queue never contends with the reactor's Push.
// A Push whose allocation fails throws std::bad_alloc and leaves the queue
// as it was.
//
// The list and map nodes of entries and sources taken out are kept for the
// next Push (a few of them, see Spare_Entries), not freed: the reactor
// pushes what the optimiser's thread pops, and memory allocated on one
// thread and freed on another goes through the allocator's shared arena on
// every unit.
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

    // Sources a queue keeps at most: generous for any island model (one
    // source per optimiser), small enough that a peer inventing a new GUID
    // for every unit cannot make the node grow.
    static constexpr std::size_t Default_Max_Sources = 1024;

    explicit CCandidate_Queue(std::size_t max_queue_length,
                              std::size_t max_sources = Default_Max_Sources);

    void Set_Max_Queue_Len(std::size_t queueLen);
    void Push(const std::vector<double>& values, std::uint64_t generation, const GUID& source);
    // The same, taking the values over instead of copying them.
    void Push(std::vector<double>&& values, std::uint64_t generation, const GUID& source);
    bool Empty() const;
    bool Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source);
    // Sources that hold entries now.
    std::size_t Get_Source_Count() const;

  private:
    // Pop's take-out: the front of the source whose turn it is.
    bool Pop_First_Found(std::vector<double>& values, std::uint64_t& generation, GUID& source)
        REQUIRES(mMutex);

    struct TSource;
    using TQueue_Map = std::unordered_map<GUID, TSource>;
    // Map elements stay where they are when the map rehashes (its iterators
    // would not), so the lists below point at them.
    using TSource_Entry = TQueue_Map::value_type;
    using TSource_List = std::list<TSource_Entry*>;

    struct TSource {
        std::list<TCandidate> mEntries;   // never empty while the source is in the map
        TSource_List::iterator mTurn;     // its place in mRotation
        TSource_List::iterator mRecency;  // its place in mRecency
    };

    // Spare nodes kept at most; the values of a spare entry are freed.
    static constexpr std::size_t Spare_Entries = 16;
    static constexpr std::size_t Spare_Links = 2;  // a source's turn and recency

    // A list holding one entry for a Push, a spare node when there is one.
    std::list<TCandidate> Entry_Node(std::vector<double>&& values, std::uint64_t generation)
        REQUIRES(mMutex);
    // Keeps the node of `list`'s entry at `at` as a spare (or frees it).
    void Spare_Entry(std::list<TCandidate>& list, std::list<TCandidate>::iterator at)
        REQUIRES(mMutex);
    // A list holding one rotation or recency link, a spare node when there is one.
    TSource_List Link_Node(TSource_Entry* entry) REQUIRES(mMutex);
    void Spare_Link(TSource_List& list, TSource_List::iterator at) REQUIRES(mMutex);
    // May remove the source when it runs empty.
    void Take_Front(TSource_Entry& list, std::vector<double>& values, std::uint64_t& generation,
                    GUID& source) REQUIRES(mMutex);
    // Drops the source and all its entries.
    void Remove_Source(TSource_Entry& list) REQUIRES(mMutex);

    mutable CMutex mMutex;  // guards everything below
    std::size_t mMax_Queue_Length GUARDED_BY(mMutex);
    const std::size_t mMax_Sources;
    TQueue_Map mQueues GUARDED_BY(mMutex);
    // Sources with entries in serving order: Pop takes from the front and
    // moves the source to the back; a new source joins at the back.
    TSource_List mRotation GUARDED_BY(mMutex);
    // The same sources by the arrival of their newest payload, oldest first:
    // the front is the one evicted.
    TSource_List mRecency GUARDED_BY(mMutex);
    std::list<TCandidate> mSpare_Entries GUARDED_BY(mMutex);
    TSource_List mSpare_Links GUARDED_BY(mMutex);  // two per source: its turn and recency
    TQueue_Map::node_type mSpare_Source GUARDED_BY(mMutex);
    // Entries in all lists; written under mMutex, read without it.
    std::atomic<std::size_t> mCount{0};
};
