#include "candidate_queue/candidate_queue.h"

#include <cassert>
#include <iterator>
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
    // A spare holds no payload: the values of an entry dropped by the
    // bound are freed here (a popped entry's were moved out already).
    std::vector<double>().swap(at->mCandidate);
    mSpare_Entries.splice(mSpare_Entries.end(), list, at);
}

CCandidate_Queue::TSource_List CCandidate_Queue::Link_Node(TSource_Entry* entry) {
    TSource_List node;
    if (mSpare_Links.empty()) {
        node.push_back(entry);
    } else {
        node.splice(node.end(), mSpare_Links, mSpare_Links.begin());
        node.front() = entry;
    }
    return node;
}

void CCandidate_Queue::Spare_Link(TSource_List& list, TSource_List::iterator at) {
    if (mSpare_Links.size() >= Spare_Links) {
        list.erase(at);
    } else {
        mSpare_Links.splice(mSpare_Links.end(), list, at);
    }
}

void CCandidate_Queue::Push(std::vector<double>&& values, std::uint64_t generation,
                            const GUID& source) {
    CLock lock(mMutex);
    // Everything that allocates happens before the queue changes, so a
    // failed allocation leaves it as it was.
    std::list<TCandidate> fresh = Entry_Node(std::move(values), generation);

    const auto found = mQueues.find(source);
    if (found != mQueues.end()) {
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
        if (list.size() > mMax_Queue_Length) {
            Spare_Entry(list, list.begin());
        } else {
            mCount.fetch_add(1, std::memory_order_release);
        }
        mRecency.splice(mRecency.end(), mRecency, found->second.mRecency);
        return;
    }

    TSource_List turn = Link_Node(nullptr);
    TSource_List recency = Link_Node(nullptr);
    TSource_Entry* added;
    if (mSpare_Source.empty()) {
        added = &*mQueues.try_emplace(source).first;
    } else {
        // Should the insertion throw (growing the table), the spare keeps
        // its node and the queue is as it was.
        mSpare_Source.key() = source;
        added = &*mQueues.insert(std::move(mSpare_Source)).position;
    }
    TSource_Entry& entry = *added;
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
    Spare_Link(mRotation, list.second.mTurn);
    Spare_Link(mRecency, list.second.mRecency);
    if (!mSpare_Source.empty() || !list.second.mEntries.empty()) {
        // An evicted source's entries go with it.
        mQueues.erase(list.first);
        return;
    }
    mSpare_Source = mQueues.extract(list.first);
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
    TCandidate& front = list.second.mEntries.front();
    values = std::move(front.mCandidate);
    generation = front.mGeneration;
    Spare_Entry(list.second.mEntries, list.second.mEntries.begin());
    mCount.fetch_sub(1, std::memory_order_release);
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
