// oskel-coordinator: a local coordinator for trying the worker on one machine. It binds 127.0.0.1 only.
//
//   oskel-coordinator --port N --data DIR [--port-file F] [--busy-limit K] [--tasks DIR] [--task-seconds S]

#include "CoordinatorServer.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Options {
    int port = -1;
    std::string data;
    std::string portFile;
    std::string tasks;
    oskel::coordinator::ServerOptions server;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr
        << "oskel-coordinator: " << problem << "\n"
        << "usage: oskel-coordinator --port N --data DIR [--port-file FILE] [--busy-limit K] [--tasks DIR]"
           " [--task-seconds S]\n";
    std::exit(64);
}

long long number(const std::string& text, long long low, long long high, const std::string& option) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        usage(option + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            usage(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--port")
            options.port = static_cast<int>(number(value, 0, 65535, option));
        else if (option == "--data")
            options.data = value;
        else if (option == "--port-file")
            options.portFile = value;
        else if (option == "--tasks")
            options.tasks = value;
        else if (option == "--busy-limit")
            options.server.busyLimit = static_cast<int>(number(value, 0, 100000, option));
        else if (option == "--task-seconds")
            options.server.taskSeconds = number(value, 0, 365LL * 24 * 3600, option);
        else
            usage("unknown option " + option);
    }
    if (options.port < 0)
        usage("--port is required (0 picks a free port)");
    if (options.data.empty())
        usage("--data is required");
    return options;
}

/// The shipped task sets, found relative to this executable so the build tree and an install both work.
std::string defaultTasks() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return "tasks";
    const fs::path root = self.parent_path().parent_path().parent_path();
    return (root / "share" / "OskelWorker" / "coordinator-tasks").string();
}

bool writePortFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(port) + "\n";
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // Stop signals are taken by one thread with sigwait, so the server threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::error_code error;
        // The folder holds the private signing key; one made here is the owner's alone.
        if (fs::create_directories(options.data, error))
            ::chmod(options.data.c_str(), 0700);
        if (error)
            throw std::runtime_error("cannot create " + options.data + ": " + error.message());

        const auto catalog =
            oskel::coordinator::TaskCatalog::load(options.tasks.empty() ? defaultTasks() : options.tasks);
        const auto key = oskel::coordinator::SigningKey::loadOrCreate(
            (fs::path(options.data) / "signing-key.pem").string());
        oskel::coordinator::CoordinatorStore store((fs::path(options.data) / "coordinator.sqlite").string());
        oskel::coordinator::CoordinatorServer server(store, key, catalog, options.server, [] {
            return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
        });

        const int port = server.bind(options.port);
        if (port < 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
        if (!options.portFile.empty() && !writePortFile(options.portFile, port))
            throw std::runtime_error("cannot write the port file " + options.portFile);
        std::cerr << "oskel-coordinator: " << catalog.tasks().size()
                  << " tasks, listening on http://127.0.0.1:" << port << "\n";

        std::thread stopper([&] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            server.stop();
        });
        server.serve();
        // serve() also ends when the listening socket fails; wake the stopper so it can be joined.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    } catch (const std::exception& e) {
        std::cerr << "oskel-coordinator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
