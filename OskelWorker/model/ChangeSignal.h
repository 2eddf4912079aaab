// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace oskel {

/// A payload-free signal. Main thread only; observers run synchronously, in connection order.
class ChangeSignal {
public:
    using Connection = std::uint64_t;

    Connection connect(std::function<void()> observer) {
        observers_.emplace_back(++lastConnection_, std::move(observer));
        return lastConnection_;
    }

    void disconnect(Connection connection) {
        std::erase_if(observers_, [connection](const auto& entry) { return entry.first == connection; });
    }

    void notify() const {
        // A copy, so an observer may disconnect itself while the signal runs.
        const auto observers = observers_;
        for (const auto& [connection, observer] : observers)
            observer();
    }

private:
    std::vector<std::pair<Connection, std::function<void()>>> observers_;
    Connection lastConnection_ = 0;
};

} // namespace oskel
