// Bounded per-source queue of received payloads.
//
// Promises: one list per source GUID and connection, each kept in ascending
// generation order (equal generations in arrival order) and never longer
// than the bound; a push past the bound drops that source's lowest
// generation, which may be the entry just pushed. Pop serves the
// connections in turn, and within a connection its sources in turn, so
// neither a busy source nor a connection that invents sources can starve
// the others; within a source the lowest generation comes out first.
//
// Memory is bounded whatever the peers send, and no connection can push out
// what another one delivered unless it holds less than that one:
// - a connection holds at most mMax_Sources_Per_Connection sources; a new
//   one beyond that evicts the connection's own source whose newest payload
//   arrived longest ago, with all its entries;
// - the queue holds at most mMax_Sources sources; a new one beyond that
//   evicts in the same way from the connection that holds the most sources;
// - the payloads' bytes stay within mByte_Budget; a push beyond it drops
//   the lowest generation of the stalest source of the connection that
//   holds the most bytes, until the queue fits again.
// Only sources that hold entries are kept (a list that empties is removed
// with its source, a connection without sources with it), so a take-out
// costs the same however many sources were ever seen.
//
// The payloads' memory goes back to the system once a queue that held a
// lot runs empty (Pop trims the allocator's heaps then): a flood that was
// taken out does not leave the process its size for good.
//
// Thread safety: every public operation takes mMutex, except that Empty and
// Pop answer "nothing waiting" from an atomic entry count without it, so an
// optimiser polling an empty queue never contends with the reactor's Push.
// A Push whose allocation fails throws std::bad_alloc and leaves the queue
// as it was.
//
// The list nodes of entries taken out are kept for the next Push (a few of
// them, see Spare_Entries), not freed: the reactor pushes what the
// optimiser's thread pops, and memory allocated on one thread and freed on
// another goes through the allocator's shared arena on every unit.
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

    // Who delivered a payload: the id of the session it arrived on, or
    // Local_Connection for the node's own (loopback) payloads.
    using TConnection = std::uint64_t;
    static constexpr TConnection Local_Connection = 0;

    // Sources a queue keeps at most: generous for any island model (one
    // source per optimiser), small enough that a peer inventing a new GUID
    // for every unit cannot make the node grow.
    static constexpr std::size_t Default_Max_Sources = 1024;
    // Sources one connection may hold: a peer sends its own optimisers'
    // payloads, seldom more than a few.
    static constexpr std::size_t Default_Max_Sources_Per_Connection = 256;
    // Bytes of payload values a queue keeps at most, 64 MiB (about a
    // thousand of the largest payloads); "[network] queue-budget-mb".
    static constexpr std::size_t Default_Byte_Budget = std::size_t{64} << 20;

    explicit CCandidate_Queue(
        std::size_t max_queue_length, std::size_t max_sources = Default_Max_Sources,
        std::size_t byte_budget = Default_Byte_Budget,
        std::size_t max_sources_per_connection = Default_Max_Sources_Per_Connection);

    void Set_Max_Queue_Len(std::size_t queueLen);
    // Drops what no longer fits at once.
    void Set_Byte_Budget(std::size_t bytes);
    void Push(const std::vector<double>& values, std::uint64_t generation, const GUID& source,
              TConnection connection = Local_Connection);
    // The same, taking the values over instead of copying them.
    void Push(std::vector<double>&& values, std::uint64_t generation, const GUID& source,
              TConnection connection = Local_Connection);
    bool Empty() const;
    bool Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source);
    // Sources that hold entries now (a GUID delivered on two connections
    // counts twice).
    std::size_t Get_Source_Count() const;
    // Bytes the entries account for now.
    std::size_t Get_Byte_Count() const;

  private:
    // Pop's take-out: the front of the source whose turn it is, of the
    // connection whose turn it is.
    bool Pop_First_Found(std::vector<double>& values, std::uint64_t& generation, GUID& source)
        REQUIRES(mMutex);

    struct TSource_Key {
        TConnection mConnection;
        GUID mGuid;
        bool operator==(const TSource_Key& other) const {
            return mConnection == other.mConnection && mGuid == other.mGuid;
        }
    };
    struct TSource_Key_Hash {
        std::size_t operator()(const TSource_Key& key) const {
            return std::hash<GUID>()(key.mGuid) ^ (key.mConnection * 0x9E3779B97F4A7C15ull);
        }
    };
    struct TSource;
    struct TOwner;
    using TSource_Map = std::unordered_map<TSource_Key, TSource, TSource_Key_Hash>;
    using TOwner_Map = std::unordered_map<TConnection, TOwner>;
    // Map elements stay where they are when the map rehashes (its iterators
    // would not), so the lists below point at them.
    using TSource_Entry = TSource_Map::value_type;
    using TOwner_Entry = TOwner_Map::value_type;
    using TSource_List = std::list<TSource_Entry*>;
    using TOwner_List = std::list<TOwner_Entry*>;

    struct TSource {
        std::list<TCandidate> mEntries;  // never empty while the source is in the map
        std::size_t mBytes = 0;
        TOwner_Entry* mOwner = nullptr;
        TSource_List::iterator mTurn;     // its place in its owner's mRotation
        TSource_List::iterator mRecency;  // its place in its owner's mRecency
    };
    // One connection's sources.
    struct TOwner {
        // Sources in serving order: Pop takes from the front and moves the
        // source to the back; a new source joins at the back.
        TSource_List mRotation;
        // The same by the arrival of their newest payload, oldest first.
        TSource_List mRecency;
        std::size_t mBytes = 0;
        TOwner_List::iterator mTurn;  // its place in mOwner_Rotation
    };

    // Spare nodes kept at most; the values of a spare entry are freed.
    static constexpr std::size_t Spare_Entries = 16;
    // A queue that held this many bytes trims the allocator when it runs
    // empty.
    static constexpr std::size_t Trim_After_Bytes = std::size_t{8} << 20;

    static std::size_t Bytes_Of(const TCandidate& entry) {
        return entry.mCandidate.capacity() * sizeof(double) + sizeof(TCandidate) + 32;
    }

    // A list holding one entry for a Push, a spare node when there is one.
    std::list<TCandidate> Entry_Node(std::vector<double>&& values, std::uint64_t generation)
        REQUIRES(mMutex);
    // Keeps the node of `list`'s entry at `at` as a spare (or frees it).
    void Spare_Entry(std::list<TCandidate>& list, std::list<TCandidate>::iterator at)
        REQUIRES(mMutex);
    // One entry of `bytes` leaves `source`: the counts follow.
    void Unaccount(TSource_Entry& source, std::size_t bytes) REQUIRES(mMutex);
    // Takes the entry of `source` at `at` out of the counts and keeps its
    // node as a spare (or frees it).
    void Drop_Entry(TSource_Entry& source, std::list<TCandidate>::iterator at) REQUIRES(mMutex);
    TSource_Entry& Add_Source(const TSource_Key& key) REQUIRES(mMutex);
    // May remove the source when it runs empty.
    void Take_Front(TSource_Entry& source, std::vector<double>& values, std::uint64_t& generation,
                    GUID& guid) REQUIRES(mMutex);
    // Drops the source and all its entries, and its owner when that holds
    // nothing else.
    void Remove_Source(TSource_Entry& source) REQUIRES(mMutex);
    // The connection holding the most sources, or the most bytes; on a
    // tie `prefer`, the connection pushing.
    TOwner_Entry* Most_Sources(TConnection prefer) REQUIRES(mMutex);
    TOwner_Entry* Most_Bytes(TConnection prefer) REQUIRES(mMutex);
    // Drops lowest generations of the heaviest connections until the
    // entries fit in the byte budget.
    void Fit_Byte_Budget(TConnection prefer) REQUIRES(mMutex);

    mutable CMutex mMutex;  // guards everything below
    std::size_t mMax_Queue_Length GUARDED_BY(mMutex);
    const std::size_t mMax_Sources;
    const std::size_t mMax_Sources_Per_Connection;
    std::size_t mByte_Budget GUARDED_BY(mMutex);
    TSource_Map mSources GUARDED_BY(mMutex);
    TOwner_Map mOwners GUARDED_BY(mMutex);
    // Connections with entries in serving order.
    TOwner_List mOwner_Rotation GUARDED_BY(mMutex);
    std::list<TCandidate> mSpare_Entries GUARDED_BY(mMutex);
    std::size_t mBytes GUARDED_BY(mMutex) = 0;
    // The most bytes held since the allocator was last trimmed.
    std::size_t mPeak_Bytes GUARDED_BY(mMutex) = 0;
    // Entries in all lists; written under mMutex, read without it.
    std::atomic<std::size_t> mCount{0};
};
