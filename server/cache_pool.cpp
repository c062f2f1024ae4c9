/*
 * Lends key/value caches to decoding jobs and counts, under one mutex, those that exist and those
 * promised per room. A job's promise makes the shortfall ahead of time, acquire uses up that
 * promise one cache at a time, release puts a cache back, and forget drops what was not taken. A
 * job has to pass the same count to promise, acquire and forget, or the per-room total drifts.
 */
#include "cache_pool.h"

#include <algorithm>

#include "gpt2_model.h"

namespace plumaris::server {
namespace {

bool holds(const KVCache& cache, int64_t room) { return cache.key[0].size(1) == room; }

}  // namespace

void CachePool::promise(int64_t room, int count, int& promised) {
    int missing = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto free = std::count_if(free_.begin(), free_.end(), [room](const KVCache& c) { return holds(c, room); });
        // The free caches not yet promised to the jobs before it.
        const int unpromised = static_cast<int>(free) - promised_[room];
        // With 3 free, 2 of them promised, a count of 4 finds 1 unpromised and lacks 3; a bound of
        // 8 with 6 made then allows only 2.
        missing = std::min(count - std::max(unpromised, 0), bound_ - made_);
        promised_[room] += count;
        promised += count;
        if (missing <= 0) return;
        // Counted before the lock is dropped, so that other threads reckon with these caches while
        // they are being made.
        made_ += missing;
    }
    std::vector<KVCache> made;
    try {
        for (int k = 0; k < missing; ++k) made.push_back(model_.new_cache(room));
    } catch (...) {
        // The decoder makes what is still missing when it needs it.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes off again those that could not be made.
    made_ -= missing - static_cast<int>(made.size());
    for (KVCache& cache : made) free_.push_back(std::move(cache));
}

KVCache CachePool::acquire(int64_t room, int& promised) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (promised > 0) {
            --promised;
            --promised_[room];
        }
        const auto fits = std::find_if(free_.begin(), free_.end(), [room](const KVCache& c) { return holds(c, room); });
        if (fits != free_.end()) {
            KVCache cache = std::move(*fits);
            free_.erase(fits);
            return cache;
        }
        // Caches of other sizes give their memory back first, so that no more
        // than the bound ever exist.
        while (made_ >= bound_ && !free_.empty()) {
            free_.erase(free_.begin());
            --made_;
        }
        ++made_;
    }
    try {
        return model_.new_cache(room);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --made_;
        throw;
    }
}

void CachePool::forget(int64_t room, int& promised) {
    std::lock_guard<std::mutex> lock(mutex_);
    promised_[room] -= promised;
    promised = 0;
}

void CachePool::release(KVCache cache) {
    // holds reads key[0], so a cache without keys must not enter the free list.
    if (cache.key.empty()) return;
    cache.length = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(cache));
}

int CachePool::free(int64_t room) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(free_.begin(), free_.end(), [room](const KVCache& c) { return holds(c, room); }));
}

int CachePool::made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}

}  // namespace plumaris::server
