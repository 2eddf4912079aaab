// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Solution.h"
#include "learning/Task.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace oskel::learning {

/// A resumable search for a task's rules. Work is done in small steps, and the whole search state can be
/// written out between any two steps and read back by a later run.
class Learner {
public:
    virtual ~Learner() = default;

    /// Does about `effort` units of search (candidates tried, rules added); cheap enough to stay well
    /// under a tenth of a second for effort 4096.
    virtual void advance(std::size_t effort) = 0;
    virtual bool finished() const = 0;
    /// The search state, for `makeLearner` to resume from.
    virtual nlohmann::json progress() const = 0;
    /// The best solution found so far.
    virtual Solution solution() const = 0;
};

/// A fresh learner for `task`, or one resumed from `progress` when that is a valid state for this task.
/// With `start` (the collection's checkpoint, of the task's kind) a contact-cleanup search goes on from
/// that program, and its solution is never worse than it on the training examples; a routing learner
/// builds its rules from the checkpoint's counts and its own.
std::unique_ptr<Learner> makeLearner(const Task& task, const nlohmann::json& progress = nullptr,
                                     const Solution* start = nullptr);

} // namespace oskel::learning
