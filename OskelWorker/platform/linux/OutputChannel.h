// SPDX-License-Identifier: MIT
#pragma once

#include "records/ResultObject.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace oskel {

/// One program's standard output on its way from the thread that reads the pipe to the thread that parses
/// it. Holds at most `capacity` bytes, plus what the pipe still held when the program ended: once full, the
/// reader leaves the pipe alone (the program then waits on it) until the parser has taken some.
class OutputChannel final : public ByteSource {
public:
    static constexpr std::size_t capacity = std::size_t{1} << 20;
    /// The parser is woken for this much, or for the end, so a short output costs it one wake-up.
    static constexpr std::size_t batch = 64 * 1024;

    /// `onRoom` runs on the parser's thread once a full channel takes bytes again.
    explicit OutputChannel(std::function<void()> onRoom);

    /// Reader. Keeps the bytes, or drops them once the parser needs no more; false when now full.
    bool push(const char* data, std::size_t size);
    /// Reader. Whether `push` may be called again after it returned false.
    bool hasRoom();
    /// Reader, once: no more bytes come, and the program ended with `exitStatus`, or was abandoned (none)
    /// because the launch failed after all.
    void close(std::optional<int> exitStatus);

    /// Parser. Blocks for a batch or the end.
    std::size_t read(char* buffer, std::size_t size) override;
    /// Parser. Drops what is held and what still comes.
    void stopReading();
    /// Parser. Blocks until `close` and gives what it was told.
    std::optional<int> exitStatus();

private:
    bool full() const { return held_ >= capacity; }
    // Half empty, so that a full channel is not woken for every read.
    bool roomAgain() const { return held_ <= capacity / 2; }

    std::function<void()> onRoom_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> chunks_;
    std::vector<std::vector<char>> spare_;
    std::size_t offset_ = 0; // into the first chunk
    std::size_t held_ = 0;
    bool stopped_ = false;
    bool closed_ = false;
    bool waitingForRoom_ = false;
    std::optional<int> exitStatus_;
};

} // namespace oskel
