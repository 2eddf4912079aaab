// SPDX-License-Identifier: MIT
// What the shared collection learns: N workers against one local coordinator for a number of tasks.
// Prints the collection's held-out accuracy per kind against its revision, the share of each outcome,
// the accuracy after 50 and 200 accepted tasks and after 50 and 200 handled ones, and, as the bare
// baseline, the held-out accuracy of the same kind of task learned from nothing.
//
//   learning-curve-bench [--workers N] [--tasks T] [--seed S] [--out FILE]
//
// FILE gets one line per revision (revision, accepted tasks, contact cleanup, request routing) for
// scripts/plot-learning-curve.sh.

#include "TaskCatalog.h"
#include "WorkerHarness.h"
#include "learning/Learner.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <map>
#include <mutex>

namespace {

using namespace oskel;
namespace work = oskel::learning;
using testing::fs::path;

struct Options {
    int workers = 1;
    long tasks = 200;
    std::uint64_t seed = 1;
    std::string out;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--workers")
            options.workers = std::max(1, std::stoi(value));
        else if (option == "--tasks")
            options.tasks = std::max(1L, std::stol(value));
        else if (option == "--seed")
            options.seed = std::stoull(value);
        else if (option == "--out")
            options.out = value;
        else
            throw std::runtime_error("unknown option " + option);
    }
    return options;
}

const work::TaskKind kinds[] = {work::TaskKind::contactCleanup, work::TaskKind::requestRouting};

