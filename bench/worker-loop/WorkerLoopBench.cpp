// SPDX-License-Identifier: MIT
// Task cycles of the model on the real Linux platform, against a bare spawn-read-wait loop of the same
// worker. Prints the wall-time and CPU ratios and the longest main-thread step.
//   worker-loop-bench [cycles, default 500]
#include "common/BenchPlatform.h"
#include "model/WorkerModel.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Runs the bare loop first and then the model in the same process, for the same number of cycles,
// with the same worker binary and the model's own folder as data directory. The bare loop blocks
// through each spawn, read and wait, while the model is driven by the Qt event loop until a timer
// hook ends it. Both yield wall and CPU differences, which are printed per cycle and as ratios.
// The goals are only printed: missing one does not change the exit code.
extern char** environ;

using namespace oskel;
using namespace oskel::bench;

namespace {

struct Figures {
    double wall;
    double cpu;
};

Figures bareLoop(const std::string& worker, const std::string& dataDir, int cycles) {
    const double wall0 = wallSeconds();
    const double cpu0 = processCpuSeconds();
    for (int i = 0; i < cycles; ++i) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts
        // on its descriptor 1.
        if (pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Named strings, because argv needs writable char pointers that stay valid until the spawn
        // call returns.
        std::string a0 = worker, a1 = "--data-dir", a2 = dataDir, a3 = "--coordinator",
                    a4 = "http://127.0.0.1:9";
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, worker.c_str(), &actions, nullptr, argv, environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must go before the read loop, which would otherwise never see end
        // of file.
        close(out[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        // Reaps the child, so that no zombies pile up over the cycles; its exit status is not
        // looked at.
        waitpid(pid, &status, 0);
    }
    return {wallSeconds() - wall0, processCpuSeconds() - cpu0};
}

} // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    QCoreApplication app(argc, argv);
    // With no directory in argv[0] this is a bare file name, which posix_spawn takes from the
    // current directory without searching PATH.
    const std::string worker = (std::filesystem::path(argv[0]).parent_path() / "bench-worker").string();
    const auto home = std::filesystem::temp_directory_path() / ("oskel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);

    BenchPlatform platform(worker, home.string());
    WorkerModel model(platform.platform());
    int launches = 0;
    model.objectWillChange.connect([&] {});
    platform.loop->beforeTimer = [&] {
        // With 500 cycles, calls 1 to 499 return true and call 500 pauses the model and quits.
        if (++launches < cycles)
            return true;
        model.pause();
        QCoreApplication::quit();
        return false;
    };

    const Figures bare = bareLoop(worker, model.folder().value(), cycles);

    const double wall0 = wallSeconds();
    const double cpu0 = processCpuSeconds();
    platform.loop->timed([&] { model.start(); });
    QCoreApplication::exec();
    // Taken before the folder is removed, so the clean-up is not counted.
    const Figures ours{wallSeconds() - wall0, processCpuSeconds() - cpu0};
    std::filesystem::remove_all(home);

    std::printf("cycles                       %d\n", cycles);
    // Seconds over cycles times 1e3 gives milliseconds: 2 s for 500 cycles prints as 4.000 ms.
    std::printf("wall per task                model %.3f ms, bare loop %.3f ms, ratio %.2f (goal <= 1.25)\n",
                ours.wall / cycles * 1e3, bare.wall / cycles * 1e3, ours.wall / bare.wall);
    std::printf("own CPU per task             model %.3f ms, bare loop %.3f ms, ratio %.2f (goal <= 2)\n",
                ours.cpu / cycles * 1e3, bare.cpu / cycles * 1e3, ours.cpu / bare.cpu);
    std::printf("longest main-thread step     %.3f ms (goal < 1 ms)\n", platform.loop->longestStepMs());
    std::printf("final status                 %s, completed %lld\n", model.status().c_str(),
                static_cast<long long>(model.completed()));
    return 0;
}
