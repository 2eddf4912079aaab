// SPDX-License-Identifier: MIT
// oskel-coordinator: a local coordinator for trying the worker on one machine. It binds 127.0.0.1 only.
//
//   oskel-coordinator --port N --data DIR [--store postgresql://…] [--port-file F] [--busy-limit K]
//                     [--tasks DIR] [--task-seconds S] [--seed N] [--task-limit N] [--stale-bound N]
//                     [--patience N] [--routing-search N] [--registration-burst N]
//                     [--registrations-per-minute N]
//   oskel-coordinator --help | --version
//
// After the task sets of --tasks it offers generated tasks, made from --seed, until every kind is done;
// --task-limit caps the number of tasks offered. With --store its state is kept in that PostgreSQL database
// instead of the data folder, which then holds the signing key only; any number of coordinators with the same
// key, task sets, seed and routing search serve one effort from one database.

#include "CoordinatorServer.h"
#include "PostgresStore.h"
#include "SqliteStore.h"
#include "StateFolder.h"
#include "TaskGenerator.h"
#include "protocol/ExecutableFolder.h"
#include "protocol/InstallLayout.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/TaskMessage.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
    int port = -1;
    std::string data;
    std::string store;
    std::string portFile;
    std::string tasks;
    std::uint64_t seed = 1;
    std::uint32_t routingSearch = oskel::coordinator::TaskGenerator::defaultRoutingSearch;
    oskel::coordinator::ServerOptions server;
};

constexpr int usageError = 64; // EX_USAGE

/// A range check whose bounds the help text states in words, so the option's type stays one word.
CLI::Validator range(long long low, long long high) {
    return CLI::Range(low, high).description("");
}

/// The options, or the exit status when the command line was answered (--help, --version) or refused.
std::variant<Options, int> parse(int argc, char** argv) {
    const CLI::Validator notEmpty([](const std::string& value) { return value.empty() ? "is empty" : ""; },
                                  "");
    Options options;
    CLI::App app("A local coordinator for trying the worker on one machine. It listens on 127.0.0.1 only.",
                 "oskel-coordinator");
    app.set_version_flag("--version", std::string("oskel-coordinator ") + OSKEL_VERSION);
    app.add_option("--port", options.port, "Port on 127.0.0.1, from 0 to 65535; 0 picks a free one")
        ->required()
        ->type_name("PORT")
        ->check(range(0, 65535));
    app.add_option("--data", options.data, "Folder of its state: the signing key and the database")
        ->required()
        ->type_name("DIR")
        ->check(notEmpty);
    app.add_option(
           "--store", options.store,
           "A PostgreSQL database (a libpq connection string) in place of the one in the data folder; "
           "give its password in ~/.pgpass, never here")
        ->type_name("CONNINFO")
        ->check(notEmpty);
    app.add_option("--port-file", options.portFile, "Write the port it listens on to this file once ready")
        ->type_name("FILE")
        ->check(notEmpty);
    app.add_option("--tasks", options.tasks, "Folder of task sets (*.json); the shipped ones by default")
        ->type_name("DIR")
        ->check(notEmpty);
    app.add_option("--busy-limit", options.server.busyLimit,
                   "Requests handled at once, up to 100000; the next are told busy")
        ->type_name("N")
        ->check(range(0, 100000));
    auto* threads = app.add_option("--threads", options.server.handlerThreads,
                                   "Threads that handle requests, from 1 to 256; 4 by default, 8 on "
                                   "PostgreSQL, where each has a connection of its own")
                        ->type_name("N")
                        ->check(range(1, 256));
    app.add_option("--task-seconds", options.server.taskSeconds,
                   "How long an assignment stays valid, up to a year")
        ->type_name("SECONDS")
        ->check(range(0, 365LL * 24 * 3600));
    app.add_option("--seed", options.seed,
                   "Seed of the generated tasks and their held-out examples; 1 by default")
        ->type_name("N");
    app.add_option("--stale-bound", options.server.rules.staleBound,
                   "Newer checkpoints of its kind a result may have and still be merged; 4 by default")
        ->type_name("N")
        ->check(range(0, 1000000));
    app.add_option("--patience", options.server.rules.patience,
                   "Results in a row that leave a kind's validation accuracy where it was before the kind "
                   "is done; 150 by default")
        ->type_name("N")
        ->check(range(1, 1000000));
    // Up to what a worker takes, so that no task it is given is one it refuses.
    constexpr auto maxSearch = oskel::protocol::coordinator::maxSearchRequests;
    static_assert(oskel::coordinator::TaskGenerator::defaultRoutingSearch <= maxSearch);
    app.add_option("--routing-search", options.routingSearch,
                   "Requests a routing task's worker draws and searches for pair rules, up to " +
                       std::to_string(maxSearch) + "; " +
                       std::to_string(oskel::coordinator::TaskGenerator::defaultRoutingSearch) +
                       " by default, which takes about a second of one core")
        ->type_name("N")
        ->check(range(0, maxSearch));
    app.add_option("--task-limit", options.server.taskLimit,
                   "The most tasks offered, the shipped ones included; 0, the default, for no limit")
        ->type_name("N")
        ->check(range(0, std::numeric_limits<std::int64_t>::max()));
    app.add_option("--registration-burst", options.server.registrationBurst,
                   "New accounts one address may register at once, from 1 to 100000; 20 by default")
        ->type_name("N")
        ->check(range(1, 100000));
    app.add_option("--registrations-per-minute", options.server.registrationsPerMinute,
                   "New accounts one address may register a minute after the burst, up to 1000000; 60 by "
                   "default, 0 for no limit")
        ->type_name("N")
        ->check(range(0, 1000000));
    try {
        app.parse(argc, argv);
        // On PostgreSQL a thread spends much of a request waiting: for the database, and for its kind's
        // turn at the row, where the results that wait are merged together. More of them keep the
        // coordinator busy meanwhile; on SQLite they would only take turns at its one connection.
        if (threads->count() == 0 && !options.store.empty())
            options.server.handlerThreads = 8;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        std::cerr << "oskel-coordinator: " << e.what() << "\nRun oskel-coordinator --help for its options.\n";
        return usageError;
    }
    return options;
}

