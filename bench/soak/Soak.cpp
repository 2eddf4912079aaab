// SPDX-License-Identifier: MIT
// Thousands of task cycles of the model on the real Linux platform, with timers that fire at once and
// a scripted worker that misbehaves at random. Prints descriptors, children, zombies and RSS after a
// warm-up and at the end, and the cycles whose state broke an invariant of the model.
//   soak [--cycles N] [--seed S] [--check]
// With --check it exits non-zero when an invariant broke, a descriptor leaked or a zombie remains.
#include "common/BenchPlatform.h"
#include "model/WorkerModel.h"
#include "model/WorkerTexts.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace oskel;
using namespace oskel::bench;

namespace {

struct Usage {
    int descriptors = 0;
    int children = 0;
    int zombies = 0;
    long rssKiB = 0;
};

Usage measure() {
    Usage usage;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)entry, ++usage.descriptors;
    --usage.descriptors; // the iterator's own
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) {
            ++usage.children;
            usage.zombies += state == "Z";
        }
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKiB = std::stol(line.substr(6));
    return usage;
}

void print(const char* when, int cycles, const Usage& usage) {
    std::printf("%-8s cycles %5d  descriptors %3d  children %2d  zombies %2d  RSS %6.1f MiB\n", when, cycles,
                usage.descriptors, usage.children, usage.zombies, static_cast<double>(usage.rssKiB) / 1024);
}

/// One random behaviour of the worker, as a script.
std::string randomScript(std::mt19937& random) {
    static const char* outcomes[] = {"accepted", "rejected", "stale",   "expired",
                                     "waiting",  "busy",     "Accepted"};
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string result = std::string("print {\"status\":\"") + outcomes[pick(7)] +
                               "\",\"completed\":" + std::to_string(pick(1000)) +
                               ",\"accountId\":\"acct\"}\n";
    switch (pick(10)) {
    case 0:
        return "exit 1\n";
    case 1:
        return "print {\"message\":\"Stopped.\"}\nexit 1\n";
    case 2:
        return "exit 2\n";
    case 3:
        return "kill KILL\n";
    case 4:
        return "exit 0\n";
    case 5:
        return "print-repeat 262144 " + std::string(64, 'x') + "\nexit 0\n"; // 16 MiB, over the cap
    case 6:
        return "print not json\nexit 0\n";
    case 7:
        return "sleep " + std::to_string(5 + pick(40)) + "\n" + result + "exit 0\n";
    default:
        return result + "exit 0\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    int cycles = 2000;
    unsigned seed = 1;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--check"))
            check = true;
    }
    setenv("SCRIPTED_WORKER_LOG", "/dev/null", 1);
    QCoreApplication app(argc, argv);
    std::mt19937 random(seed);

    const auto home = std::filesystem::temp_directory_path() / ("oskel-soak-" + std::to_string(getpid()));
    BenchPlatform platform(SCRIPTED_WORKER_PATH, home.string());
    WorkerModel model(platform.platform());
    model.setBalanced(true);
    std::filesystem::create_directories(model.folder().value());
    const std::string script = model.folder().value() + "/scripted-worker.script";
    const auto writeScript = [&] { std::ofstream(script, std::ios::trunc) << randomScript(random); };

    const std::set<std::string> statuses = {texts::ready,
                                            texts::training,
                                            texts::waitingForNextTask,
                                            texts::waitingForConnection,
                                            texts::needsAttention,
                                            texts::paused,
                                            texts::pausing};
    int broken = 0;
    const int warmUp = std::max(1, cycles / 10);
    Usage afterWarmUp;
    bool stopping = false;

    bool warmedUp = false;
    platform.launcher.afterLaunch = [&](int) {
        // Now and then the person pauses, and may start again, while the worker runs.
        if (random() % 8 == 0) {
            platform.loop->post([&] { model.pause(); });
            if (random() % 2 == 0)
                platform.loop->post([&] { model.start(); });
        }
    };
    platform.loop->beforeTimer = [&] {
        writeScript();
        return true;
    };
    // Between two main-thread steps: check the invariants, then keep the work going.
    platform.loop->afterStep = [&] {
        const bool inFlight = model.workerInFlight();
        if (!warmedUp && !inFlight && platform.launcher.launches() >= warmUp) {
            warmedUp = true;
            afterWarmUp = measure();
        }
        const int armed = platform.loop->pendingTimers();
        const bool ok = statuses.count(model.status()) == 1 &&
                        platform.activities.active() == (model.running() ? 1 : 0) &&
                        armed == (model.running() && !inFlight ? 1 : 0);
        if (!ok && broken++ < 5)
            std::fprintf(stderr, "broken: status \"%s\" running %d in flight %d timers %d activities %d\n",
                         model.status().c_str(), model.running(), inFlight, armed,
                         platform.activities.active());

        if (platform.launcher.launches() >= cycles && !stopping) {
            stopping = true;
            platform.loop->post([&] { model.pause(); });
        }
        if (stopping) {
            if (!inFlight && !model.running())
                QCoreApplication::quit();
            return;
        }
        if (!model.running() && !inFlight)
            platform.loop->post([&] {
                if (!model.running() && !model.workerInFlight()) {
                    writeScript();
                    model.start();
                }
            });
    };

    writeScript();
    platform.loop->timed([&] { model.start(); });
    QCoreApplication::exec();

    // Give the kernel a moment to finish reaping the last worker's descendants, if any.
    usleep(100 * 1000);
    const Usage end = measure();
    print("warm-up", warmUp, afterWarmUp);
    print("end", platform.launcher.launches(), end);
    std::printf("broken   %d cycles broke an invariant of the model (goal 0)\n", broken);
    std::printf("growth   descriptors %+d, RSS %+.2f MiB (goal < 1 MiB)\n",
                end.descriptors - afterWarmUp.descriptors,
                static_cast<double>(end.rssKiB - afterWarmUp.rssKiB) / 1024);
    std::filesystem::remove_all(home);
    if (check && (broken != 0 || end.descriptors != afterWarmUp.descriptors || end.zombies != 0))
        return 1;
    return 0;
}
