// The key/value caches of the decoder's jobs: made on first need and used
// again by request after request, caches of a few sizes (the rooms), at
// most a bound of them at once. A request's thread makes, before its job
// is queued, the caches its choices will need that the free ones (less
// those promised to the jobs before it) lack, so that requests that come
// together do not wait for each other's caches one after another on the
// decoding thread: a fresh cache's pages can take tens of milliseconds when
// the kernel has to gather huge pages for it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kv_cache.h"

namespace plumaris {
class GPT2LMHeadModel;
}  // namespace plumaris

namespace plumaris::server {

class CachePool {
public:
    // At most `bound` caches exist at once (beyond it, free caches of other
    // rooms give their memory back before one is made).
    CachePool(const GPT2LMHeadModel& model, int bound) : model_(model), bound_(bound) {}

    // On a request's thread: `count` caches of `room` positions are promised
    // to a job (`promised`, the job's own count, which only the pool's
    // calls change), and those the pool lacks are made, within the bound.
    void promise(int64_t room, int count, int& promised);
    // A cache of `room` positions (one of those promised, when any are
    // left), made when none of that room is free.
    KVCache acquire(int64_t room, int& promised);
    // The caches still promised to a job that ends before it starts.
    void forget(int64_t room, int& promised);
    // A cache back, to be used again.
    void release(KVCache cache);
    // Free caches of `room` positions, and all that exist.
    int free(int64_t room) const;
    int made() const;

private:
    const GPT2LMHeadModel& model_;
    const int bound_;
    mutable std::mutex mutex_;
    std::vector<KVCache> free_;
    int made_ = 0;                     // caches that exist or are being made
    std::map<int64_t, int> promised_;  // per room, those promised and not yet taken
};

}  // namespace plumaris::server
