// SPDX-License-Identifier: MIT
// What the shared collection learns, and what the workers' power buys: for each number of workers, that
// many worker loops against one fresh local coordinator until every kind is done or a time limit. It
// prints the share of rejected results that failed their checks, the share of handed-out tasks whose
// result joined the collection, the tasks handed out after every kind was done, each kind's sealed-test
// accuracy (with its validation figure) against one learner on the pooled training examples of the same
// tasks, and the wall time to 95 % of the final sealed accuracy, as a ratio to the first worker count.
//
//   learning-curve-bench [--workers 1,4,12] [--seconds S] [--seed S] [--repeats R] [--out PREFIX]
//                        [-- COORDINATOR-OPTION…]
//
// With --repeats, each number of workers runs R times and the ratios are of the median times: when a kind
// reaches 95 % of its end turns on a few merges, and one run's figure varies by a second or more.
//
// PREFIX.N.dat gets one line a second for N workers (seconds, mean sealed accuracy, then each kind's) for
// scripts/plot-learning-curve.sh.

#include "TaskCatalog.h"
#include "WorkerHarness.h"
#include "learning/Learner.h"
#include "learning/RoutingLearner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <time.h>

namespace {

using namespace oskel;
using testing::fs::path;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<int> workers = {1, 4, 12};
    double seconds = 180;
    std::uint64_t seed = 1;
    int repeats = 1;
    std::string out;
    std::vector<std::string> coordinatorOptions;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            options.coordinatorOptions.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc)
            throw std::runtime_error("no value for " + option);
        const std::string value = argv[++i];
        if (option == "--workers") {
            options.workers.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.workers.push_back(std::max(1, std::stoi(item)));
        } else if (option == "--seconds") {
            options.seconds = std::stod(value);
        } else if (option == "--seed") {
            options.seed = std::stoull(value);
        } else if (option == "--repeats") {
            options.repeats = std::max(1, std::stoi(value));
        } else if (option == "--out") {
            options.out = value;
        } else {
            throw std::runtime_error("unknown option " + option);
        }
    }
    return options;
}

/// Each generated kind's sealed accuracy and validation accuracy, read from the collection.
struct Sample {
    double seconds = 0;
    std::map<std::string, double> sealed;
    std::map<std::string, double> validation;
    bool allDone = false;
    double mean() const {
        double sum = 0;
        for (const auto& [kind, accuracy] : sealed)
            sum += accuracy;
        return sealed.empty() ? 0 : sum / static_cast<double>(sealed.size());
    }
    /// The mean over `kinds` alone.
    double mean(const std::vector<std::string>& kinds) const {
        double sum = 0;
        for (const auto& kind : kinds)
            sum += sealed.count(kind) ? sealed.at(kind) : 0.0;
        return kinds.empty() ? 0 : sum / static_cast<double>(kinds.size());
    }
};

Sample sample(httplib::Client& client, const coordinator::TaskCatalog& catalog, double seconds,
              nlohmann::json* whole = nullptr) {
    Sample out;
    out.seconds = seconds;
    // Only the kinds while sampling: the whole collection, every result's solution in it, is read once.
    // Asked again while the coordinator is busy: with many workers it often is.
    auto reply = client.Get(whole ? "/v1/collection" : "/v1/collection/kinds");
    for (int tries = 0; reply && reply->status == 503 && tries < 600; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = client.Get(whole ? "/v1/collection" : "/v1/collection/kinds");
    }
    if (!reply || reply->status != 200)
        throw std::runtime_error("the coordinator did not answer");
    auto collection = nlohmann::json::parse(reply->body);
    out.allDone = true;
    for (const auto& kind : collection["kinds"]) {
        const std::string name = kind["kind"];
        out.allDone = out.allDone && kind["done"].get<bool>();
        if (!coordinator::TaskGenerator::familyOf(name))
            continue;
        const auto family = catalog.familyOf(name);
        const auto solution =
            kind["solution"].is_null() ? std::nullopt : catalog.readSolution(family, kind["solution"]);
        learning::DecisionList none;
        none.defaultTeam = catalog.fallbackTeam();
        const learning::Solution nothing = family == learning::TaskKind::requestRouting
                                               ? learning::Solution(none)
                                               : learning::Solution(learning::ContactProgram());
        const auto& used = solution ? *solution : nothing;
        out.sealed[name] = catalog.accuracy(name, used, coordinator::TaskCatalog::Pool::sealedTest);
        out.validation[name] = catalog.accuracy(name, used, coordinator::TaskCatalog::Pool::validation);
    }
    if (whole)
        *whole = std::move(collection);
    return out;
}

