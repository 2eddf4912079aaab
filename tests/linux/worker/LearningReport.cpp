// SPDX-License-Identifier: MIT
// Prints the held-out accuracy of the worker's learners on task sets, per task and per kind:
//   oskel-learning-report [TASK-SET.json ...]   (default: the shipped sets)

#include "learning/Learner.h"
#include "protocol/coordinator/TaskMessage.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

// Trains a fresh learner on each task of the given sets and scores its solution on the examples
// kept out of training. Each task prints its own line as soon as it is learned, while its figures
// are added to the tally of its kind. The kinds are printed last, once all files are read.
int main(int argc, char** argv) {
    using namespace oskel::learning;
    using namespace oskel::protocol::coordinator;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        files.emplace_back(argv[i]);
    if (files.empty())
        files = {std::string(OSKEL_SHIPPED_TASKS) + "/contact-cleanup.json",
                 std::string(OSKEL_SHIPPED_TASKS) + "/request-routing.json"};
    struct Tally {
        std::size_t right = 0, total = 0, tasks = 0, passed = 0;
    };
    std::map<std::string, Tally> kinds;
    for (const auto& file : files) {
        std::ifstream in(file);
        for (const auto& task : parseTaskSet(nlohmann::json::parse(in))) {
            auto learner = makeLearner(task);
            while (!learner->finished())
                learner->advance(4096);
            const auto solution = learner->solution();
            const double accuracy = solution.accuracy(task.check);
            auto& tally = kinds[kindName(task.kind)];
            // The accuracy is a fraction, so the count is recovered by multiplying. Adding 0.5
            // rounds to the nearest whole number: 29 right of 30 may come back as 28.999, which
            // the cast alone would cut to 28.
            tally.right += static_cast<std::size_t>(accuracy * static_cast<double>(task.check.size()) + 0.5);
            tally.total += task.check.size();
            tally.tasks += 1;
            tally.passed += accuracy >= task.passThreshold ? 1 : 0;
            std::printf("%-32s train %5.1f%%  held-out %5.1f%% (%zu examples)\n", task.id.c_str(),
                        100.0 * solution.accuracy(task.train), 100.0 * accuracy, task.check.size());
        }
    }
    // Kinds are weighted by examples, not by tasks: 18 of 20 and 5 of 10 give 23 of 30, or 76.7%,
    // not the 70% that averaging the two tasks would give.
    for (const auto& [kind, tally] : kinds)
        std::printf("%-16s held-out %5.1f%%  (%zu/%zu examples; %zu/%zu tasks pass)\n", kind.c_str(),
                    100.0 * static_cast<double>(tally.right) / static_cast<double>(tally.total), tally.right,
                    tally.total, tally.passed, tally.tasks);
}
