// SPDX-License-Identifier: MIT
#include "platform/linux/OutputChannel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace oskel {
namespace {

// As many as a full channel holds of the launcher's reads, which take a batch at most, so that refilling it
// allocates nothing.
constexpr std::size_t spareChunks = OutputChannel::capacity / OutputChannel::batch;

} // namespace

OutputChannel::OutputChannel(std::function<void()> onRoom)
    : onRoom_(std::move(onRoom)) {}

bool OutputChannel::push(const char* data, std::size_t size) {
    bool wake = false;
    bool room = true;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_)
            return true;
        const bool hadBatch = held_ >= batch;
        // A spent chunk is filled again, so a long output costs no allocation per read.
        if (spare_.empty()) {
            chunks_.emplace_back(data, data + size);
        } else {
            chunks_.push_back(std::move(spare_.back()));
            spare_.pop_back();
            chunks_.back().assign(data, data + size);
        }
        held_ += size;
        // Only the push that crosses the threshold wakes the parser: going from 60 KiB to 70 KiB
        // notifies, from 70 to 80 does not, since its wait condition already holds.
        wake = !hadBatch && held_ >= batch;
        // False does not mean refused: these bytes are already queued, so the last push may carry
        // `held_` past `capacity`.
        room = !full();
        if (!room)
            waitingForRoom_ = true;
    }
    if (wake)
        changed_.notify_one();
    return room;
}

bool OutputChannel::hasRoom() {
    const std::lock_guard lock(mutex_);
    return stopped_ || roomAgain();
}

void OutputChannel::close(std::optional<int> exitStatus) {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        exitStatus_ = exitStatus;
    }
    changed_.notify_one();
}

std::size_t OutputChannel::read(char* buffer, std::size_t size) {
    std::size_t copied = 0;
    bool room = false;
    {
        std::unique_lock lock(mutex_);
        // After `close` the wait no longer blocks, so a remainder smaller than a batch is handed
        // out, and then 0 marks the end.
        changed_.wait(lock, [&] { return held_ >= batch || closed_; });
        while (copied < size && !chunks_.empty()) {
            const std::vector<char>& chunk = chunks_.front();
            const std::size_t count = std::min(size - copied, chunk.size() - offset_);
            std::memcpy(buffer + copied, chunk.data() + offset_, count);
            copied += count;
            offset_ += count;
            held_ -= count;
            // A chunk larger than the buffer stays at the front: 64 KiB read through a 40 KiB
            // buffer leaves `offset_` at 40 KiB for the next call.
            if (offset_ == chunk.size()) {
                if (spare_.size() < spareChunks)
                    spare_.push_back(std::move(chunks_.front()));
                chunks_.pop_front();
                offset_ = 0;
            }
        }
        // Clearing the flag gives one call per filling: full at 1 MiB, the channel reports room
        // once it is down to 512 KiB.
        room = waitingForRoom_ && roomAgain();
        if (room)
            waitingForRoom_ = false;
    }
    // Called without the lock, so the callback may use `hasRoom`, which takes the same mutex.
    if (room)
        onRoom_();
    return copied;
}

void OutputChannel::stopReading() {
    bool room = false;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        chunks_.clear();
        spare_.clear();
        held_ = 0;
        room = waitingForRoom_;
        waitingForRoom_ = false;
    }
    if (room)
        onRoom_();
}

std::optional<int> OutputChannel::exitStatus() {
    std::unique_lock lock(mutex_);
    // Waits on `closed_`, as an empty status is a valid answer.
    changed_.wait(lock, [&] { return closed_; });
    return exitStatus_;
}

} // namespace oskel
