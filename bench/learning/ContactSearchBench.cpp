// SPDX-License-Identifier: MIT
// What one contact-cleanup task costs the worker's learner, against plain enumeration of the same
// pipelines: for the first task of every shape of every generated contact kind, the CPU time of the
// search from no checkpoint and the length of the pipeline it found; then how long plain enumeration
// (every pipeline of that length in turn, each dropped at its first miss) would take, measured by running
// it for as long as the search took and scaling what it covered up to the whole space.
//
//   contact-search-bench [--seed S]

#include "TaskGenerator.h"
#include "learning/Learner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

using namespace oskel;

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Candidates of `length` steps that plain enumeration tries in `seconds` of CPU.
double enumerated(const learning::Task& task, std::size_t length, double seconds) {
    const std::size_t base = learning::ContactProgram::primitiveCount();
    std::vector<std::size_t> digits(length, 0);
    const double start = cpuSeconds();
    double tried = 0;
    while (cpuSeconds() - start < seconds) {
        for (int batch = 0; batch < 256; ++batch) {
            for (const auto& example : task.train) {
                std::string value = example.input;
                for (const auto step : digits)
                    value = learning::ContactProgram::applyStep(
                        static_cast<learning::ContactProgram::Step>(step), value);
                if (value != example.output)
                    break;
            }
            ++tried;
            for (std::size_t i = 0; i < length && ++digits[i] == base; ++i)
                digits[i] = 0;
        }
    }
    return tried;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seed")
            seed = std::stoull(argv[i + 1]);
    }
    const coordinator::TaskGenerator generator(seed);
    const double space = static_cast<double>(learning::ContactProgram::primitiveCount());
    std::printf("%-30s %5s %6s %10s %8s %14s %10s\n", "kind", "task", "steps", "search", "checks",
                "enumeration", "ratio");
    double total = 0;
    int tasks = 0;
    for (const auto& kind : coordinator::TaskGenerator::kinds()) {
        if (coordinator::TaskGenerator::familyOf(kind) != learning::TaskKind::contactCleanup)
            continue;
        // Consecutive tasks take the kind's shapes in turn; a shape's first task stands for it.
        const auto shapes = static_cast<std::uint64_t>(generator.shapeCount(kind));
        for (std::uint64_t index = 0; index < shapes; ++index) {
            const auto task = generator.task(kind, index);
            const double start = cpuSeconds();
            auto learner = learning::makeLearner(*task);
            while (!learner->finished())
                learner->advance(4096);
            const double seconds = cpuSeconds() - start;
            const auto solution = learner->solution();
            const auto& rules = solution.contactRules()->rules();
            const std::size_t length = rules.empty() ? 0 : rules.front().program.steps().size();
            // Plain enumeration of every pipeline up to that length, the shorter ones first.
            double candidates = 0;
            for (std::size_t d = 1; d <= length; ++d)
                candidates += std::pow(space, static_cast<double>(d));
            const double rate =
                length ? enumerated(*task, length, std::max(seconds, 0.05)) / std::max(seconds, 0.05) : 1;
            const double plain = candidates / rate;
            std::printf("%-30s %5llu %6zu %9.3fs %7.0f%% %13.1fs %9.0fx\n", kind.c_str(),
                        static_cast<unsigned long long>(index), length, seconds,
                        100 * solution.accuracy(task->check), plain, plain / std::max(seconds, 1e-6));
            total += seconds;
            ++tasks;
        }
    }
    std::printf("mean search CPU per task: %.3f s over %d tasks\n", total / tasks, tasks);
    return 0;
}
