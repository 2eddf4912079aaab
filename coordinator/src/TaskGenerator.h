// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Task.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oskel::coordinator {

/// Makes tasks of both kinds without end, from one seed. Each kind has a pool of examples split once
/// into a training part and a held-out part: tasks train only on the first and are checked only on the
/// second, so the held-out part measures what the collection learned on examples no worker saw.
/// The same seed gives the same pool and the same tasks, on any machine.
class TaskGenerator {
public:
    explicit TaskGenerator(std::uint64_t seed);

    /// The teams every generated routing task answers with.
    static const std::vector<std::string>& routingTeams();

    /// The task at `index`; kinds alternate, contact cleanup first.
    learning::Task task(std::uint64_t index) const;
    /// The id of that task, without making it.
    static std::string taskId(std::uint64_t index);
    /// The kind of that task, without making it.
    static learning::TaskKind kindAt(std::uint64_t index);
    /// The index of a generated task's id; -1 for any other id.
    static std::int64_t indexOf(const std::string& id);

    /// The held-out part of a kind's pool.
    const std::vector<learning::Example>& heldOut(learning::TaskKind kind) const;

    /// One example with the shape it was drawn in, so a task can check the shapes it trains on.
    struct Drawn {
        learning::Example example;
        int shape = 0;
    };

private:
    std::uint64_t seed_;
    /// People of the training part: given names, then the family name with its particle; lower case.
    std::vector<std::pair<std::vector<std::string>, std::string>> contactTrainPeople_;
    std::vector<Drawn> contactHeldOut_;
    std::vector<Drawn> routingTrain_;
    std::vector<Drawn> routingHeldOut_;
    std::vector<learning::Example> contactHeldOutExamples_;
    std::vector<learning::Example> routingHeldOutExamples_;
};

} // namespace oskel::coordinator
