#include "candidate_queue/candidate_queue.h"

#include <cassert>
#include <limits>
#include <utility>

CCandidate_Queue::CCandidate_Queue(std::size_t max_queue_length)
    : mMax_Queue_Length(max_queue_length) {
    assert(mMax_Queue_Length > 0 && "Maximum queue length must be greater than 0");
}

void CCandidate_Queue::Set_Max_Queue_Len(std::size_t queueLen) {
    assert(queueLen > 0 && "Maximum queue length must be greater than 0");
    CLock lock(mMutex);
    mMax_Queue_Length = queueLen;
    for (auto& [source, list] : mQueues) {
        while (list.size() > mMax_Queue_Length) {
            list.pop_front();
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
    // Make room in the rotation first, so that a failed allocation cannot
    // leave a list in the map that the rotation never visits.
    if (mSource_Order.size() == mSource_Order.capacity() && mQueues.find(source) == mQueues.end()) {
        mSource_Order.reserve(2 * mSource_Order.size() + 1);
    }
    auto [it, created] = mQueues.try_emplace(source);
    if (created) mSource_Order.push_back(source);
    std::list<TCandidate>& list = it->second;

    // The list is sorted, so inserting after the last entry whose generation
    // is not greater keeps it sorted and stable, as appending and re-sorting
    // would, without the sort.
    auto pos = list.end();
    while (pos != list.begin() && std::prev(pos)->mGeneration > generation) --pos;
    if (list.size() >= mMax_Queue_Length && pos == list.begin()) {
        // The new entry would be the lowest generation and be dropped at once.
        return;
    }
    list.insert(pos, TCandidate{std::move(values), generation});
    if (list.size() > mMax_Queue_Length) {
        list.pop_front();
    } else {
        mCount.fetch_add(1, std::memory_order_release);
    }
}

bool CCandidate_Queue::Empty() const {
    if (mCount.load(std::memory_order_acquire) == 0) return true;
    CLock lock(mMutex);
    for (const auto& [source, list] : mQueues) {
        if (!list.empty()) return false;
    }
    return true;
}

bool CCandidate_Queue::Pop(std::vector<double>& values, std::uint64_t& generation, GUID& source) {
    if (mCount.load(std::memory_order_acquire) == 0) return false;
    CLock lock(mMutex);
    return Pop_First_Found(values, generation, source);
}

void CCandidate_Queue::Take_Front(TQueue_Map::iterator list, std::vector<double>& values,
                                  std::uint64_t& generation, GUID& source) {
    TCandidate entry = std::move(list->second.front());
    list->second.pop_front();
    mCount.fetch_sub(1, std::memory_order_release);
    values = std::move(entry.mCandidate);
    generation = entry.mGeneration;
    source = list->first;
}

bool CCandidate_Queue::Pop_First_Found(std::vector<double>& values, std::uint64_t& generation,
                                       GUID& source) {
    const std::size_t sources = mSource_Order.size();
    for (std::size_t step = 0; step < sources; ++step) {
        const std::size_t index = (mNext_Source + step) % sources;
        auto it = mQueues.find(mSource_Order[index]);
        if (it->second.empty()) continue;
        Take_Front(it, values, generation, source);
        mNext_Source = (index + 1) % sources;
        return true;
    }
    return false;
}

bool CCandidate_Queue::Pop_Oldest_First(std::vector<double>& values, std::uint64_t& generation,
                                        GUID& source) {
    source = Invalid_GUID;
    generation = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [guid, list] : mQueues) {
        if (!list.empty() && list.front().mGeneration < generation) {
            source = guid;
            generation = list.front().mGeneration;
        }
    }
    if (source == Invalid_GUID) return false;
    Take_Front(mQueues.find(source), values, generation, source);
    return true;
}
