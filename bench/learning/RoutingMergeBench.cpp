// SPDX-License-Identifier: MIT
// What merging one routing result costs the coordinator, which does it under the kind's lock so that each
// merge builds on the last: results of consecutive generated tasks, each learned from the checkpoint the
// merges so far made, merged in turn. It prints the mean wall time of a merge per block of merges, and of
// its parts on the collection as it stands at the end, against reading the kind's state from its text.
//
//   routing-merge-bench [--merges N] [--seed S]

#include "Rulebook.h"
#include "TaskCatalog.h"
#include "TaskGenerator.h"
#include "learning/RoutingLearner.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace oskel;
using Clock = std::chrono::steady_clock;

// The bench grows one collection by repeated merges, then takes a merge apart at the size the
// collection has reached. In the first phase a learner trains on a task from the current
// checkpoint, its solution goes through the rulebook, and the state that comes back feeds the next
// round; just the merge call is on the clock. The second phase reads the final state's texts back
// into counts and a solution and times single operations on them. This helper serves that second
// phase with the mean of repeated runs: 20 runs taking 50 ms together give 2.5 ms.
template <typename Work> double millis(int repeats, Work work) {
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i)
        work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / repeats;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    int merges = 800;
    // Options come in pairs of name and value. An unknown name is skipped along with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seed")
            seed = std::stoull(argv[i + 1]);
        else if (option == "--merges")
            merges = std::stoi(argv[i + 1]);
    }
    const auto catalog = coordinator::TaskCatalog::load(OSKEL_SHIPPED_TASKS, seed);
    const coordinator::Rulebook rulebook(catalog, {});
    const std::string kind = "request-routing";
    coordinator::CoordinatorStore::KindState state;
    state.kind = kind;
    std::optional<learning::Solution> checkpoint;
    // With 800 merges this gives eight rows of 100. Below 8 merges the division yields 0, which
    // the remainder test in the loop could not divide by, so a block is at least 1. With 803
    // merges the last three appear in no row.
    const int block = std::max(1, merges / 8);
    double blockMillis = 0;
    std::printf("%8s %12s %10s %10s\n", "merges", "ms/merge", "validation", "state KB");
    for (int i = 0; i < merges; ++i) {
        const auto task =
            catalog.find(coordinator::TaskGenerator::taskId(kind, static_cast<std::uint64_t>(i)));
        if (!task)
            break;
        // Training runs to its end before the clock starts, so its cost stays out of the merge's
        // time.
        learning::RoutingLearner learner(*task, nullptr, checkpoint ? &*checkpoint : nullptr);
        while (!learner.finished())
            learner.advance(1 << 20);
        const auto solution = learner.solution();
        const auto start = Clock::now();
        auto merged = rulebook.merge(state, {{*task, solution}}, 12);
        blockMillis += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The next merge builds on this state, and it is replaced outside the timed span. A merge
        // that yields no checkpoint leaves the previous one in place for the next learner.
        state = std::move(merged.next);
        if (merged.checkpoint)
            checkpoint = catalog.readSolution(learning::TaskKind::requestRouting,
                                              nlohmann::json::parse(*merged.checkpoint));
        if ((i + 1) % block == 0) {
            std::printf("%8d %12.2f %9.2f%% %10.1f\n", i + 1, blockMillis / block, 100 * state.validation,
                        static_cast<double>(state.state.size()) / 1024);
            blockMillis = 0;
        }
    }

    // The parts, on the collection as it ends.
    const auto counts = learning::RoutingCounts::fromJson(nlohmann::json::parse(state.state),
                                                          catalog.generator().routingTeams());
    const auto list =
        catalog.readSolution(learning::TaskKind::requestRouting, nlohmann::json::parse(state.solution));
    const auto& index = *catalog.stemmed(kind, coordinator::TaskCatalog::Pool::validation);
    std::printf(
        "\nparts of a merge at the end (%zu rules, %zu pair rules, state %.1f KB, solution %.1f KB):\n",
        list->decisionList()->rules.size(), list->decisionList()->pairs.size(),
        static_cast<double>(state.state.size()) / 1024, static_cast<double>(state.solution.size()) / 1024);
    const auto row = [](const char* what, double ms) { std::printf("  %-40s %8.3f ms\n", what, ms); };
    row("read the counts from their text", millis(20, [&] {
            learning::RoutingCounts::fromJson(nlohmann::json::parse(state.state),
                                              catalog.generator().routingTeams());
        }));
    // Same text and teams as the row above, but with no JSON document parsed here first, so the
    // two rows compare the ways of reading.
    row("read the counts straight from their text", millis(20, [&] {
            learning::RoutingCounts::fromText(state.state, catalog.generator().routingTeams());
        }));
    row("read the solution from its text", millis(20, [&] {
            catalog.readSolution(learning::TaskKind::requestRouting, nlohmann::json::parse(state.solution));
        }));
    row("read its pair rules straight from the text", millis(20, [&] {
            learning::Solution::pairsFromText(state.solution, catalog.generator().routingTeams());
        }));
    row("rules from the counts", millis(20, [&] { counts->decisionList(catalog.fallbackTeam()); }));
    // The hits run parallel to the pairs: entry i holds what the index found for pair i. Looking
    // them up here, off the clock, lets the two raising rows below differ by the cost of that
    // search.
    const auto& pairs = list->decisionList()->pairs;
    std::vector<std::vector<std::uint32_t>> hits;
    for (const auto& pair : pairs)
        hits.push_back(index.holdingBoth(pair));
    row("pair rules kept, their requests found", millis(20, [&] {
            std::size_t right = 0;
            index.raising(*list->decisionList(), pairs, learning::DecisionList::maxPairs, &right);
        }));
    row("pair rules kept, their requests known", millis(20, [&] {
            std::size_t right = 0;
            index.raising(*list->decisionList(), pairs, hits, learning::DecisionList::maxPairs, &right);
        }));
    row("write the counts", millis(20, [&] { counts->toText(); }));
    row("write the solution", millis(20, [&] { list->toText(); }));
    return 0;
}
