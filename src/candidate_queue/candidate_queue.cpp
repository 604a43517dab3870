#include "candidate_queue/candidate_queue.h"

#include <cassert>
#include <iterator>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

CCandidate_Queue::CCandidate_Queue(std::size_t max_queue_length, std::size_t max_sources,
                                   std::size_t byte_budget, std::size_t max_sources_per_connection)
    : mMax_Queue_Length(max_queue_length),
      mMax_Sources(max_sources),
      mMax_Sources_Per_Connection(max_sources_per_connection),
      mByte_Budget(byte_budget) {
    assert(mMax_Queue_Length > 0 && "Maximum queue length must be greater than 0");
    assert(mMax_Sources > 0 && "Maximum number of sources must be greater than 0");
    assert(mMax_Sources_Per_Connection > 0 &&
           "Maximum number of sources per connection must be greater than 0");
}

void CCandidate_Queue::Set_Max_Queue_Len(std::size_t queueLen) {
    assert(queueLen > 0 && "Maximum queue length must be greater than 0");
    CLock lock(mMutex);
    mMax_Queue_Length = queueLen;
    for (auto& source : mSources) {
        while (source.second.mEntries.size() > mMax_Queue_Length) {
            Drop_Entry(source, source.second.mEntries.begin());
        }
    }
}

void CCandidate_Queue::Set_Byte_Budget(std::size_t bytes) {
    CLock lock(mMutex);
    mByte_Budget = bytes;
    Fit_Byte_Budget(Local_Connection);
}

void CCandidate_Queue::Push(const std::vector<double>& values, std::uint64_t generation,
                            const GUID& source, TConnection connection) {
    Push(std::vector<double>(values), generation, source, connection);
}

std::list<CCandidate_Queue::TCandidate> CCandidate_Queue::Entry_Node(std::vector<double>&& values,
                                                                     std::uint64_t generation) {
    std::list<TCandidate> node;
    if (mSpare_Entries.empty()) {
        node.push_back(TCandidate{std::move(values), generation});
    } else {
        node.splice(node.end(), mSpare_Entries, mSpare_Entries.begin());
        node.front().mCandidate = std::move(values);
        node.front().mGeneration = generation;
    }
    return node;
}

void CCandidate_Queue::Spare_Entry(std::list<TCandidate>& list,
                                   std::list<TCandidate>::iterator at) {
    if (mSpare_Entries.size() >= Spare_Entries) {
        list.erase(at);
        return;
    }
    // A spare holds no payload: the values of an entry dropped by a bound
    // are freed here (a popped entry's were moved out already).
    std::vector<double>().swap(at->mCandidate);
    mSpare_Entries.splice(mSpare_Entries.end(), list, at);
}

void CCandidate_Queue::Unaccount(TSource_Entry& source, std::size_t bytes) {
    source.second.mBytes -= bytes;
    source.second.mOwner->second.mBytes -= bytes;
    mBytes -= bytes;
    mCount.fetch_sub(1, std::memory_order_release);
}

void CCandidate_Queue::Drop_Entry(TSource_Entry& source, std::list<TCandidate>::iterator at) {
    Unaccount(source, Bytes_Of(*at));
    Spare_Entry(source.second.mEntries, at);
}

void CCandidate_Queue::Push(std::vector<double>&& values, std::uint64_t generation,
                            const GUID& source, TConnection connection) {
    CLock lock(mMutex);
    // Everything that allocates happens before the queue changes, so a
    // failed allocation leaves it as it was.
    std::list<TCandidate> fresh = Entry_Node(std::move(values), generation);
    const std::size_t bytes = Bytes_Of(fresh.front());
    const TSource_Key key{connection, source};

    TSource_Entry* entry = nullptr;
    const auto found = mSources.find(key);
    if (found != mSources.end()) {
        entry = &*found;
        std::list<TCandidate>& list = found->second.mEntries;
        // The list is sorted, so inserting after the last entry whose
        // generation is not greater keeps it sorted and stable.
        auto pos = list.end();
        while (pos != list.begin() && std::prev(pos)->mGeneration > generation) --pos;
        if (list.size() >= mMax_Queue_Length && pos == list.begin()) {
            // The new entry would be the lowest generation and be dropped at once.
            Spare_Entry(fresh, fresh.begin());
            return;
        }
        list.splice(pos, fresh);
        TOwner& owner = found->second.mOwner->second;
        owner.mRecency.splice(owner.mRecency.end(), owner.mRecency, found->second.mRecency);
    } else {
        entry = &Add_Source(key);
        entry->second.mEntries.splice(entry->second.mEntries.end(), fresh);
    }

    entry->second.mBytes += bytes;
    entry->second.mOwner->second.mBytes += bytes;
    mBytes += bytes;
    mCount.fetch_add(1, std::memory_order_release);
    if (entry->second.mEntries.size() > mMax_Queue_Length) {
        Drop_Entry(*entry, entry->second.mEntries.begin());
    }

    // A connection past its own bound gives up its own stalest source; a
    // queue past its bound takes one from the connection holding the most.
    // The new source is the freshest of its connection: it goes only when
    // it is the connection's one source.
    TOwner& owner = entry->second.mOwner->second;
    if (owner.mRotation.size() > mMax_Sources_Per_Connection) {
        Remove_Source(*owner.mRecency.front());
    }
    if (mSources.size() > mMax_Sources) {
        Remove_Source(*Most_Sources(connection)->second.mRecency.front());
    }
    Fit_Byte_Budget(connection);
    if (mBytes > mPeak_Bytes) mPeak_Bytes = mBytes;
}