/// The shipped task sets, found relative to this executable so the build tree and an install both work.
std::string defaultTasks() {
    const auto folder = oskel::protocol::executableFolder("/proc/self/exe");
    if (!folder)
        return "tasks";
    return (*folder / oskel::protocol::installLayout::taskSetsFromCoordinator).lexically_normal().string();
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const Options& options = std::get<Options>(parsed);

    // Stop signals are taken by one thread with sigwait, so the server threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const oskel::coordinator::StateFolder state(options.data);
        const auto catalog = oskel::coordinator::TaskCatalog::load(
            options.tasks.empty() ? defaultTasks() : options.tasks, options.seed, options.routingSearch);
        const auto key = oskel::coordinator::SigningKey::loadOrCreate(state, "signing-key.pem");
        std::vector<std::unique_ptr<oskel::coordinator::CoordinatorStore>> stores;
        bool storeDown = false;
        if (options.store.empty()) {
            // One writer: the handler threads take turns at one connection.
            stores.push_back(std::make_unique<oskel::coordinator::SqliteStore>(state, "coordinator.sqlite"));
        } else {
            // A connection for each handler thread, so that their transactions and commits overlap.
            auto postgres = oskel::coordinator::PostgresStore::several(
                options.store, std::max(1u, options.server.handlerThreads));
            const auto& first = *postgres.front();
            storeDown = !first.fault().empty();
            if (storeDown) {
                std::cerr << "oskel-coordinator: " << first.name() << " is unavailable: " << first.fault()
                          << "; answering busy until it is back\n";
            }
            for (auto& each : postgres)
                stores.push_back(std::move(each));
        }
        auto& store = stores.front();
        // Records verify whichever coordinator signed them only if every one signs with the same key.
        const std::string publicKey = oskel::protocol::coordinator::base64Encode(key.publicKey());
        try {
            if (store->signingKey(publicKey) != publicKey)
                throw std::runtime_error("the store's records are signed with another key than the one in " +
                                         options.data);
        } catch (const oskel::coordinator::StoreUnavailable&) {
            // Said above. A database first reached later is not compared: start once it is up to have it.
        }
        std::vector<oskel::coordinator::CoordinatorStore*> lanes;
        for (const auto& each : stores)
            lanes.push_back(each.get());
        oskel::coordinator::CoordinatorServer server(lanes, key, catalog, options.server, [] {
            return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
        });

        if (storeDown)
            server.storeFoundUnavailable();
        const int port = server.bind(options.port);
        if (port < 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
        if (!options.portFile.empty()) {
            const fs::path portFile(options.portFile);
            oskel::coordinator::replaceFile(portFile.has_parent_path() ? portFile.parent_path().string()
                                                                       : ".",
                                            portFile.filename().string(), std::to_string(port) + "\n", 0644);
        }
        std::cerr << "oskel-coordinator: " << catalog.shipped().size()
                  << " tasks, then generated ones; listening on http://127.0.0.1:" << port << "\n";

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
