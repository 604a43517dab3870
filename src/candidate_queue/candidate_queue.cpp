#include "candidate_queue/candidate_queue.h"

#include <cassert>
#include <iterator>
#include <limits>
#include <utility>

CCandidate_Queue::CCandidate_Queue(std::size_t max_queue_length, std::size_t max_sources)
    : mMax_Queue_Length(max_queue_length), mMax_Sources(max_sources) {
    assert(mMax_Queue_Length > 0 && "Maximum queue length must be greater than 0");
    assert(mMax_Sources > 0 && "Maximum number of sources must be greater than 0");
}

void CCandidate_Queue::Set_Max_Queue_Len(std::size_t queueLen) {
    assert(queueLen > 0 && "Maximum queue length must be greater than 0");
    CLock lock(mMutex);
    mMax_Queue_Length = queueLen;
    for (auto& [source, list] : mQueues) {
        while (list.mEntries.size() > mMax_Queue_Length) {
            list.mEntries.pop_front();
            mCount.fetch_sub(1, std::memory_order_release);
        }
    }
}

void CCandidate_Queue::Push(const std::vector<double>& values, std::uint64_t generation,
                            const GUID& source) {
    Push(std::vector<double>(values), generation, source);
}

void CCandidate_Queue::Push(std::vector<double>&& values, std::uint64_t generation,
                            const GUID& source) {
    CLock lock(mMutex);
    // Everything that allocates happens before the queue changes, so a
    // failed allocation leaves it as it was.
    std::list<TCandidate> fresh;
    fresh.push_back(TCandidate{std::move(values), generation});

    const auto found = mQueues.find(source);
    if (found != mQueues.end()) {
        std::list<TCandidate>& list = found->second.mEntries;
        // The list is sorted, so inserting after the last entry whose
        // generation is not greater keeps it sorted and stable.
        auto pos = list.end();
        while (pos != list.begin() && std::prev(pos)->mGeneration > generation) --pos;
        if (list.size() >= mMax_Queue_Length && pos == list.begin()) {
            // The new entry would be the lowest generation and be dropped at once.
            return;
        }
        list.splice(pos, fresh);
        if (list.size() > mMax_Queue_Length) {
            list.pop_front();
        } else {
            mCount.fetch_add(1, std::memory_order_release);
        }
        mRecency.splice(mRecency.end(), mRecency, found->second.mRecency);
        return;
    }

    TSource_List turn(1, nullptr);
    TSource_List recency(1, nullptr);
    TSource_Entry& entry = *mQueues.try_emplace(source).first;
    entry.second.mEntries.splice(entry.second.mEntries.end(), fresh);
    if (mQueues.size() > mMax_Sources) Remove_Source(*mRecency.front());
    turn.front() = &entry;
    recency.front() = &entry;
    entry.second.mTurn = turn.begin();
    entry.second.mRecency = recency.begin();
    mRotation.splice(mRotation.end(), turn);
    mRecency.splice(mRecency.end(), recency);
    mCount.fetch_add(1, std::memory_order_release);
}

void CCandidate_Queue::Remove_Source(TSource_Entry& list) {
    mCount.fetch_sub(list.second.mEntries.size(), std::memory_order_release);
    mRotation.erase(list.second.mTurn);
    mRecency.erase(list.second.mRecency);
    mQueues.erase(list.first);
}

bool CCandidate_Queue::Empty() const {
    if (mCount.load(std::memory_order_acquire) == 0) return true;
    CLock lock(mMutex);
    return mQueues.empty();
}

std::size_t CCandidate_Queue::Get_Source_Count() const {
    CLock lock(mMutex);
    return mQueues.size();
}

bool CCandidate_Queue::Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source) {
    if (mCount.load(std::memory_order_acquire) == 0) return false;
    CLock lock(mMutex);
    return Pop_First_Found(values, generation, source);
}

void CCandidate_Queue::Take_Front(TSource_Entry& list, std::vector<double>& values,
                                  std::uint64_t& generation, GUID& source) {
    TCandidate entry = std::move(list.second.mEntries.front());
    list.second.mEntries.pop_front();
    mCount.fetch_sub(1, std::memory_order_release);
    values = std::move(entry.mCandidate);
    generation = entry.mGeneration;
    source = list.first;
    if (list.second.mEntries.empty()) Remove_Source(list);
}

bool CCandidate_Queue::Pop_First_Found(std::vector<double>& values, std::uint64_t& generation,
                                       GUID& source) {
    if (mRotation.empty()) return false;
    TSource_Entry& served = *mRotation.front();
    // Its turn is over: to the back of the rotation (unless it runs empty
    // and goes altogether).
    mRotation.splice(mRotation.end(), mRotation, mRotation.begin());
    Take_Front(served, values, generation, source);
    return true;
}

bool CCandidate_Queue::Pop_Oldest_First(std::vector<double>& values, std::uint64_t& generation,
                                        GUID& source) {
    source = Invalid_GUID;
    generation = std::numeric_limits<std::uint64_t>::max();
    TSource_Entry* chosen = nullptr;
    for (auto& entry : mQueues) {
        if (entry.second.mEntries.front().mGeneration < generation) {
            source = entry.first;
            generation = entry.second.mEntries.front().mGeneration;
            chosen = &entry;
        }
    }
    if (chosen == nullptr || source == Invalid_GUID) return false;
    Take_Front(*chosen, values, generation, source);
    return true;
}
