// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>

namespace oskel::coordinator {

/// A token bucket per source address for new accounts: `burst` at once, then `perMinute` a minute.
/// Not thread-safe: the server calls it with the store locked.
class RegistrationLimit {
public:
    using Clock = std::chrono::steady_clock;

    /// `perMinute` 0 sets no limit.
    RegistrationLimit(unsigned burst, unsigned perMinute)
        : burst_(burst)
        , perSecond_(perMinute / 60.0) {}

    /// 0 when `source` may register one more account now, which takes a token; otherwise the whole
    /// seconds until it may.
    long take(const std::string& source, Clock::time_point now) {
        if (perSecond_ <= 0)
            return 0;
        // Full buckets hold nothing worth keeping, so many addresses cost no lasting memory.
        if (buckets_.size() >= maxTracked)
            for (auto it = buckets_.begin(); it != buckets_.end();)
                it = tokens(it->second, now) >= burst_ ? buckets_.erase(it) : std::next(it);
        auto [it, added] = buckets_.try_emplace(source, Bucket{static_cast<double>(burst_), now});
        Bucket& bucket = it->second;
        bucket.tokens = tokens(bucket, now);
        bucket.since = now;
        if (bucket.tokens >= 1) {
            bucket.tokens -= 1;
            return 0;
        }
        return static_cast<long>(std::ceil((1 - bucket.tokens) / perSecond_));
    }

private:
    struct Bucket {
        double tokens;
        Clock::time_point since;
    };
    static constexpr std::size_t maxTracked = 4096;

    double tokens(const Bucket& bucket, Clock::time_point now) const {
        const double elapsed = std::chrono::duration<double>(now - bucket.since).count();
        return std::min<double>(burst_, bucket.tokens + elapsed * perSecond_);
    }

    unsigned burst_;
    double perSecond_;
    std::map<std::string, Bucket> buckets_;
};

} // namespace oskel::coordinator