CCandidate_Queue::TSource_Entry& CCandidate_Queue::Add_Source(const TSource_Key& key) {
    TSource_List turn{nullptr};
    TSource_List recency{nullptr};
    TOwner_List owner_turn{nullptr};
    const auto [owner_at, new_owner] = mOwners.try_emplace(key.mConnection);
    TSource_Entry* entry;
    try {
        entry = &*mSources.try_emplace(key).first;
    } catch (...) {
        if (new_owner) mOwners.erase(owner_at);
        throw;
    }
    // Nothing below allocates.
    TOwner_Entry& owner = *owner_at;
    if (new_owner) {
        owner_turn.front() = &owner;
        owner.second.mTurn = owner_turn.begin();
        mOwner_Rotation.splice(mOwner_Rotation.end(), owner_turn);
    }
    turn.front() = entry;
    recency.front() = entry;
    entry->second.mOwner = &owner;
    entry->second.mTurn = turn.begin();
    entry->second.mRecency = recency.begin();
    owner.second.mRotation.splice(owner.second.mRotation.end(), turn);
    owner.second.mRecency.splice(owner.second.mRecency.end(), recency);
    return *entry;
}

void CCandidate_Queue::Remove_Source(TSource_Entry& source) {
    TOwner_Entry& owner = *source.second.mOwner;
    mCount.fetch_sub(source.second.mEntries.size(), std::memory_order_release);
    mBytes -= source.second.mBytes;
    owner.second.mBytes -= source.second.mBytes;
    owner.second.mRotation.erase(source.second.mTurn);
    owner.second.mRecency.erase(source.second.mRecency);
    // An evicted source's entries go with it.
    mSources.erase(source.first);
    if (owner.second.mRotation.empty()) {
        mOwner_Rotation.erase(owner.second.mTurn);
        mOwners.erase(owner.first);
    }
}

CCandidate_Queue::TOwner_Entry* CCandidate_Queue::Most_Sources(TConnection prefer) {
    // Ties go to `prefer`, the connection pushing: a peer's new source does
    // not push out an equal peer's.
    TOwner_Entry* most = &*mOwners.find(prefer);
    for (auto& owner : mOwners) {
        if (owner.second.mRotation.size() > most->second.mRotation.size()) most = &owner;
    }
    return most;
}

CCandidate_Queue::TOwner_Entry* CCandidate_Queue::Most_Bytes(TConnection prefer) {
    const auto preferred = mOwners.find(prefer);
    TOwner_Entry* most = preferred == mOwners.end() ? nullptr : &*preferred;
    for (auto& owner : mOwners) {
        if (most == nullptr || owner.second.mBytes > most->second.mBytes) most = &owner;
    }
    return most;
}

void CCandidate_Queue::Fit_Byte_Budget(TConnection prefer) {
    while (mBytes > mByte_Budget && !mOwners.empty()) {
        TSource_Entry& stalest = *Most_Bytes(prefer)->second.mRecency.front();
        Drop_Entry(stalest, stalest.second.mEntries.begin());
        if (stalest.second.mEntries.empty()) Remove_Source(stalest);
    }
}

bool CCandidate_Queue::Empty() const {
    if (mCount.load(std::memory_order_acquire) == 0) return true;
    CLock lock(mMutex);
    return mSources.empty();
}

std::size_t CCandidate_Queue::Get_Source_Count() const {
    CLock lock(mMutex);
    return mSources.size();
}

std::size_t CCandidate_Queue::Get_Byte_Count() const {
    CLock lock(mMutex);
    return mBytes;
}

bool CCandidate_Queue::Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source) {
    if (mCount.load(std::memory_order_acquire) == 0) return false;
    bool trim = false;
    bool popped = false;
    {
        CLock lock(mMutex);
        popped = Pop_First_Found(values, generation, source);
        if (mSources.empty() && mPeak_Bytes >= Trim_After_Bytes) {
            mPeak_Bytes = 0;
            trim = true;
        }
    }
#if defined(__GLIBC__)
    // The allocator keeps freed payloads' pages for the next allocation;
    // after a flood that is most of the process, held for good. Outside
    // the lock: trimming a large heap takes a while.
    if (trim) malloc_trim(0);
#else
    (void)trim;
#endif
    return popped;
}

void CCandidate_Queue::Take_Front(TSource_Entry& source, std::vector<double>& values,
                                  std::uint64_t& generation, GUID& guid) {
    TCandidate& front = source.second.mEntries.front();
    const std::size_t bytes = Bytes_Of(front);
    values = std::move(front.mCandidate);
    generation = front.mGeneration;
    Unaccount(source, bytes);
    Spare_Entry(source.second.mEntries, source.second.mEntries.begin());
    guid = source.first.mGuid;
    if (source.second.mEntries.empty()) Remove_Source(source);
}

bool CCandidate_Queue::Pop_First_Found(std::vector<double>& values, std::uint64_t& generation,
                                       GUID& source) {
    if (mOwner_Rotation.empty()) return false;
    // The connection's turn is over, and within it the source's: both go
    // to the back (unless they run empty and go altogether).
    TOwner& owner = mOwner_Rotation.front()->second;
    mOwner_Rotation.splice(mOwner_Rotation.end(), mOwner_Rotation, mOwner_Rotation.begin());
    TSource_Entry& served = *owner.mRotation.front();
    owner.mRotation.splice(owner.mRotation.end(), owner.mRotation, owner.mRotation.begin());
    Take_Front(served, values, generation, source);
    return true;
}