/// One learner on the pooled training examples of the tasks whose results joined the collection.
std::map<std::string, double> pooledBaseline(const coordinator::TaskCatalog& catalog,
                                             const nlohmann::json& collection) {
    std::map<std::string, learning::Task> pooled;
    for (const auto& entry : collection["entries"]) {
        const auto task = catalog.find(entry["taskId"]);
        if (!task || !coordinator::TaskGenerator::familyOf(task->collection()))
            continue;
        auto& into = pooled[task->collection()];
        if (into.train.empty()) {
            into = *task;
            into.train.clear();
            // The requests each worker draws itself to search on are left out: they are hundreds of
            // millions, where the pooled training requests are the ones the collection's counts hold.
            into.searchRequests = 0;
        }
        into.train.insert(into.train.end(), task->train.begin(), task->train.end());
    }
    std::map<std::string, double> out;
    for (const auto& [kind, task] : pooled) {
        auto learner = learning::makeLearner(task);
        while (!learner->finished())
            learner->advance(4096);
        out[kind] = catalog.accuracy(kind, learner->solution(), coordinator::TaskCatalog::Pool::sealedTest);
    }
    return out;
}

struct Run {
    int workers = 0;
    std::vector<Sample> curve;
    std::map<std::string, long> outcomes;
    std::map<std::string, long> rejections; ///< By the coordinator's reason.
    long failedChecks = 0;
    long afterDone = 0;
    double seconds = 0;
    Sample last;
    std::map<std::string, double> baseline;
    std::map<std::string, long> mergesByKind;
    double workerCpuSeconds = 0; ///< Of every worker run, start-up included.
    long workerRuns = 0;
    nlohmann::json kinds; ///< The collection's kinds at the end, their solutions in them.
};

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Run runWith(const Options& options, int workerCount, const coordinator::TaskCatalog& catalog) {
    testing::TemporaryTree scratch;
    std::vector<std::string> extra = {"--seed", std::to_string(options.seed)};
    extra.insert(extra.end(), options.coordinatorOptions.begin(), options.coordinatorOptions.end());
    testing::Coordinator coordinator(scratch.root() / "coordinator", OSKEL_SHIPPED_TASKS, extra);
    httplib::Client client("127.0.0.1", coordinator.port());
    // The collection's answer grows with its merges, and a busy coordinator sends it slowly.
    client.set_read_timeout(120);

    Run run;
    run.workers = workerCount;
    const double cpuBefore = childCpuSeconds();
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::atomic<bool> stop{false};
    std::atomic<bool> allDone{false};
    std::mutex lock;
    std::vector<std::thread> workers;
    for (int w = 0; w < workerCount; ++w) {
        workers.emplace_back([&, w] {
            const path folder = scratch.root() / "workers" / std::to_string(w);
            while (!stop && elapsed() < options.seconds) {
                const bool doneBefore = allDone;
                const auto result = testing::runWorker(folder, coordinator.url());
                const auto json = result.json();
                std::string outcome = "exit " + std::to_string(result.status);
                if (result.status == 0 && json.is_object() && json["status"].is_string())
                    outcome = json["status"];
                const auto verdict = testing::readJson(folder / "workflow-state.json")["lastVerdict"];
                std::lock_guard guard(lock);
                ++run.outcomes[outcome];
                ++run.workerRuns;
                if (outcome == "rejected" && verdict.is_object()) {
                    ++run.rejections[verdict.value("reason", "")];
                    // A checkpoint sent back unchanged did no work, and counts as failing its checks.
                    run.failedChecks +=
                        verdict["reason"] == "the solution fails the checks" ||
                                verdict["reason"] == "the solution is its checkpoint unchanged"
                            ? 1
                            : 0;
                }
                if (doneBefore && outcome != "waiting")
                    ++run.afterDone;
                if (outcome == "waiting") {
                    // Every kind is done: nothing is left to hand out.
                    stop = true;
                }
            }
        });
    }
    double next = 0;
    while (!stop && elapsed() < options.seconds) {
        if (elapsed() >= next) {
            const double began = elapsed();
            auto s = sample(client, catalog, began);
            allDone = s.allDone;
            run.curve.push_back(std::move(s));
            // Sampled less often when a sample is slow, so that sampling never takes more than a fifth
            // of the coordinator's time.
            next = began + std::max(0.1, 5 * (elapsed() - began));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& worker : workers)
        worker.join();
    run.seconds = elapsed();
    // Only the workers have ended yet: the coordinator is still running.
    run.workerCpuSeconds = childCpuSeconds() - cpuBefore;
    nlohmann::json collection;
    run.last = sample(client, catalog, run.seconds, &collection);
    run.curve.push_back(run.last);
    for (const auto& kind : collection["kinds"])
        run.mergesByKind[kind["kind"]] = kind["merges"];
    run.baseline = pooledBaseline(catalog, collection);
    // Not the entries: every result's solution is in them, and a run of thousands is gigabytes read.
    run.kinds = std::move(collection["kinds"]);
    return run;
}

/// When the mean sealed accuracy over `kinds` (every kind when empty) first reached 95 % of its final value.
double timeTo95(const Run& run, const std::vector<std::string>& kinds = {}) {
    auto mean = [&](const Sample& s) { return kinds.empty() ? s.mean() : s.mean(kinds); };
    const double goal = 0.95 * mean(run.last);
    for (const auto& s : run.curve) {
        if (mean(s) >= goal)
            return s.seconds;
    }
    return run.seconds;
}

/// A kind whose curve at the first worker count takes this long to reach 95 % of its end still learns;
/// one that gets there sooner does so in its first few tasks, whatever the number of workers.
constexpr double learningSeconds = 10;

/// The CPU time one routing task's search costs, in this process, from the collection's last rules.
double routingSearchMilliseconds(const coordinator::TaskCatalog& catalog, const nlohmann::json& kinds) {
    std::optional<learning::Solution> start;
    for (const auto& kind : kinds) {
        if (kind["kind"] == "request-routing" && !kind["solution"].is_null())
            start = catalog.readSolution(learning::TaskKind::requestRouting, kind["solution"]);
    }
    constexpr int tasks = 200;
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    for (int i = 0; i < tasks; ++i) {
        const auto task = catalog.find(coordinator::TaskGenerator::taskId("request-routing", 1'000'000 + i));
        auto learner = learning::makeLearner(*task, nullptr, start ? &*start : nullptr);
        while (!learner->finished())
            learner->advance(4096);
        (void)learner->solution().toJson().dump();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    return 1000.0 *
           (static_cast<double>(after.tv_sec - before.tv_sec) +
            static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9) /
           tasks;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto catalog = coordinator::TaskCatalog::load(OSKEL_SHIPPED_TASKS, options.seed);
    std::vector<Run> runs;
    for (const int workers : options.workers) {
        for (int repeat = 0; repeat < options.repeats; ++repeat) {
            std::fprintf(stderr, "learning-curve-bench: %d worker(s), at most %.0f s\n", workers,
                         options.seconds);
            runs.push_back(runWith(options, workers, catalog));
            const auto& run = runs.back();
            // The first run of each number of workers draws the curve.
            if (!options.out.empty() && repeat == 0) {
                std::FILE* out =
                    std::fopen((options.out + "." + std::to_string(workers) + ".dat").c_str(), "w");
                std::fprintf(out, "# seconds mean-sealed");
                for (const auto& [kind, accuracy] : run.last.sealed)
                    std::fprintf(out, " %s", kind.c_str());
                std::fprintf(out, "\n");
                for (const auto& s : run.curve) {
                    std::fprintf(out, "%.1f %.4f", s.seconds, s.mean());
                    for (const auto& [kind, accuracy] : s.sealed)
                        std::fprintf(out, " %.4f", accuracy);
                    std::fprintf(out, "\n");
                }
                std::fclose(out);
            }
        }
    }

    for (const auto& run : runs) {
        long handed = 0;
        for (const auto& [outcome, count] : run.outcomes)
            handed += outcome == "waiting" || outcome == "busy" || outcome.rfind("exit", 0) == 0 ? 0 : count;
        const long rejected = run.outcomes.count("rejected") ? run.outcomes.at("rejected") : 0;
        const long accepted = run.outcomes.count("accepted") ? run.outcomes.at("accepted") : 0;
        std::printf("\n%d worker(s), seed %llu: %.1f s, %s\n", run.workers,
                    static_cast<unsigned long long>(options.seed), run.seconds,
                    run.last.allDone ? "every kind done" : "time limit reached");
        for (const auto& [outcome, count] : run.outcomes)
            std::printf("  %-10s %6ld\n", outcome.c_str(), count);
        for (const auto& [reason, count] : run.rejections)
            std::printf("    rejected: %s: %ld\n", reason.c_str(), count);
        std::printf("  rejected results that failed their checks: %ld of %ld (%.1f %%; goal 100 %%)\n",
                    run.failedChecks, rejected,
                    rejected ? 100.0 * static_cast<double>(run.failedChecks) / static_cast<double>(rejected)
                             : 100.0);
        std::printf(
            "  handed-out tasks whose result joined the collection: %ld of %ld (%.1f %%; goal >= 90 %%)\n",
            accepted, handed,
            handed ? 100.0 * static_cast<double>(accepted) / static_cast<double>(handed) : 0.0);
        std::printf("  tasks handed out after every kind was done: %ld (goal 0)\n", run.afterDone);
        std::printf("  %-30s %8s %10s %8s %10s %8s\n", "kind", "merged", "validation", "sealed", "pooled",
                    "diff");
        for (const auto& [kind, sealed] : run.last.sealed) {
            const auto pooled = run.baseline.find(kind);
            const auto merges = run.mergesByKind.find(kind);
            std::printf("  %-30s %8ld %9.2f%% %7.2f%%", kind.c_str(),
                        merges != run.mergesByKind.end() ? merges->second : 0L,
                        100 * run.last.validation.at(kind), 100 * sealed);
            if (pooled != run.baseline.end())
                std::printf(" %9.2f%% %+7.2f\n", 100 * pooled->second, 100 * (sealed - pooled->second));
            else
                std::printf(" %10s\n", "-");
        }
        std::printf("  mean sealed accuracy %.2f %%, 95 %% of it reached after %.1f s\n",
                    100 * run.last.mean(), timeTo95(run));
        std::printf("  95 %% of the final sealed accuracy reached, per kind:\n");
        for (const auto& [kind, sealed] : run.last.sealed)
            std::printf("    %-30s %7.2f%% after %7.1f s\n", kind.c_str(), 100 * sealed,
                        timeTo95(run, {kind}));
        std::printf("  worker CPU per run (start-up included): %.0f ms over %ld runs\n",
                    run.workerRuns ? 1000 * run.workerCpuSeconds / static_cast<double>(run.workerRuns) : 0.0,
                    run.workerRuns);
    }
    std::printf("\nsearch CPU per routing task, from the last run's checkpoint: %.2f ms\n",
                routingSearchMilliseconds(catalog, runs.back().kinds));
    if (runs.size() > 1) {
        // Kinds that reach 95 % of their end within the first seconds at the first worker count do so in
        // a few tasks: more workers cannot speed that up, and their figure says nothing of the scaling.
        std::vector<std::string> learning;
        for (const auto& [kind, sealed] : runs.front().last.sealed) {
            if (timeTo95(runs.front(), {kind}) >= learningSeconds)
                learning.push_back(kind);
        }
        // The median over each number of workers' runs, with every run's figure beside it.
        auto scaling = [&](const std::vector<std::string>& kinds) {
            std::vector<std::pair<int, std::vector<double>>> byWorkers;
            for (const auto& run : runs) {
                if (byWorkers.empty() || byWorkers.back().first != run.workers)
                    byWorkers.push_back({run.workers, {}});
                byWorkers.back().second.push_back(timeTo95(run, kinds));
            }
            auto median = [](std::vector<double> values) {
                std::sort(values.begin(), values.end());
                const std::size_t n = values.size();
                return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
            };
            const double first = median(byWorkers.front().second);
            for (const auto& [workers, times] : byWorkers) {
                std::printf("  %2d worker(s): %6.1f s  %.2fx faster", workers, median(times),
                            first / median(times));
                if (times.size() > 1) {
                    std::printf("  (median of");
                    for (const double t : times)
                        std::printf(" %.1f", t);
                    std::printf(" s)");
                }
                std::printf("\n");
            }
        };
        std::printf("\nwall time to 95 %% of the final sealed accuracy, against %d worker(s):\n",
                    runs.front().workers);
        scaling({});
        std::string names;
        for (const auto& kind : learning)
            names += (names.empty() ? "" : ", ") + kind;
        std::printf(
            "\nthe same over the kinds that still learn after %.0f s at %d worker(s) (%s; goals 3x at 4, "
            "6x at 12):\n",
            learningSeconds, runs.front().workers, learning.empty() ? "none" : names.c_str());
        if (!learning.empty())
            scaling(learning);
    }
}
