// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace oskel::learning {

/// SplitMix64: small, fast and the same everywhere, unlike the standard distributions.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed)
        : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <typename List> const auto& pick(const List& list) { return list[below(std::size(list))]; }
    template <typename List> void shuffle(List& list) {
        for (std::size_t i = list.size(); i > 1; --i)
            std::swap(list[i - 1], list[below(i)]);
    }

    /// A seed of its own for each salt, so that streams drawn from one seed do not overlap.
    static std::uint64_t mix(std::uint64_t seed, std::uint64_t salt) {
        return SeededRandom(seed ^ (salt * 0xd1342543de82ef95ULL)).next();
    }

    /// FNV-1a of `text`: fixed, so that what is decided by it comes out alike on every machine.
    static std::uint64_t hash(std::string_view text) {
        std::uint64_t out = 0xcbf29ce484222325ULL;
        for (const unsigned char c : text) {
            out ^= c;
            out *= 0x100000001b3ULL;
        }
        return out;
    }

private:
    std::uint64_t state_;
};

} // namespace oskel::learning