/// The held-out accuracy of solutions learned from nothing, over the first `count` generated tasks.
double fromScratch(const coordinator::TaskCatalog& catalog, work::TaskKind kind, int count) {
    double sum = 0.0;
    int done = 0;
    for (std::uint64_t i = 0; done < count; ++i) {
        const auto task = catalog.find(coordinator::TaskGenerator::taskId(i));
        if (task->kind != kind)
            continue;
        auto learner = learning::makeLearner(*task);
        while (!learner->finished())
            learner->advance(4096);
        sum += catalog.heldOutAccuracy(kind, learner->solution());
        ++done;
    }
    return sum / count;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    testing::TemporaryTree scratch;
    testing::Coordinator coordinator(scratch.root() / "coordinator", OSKEL_SHIPPED_TASKS,
                                     {"--seed", std::to_string(options.seed)});
    const auto catalog = coordinator::TaskCatalog::load(OSKEL_SHIPPED_TASKS, options.seed);

    std::atomic<long> handed{0};
    std::mutex lock;
    std::map<std::string, long> outcomes;
    std::vector<long> revisionAfter; ///< The shared revision each run ended with, in the order they ended.
    std::vector<std::thread> workers;
    for (int w = 0; w < options.workers; ++w) {
        workers.emplace_back([&, w] {
            const path folder = scratch.root() / "workers" / std::to_string(w);
            while (handed++ < options.tasks) {
                const auto result = testing::runWorker(folder, coordinator.url());
                const auto json = result.json();
                std::string outcome = "exit " + std::to_string(result.status);
                if (result.status == 0 && json.is_object() && json["status"].is_string())
                    outcome = json["status"];
                std::lock_guard guard(lock);
                ++outcomes[outcome];
                const long last = revisionAfter.empty() ? 0 : revisionAfter.back();
                revisionAfter.push_back(json.is_object() && json["sharedRevision"].is_number_integer()
                                            ? std::max(last, json["sharedRevision"].get<long>())
                                            : last);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();

    httplib::Client client("127.0.0.1", coordinator.port());
    const auto reply = client.Get("/v1/collection");
    if (!reply)
        throw std::runtime_error("the coordinator did not answer");
    const auto collection = nlohmann::json::parse(reply->body);

    // Before the first acceptance the collection holds no rules: names stay as typed, and every
    // request goes to the first team.
    std::map<work::TaskKind, double> accuracy;
    accuracy[work::TaskKind::contactCleanup] =
        catalog.heldOutAccuracy(work::TaskKind::contactCleanup, work::Solution(work::ContactProgram()));
    work::DecisionList none;
    none.defaultTeam = coordinator::TaskGenerator::routingTeams().front();
    accuracy[work::TaskKind::requestRouting] =
        catalog.heldOutAccuracy(work::TaskKind::requestRouting, work::Solution(none));
    const auto start = accuracy;
    std::map<long, std::map<work::TaskKind, double>> atRevision = {{0, accuracy}};

    std::FILE* out = options.out.empty() ? nullptr : std::fopen(options.out.c_str(), "w");
    if (out)
        std::fprintf(out, "# revision accepted contact-cleanup request-routing\n0 0 %.4f %.4f\n",
                     accuracy[kinds[0]], accuracy[kinds[1]]);
    std::printf("%-9s %-16s %9s %9s\n", "revision", "kind", "contact", "routing");
    std::printf("%-9d %-16s %8.1f%% %8.1f%%\n", 0, "(start)", 100 * accuracy[kinds[0]],
                100 * accuracy[kinds[1]]);
    std::map<long, std::map<work::TaskKind, double>> milestones;
    long accepted = 0;
    for (const auto& checkpoint : collection["checkpoints"]) {
        const auto kind = work::parseTaskKind(checkpoint["kind"].get<std::string>()).value();
        const auto solution = catalog.readSolution(kind, checkpoint["solution"]);
        if (!solution)
            throw std::runtime_error("the collection holds a malformed solution");
        accuracy[kind] = catalog.heldOutAccuracy(kind, *solution);
        ++accepted;
        const long revision = checkpoint["revision"];
        atRevision[revision] = accuracy;
        std::printf("%-9ld %-16s %8.1f%% %8.1f%%\n", revision, checkpoint["kind"].get<std::string>().c_str(),
                    100 * accuracy[kinds[0]], 100 * accuracy[kinds[1]]);
        if (out)
            std::fprintf(out, "%ld %ld %.4f %.4f\n", revision, accepted, accuracy[kinds[0]],
                         accuracy[kinds[1]]);
        if (accepted == 50 || accepted == 200)
            milestones[accepted] = accuracy;
    }
    if (out)
        std::fclose(out);

    std::printf("\n%d worker(s), %ld tasks, seed %llu: %ld accepted\n", options.workers, options.tasks,
                static_cast<unsigned long long>(options.seed), accepted);
    for (const auto& [outcome, count] : outcomes)
        std::printf("  %-10s %5ld  %5.1f%%\n", outcome.c_str(), count,
                    100.0 * static_cast<double>(count) / static_cast<double>(options.tasks));
    auto row = [](const char* label, std::map<work::TaskKind, double>& at) {
        std::printf("%-26s contact %5.1f%%  routing %5.1f%%\n", label, 100 * at[kinds[0]],
                    100 * at[kinds[1]]);
    };
    auto startRow = start;
    row("held-out at the start", startRow);
    for (const long mark : {50L, 200L}) {
        const std::string label = "after " + std::to_string(mark) + " accepted";
        if (milestones.count(mark))
            row(label.c_str(), milestones[mark]);
        else
            std::printf("%-26s not reached\n", label.c_str());
    }
    for (const std::size_t mark : {std::size_t{50}, std::size_t{200}}) {
        const std::string label = "after " + std::to_string(mark) + " tasks";
        const auto at =
            mark <= revisionAfter.size() ? atRevision.find(revisionAfter[mark - 1]) : atRevision.end();
        if (at != atRevision.end())
            row((label + " (rev " + std::to_string(at->first) + ")").c_str(), at->second);
        else
            std::printf("%-26s not reached\n", label.c_str());
    }
    row("at the end", accuracy);
    for (const auto kind : kinds) {
        const double scratchAccuracy = fromScratch(catalog, kind, 10);
        std::printf("%-16s collection %5.1f%%  one task from nothing %5.1f%%  ratio %.2f\n",
                    work::kindName(kind), 100 * accuracy[kind], 100 * scratchAccuracy,
                    accuracy[kind] / scratchAccuracy);
    }
}
