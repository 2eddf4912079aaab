// SPDX-License-Identifier: MIT
#pragma once

// A PostgreSQL cluster of a test's own: made by initdb in a temporary folder, reachable on a Unix socket
// in that folder only (no TCP port), stopped and removed when the test ends. initdb refuses root, so as
// root the server's programs run as Debian's `postgres` user, who then owns the folder.

#include "support/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace oskel::testing {

class PostgresCluster {
public:
    /// `durable` keeps the server's own defaults for writing to disk, for figures to compare with another
    /// store; a test's cluster leaves the flushes to the kernel.
    explicit PostgresCluster(bool durable = false) {
        // Short, as a socket's path must fit in 108 bytes.
        std::string pattern = "/tmp/oskel-pg-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        if (::getuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (!user)
                throw std::runtime_error("no postgres user to run the test cluster as");
            if (::chown(root_.c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("cannot hand the test cluster's folder to postgres");
            asUser_ = {"/usr/sbin/runuser", "-u", "postgres", "--"};
        }
        run({bin("initdb"), "-D", data(), "-U", "oskel", "-A", "trust", "-N", "-E", "UTF8", "--no-locale"});
        std::ofstream(data() + "/postgresql.conf", std::ios::app)
            << "listen_addresses = ''\n"
            << "unix_socket_directories = '" << root_.string() << "'\n"
            << "max_connections = 300\n";
        // fsync off survives a killed server (only a machine crash loses what the kernel held); an
        // asynchronous commit would not, and the tests kill the server.
        if (!durable)
            std::ofstream(data() + "/postgresql.conf", std::ios::app)
                << "fsync = off\nfull_page_writes = off\n";
        start();
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster() {
        try {
            stop();
        } catch (...) {
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    /// A libpq connection string to a database of its own, `name`, made on first use.
    std::string connection(const std::string& name = "oskel") {
        if (!madeDatabases_.count(name)) {
            execute("CREATE DATABASE " + name, "postgres");
            madeDatabases_.insert(name);
        }
        return "host=" + root_.string() + " user=oskel dbname=" + name;
    }

    void start() {
        run({bin("pg_ctl"), "-D", data(), "-l", root_.string() + "/server.log", "-w", "-s", "start"});
        running_ = true;
    }
    /// Stops at once, as a crash would, without waiting for clients.
    void stop() {
        if (!running_)
            return;
        running_ = false;
        run({bin("pg_ctl"), "-D", data(), "-m", "immediate", "-w", "-s", "stop"});
    }

    /// Runs `sql` and returns its rows, each as its columns' text.
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::string& database = "oskel") {
        const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
            PQconnectdb(("host=" + root_.string() + " user=oskel dbname=" + database).c_str()), &PQfinish);
        if (PQstatus(connection.get()) != CONNECTION_OK)
            throw std::runtime_error(std::string("test cluster: ") + PQerrorMessage(connection.get()));
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                                   &PQclear);
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            throw std::runtime_error(std::string("test cluster: ") + PQerrorMessage(connection.get()));
        std::vector<std::vector<std::string>> rows;
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            rows.emplace_back();
            for (int column = 0; column < PQnfields(result.get()); ++column)
                rows.back().push_back(PQgetvalue(result.get(), row, column));
        }
        return rows;
    }
    void execute(const std::string& sql, const std::string& database = "oskel") { query(sql, database); }

    /// One value: the first column of the first row.
    std::string value(const std::string& sql) {
        const auto rows = query(sql);
        return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
    }

private:
    static std::string bin(const std::string& program) {
        return std::string(OSKEL_PG_BINDIR) + "/" + program;
    }
    std::string data() const { return root_.string() + "/data"; }

    void run(std::vector<std::string> command) {
        command.insert(command.begin(), asUser_.begin(), asUser_.end());
        const std::string program = command.front();
        command.erase(command.begin());
        Child child(program, command);
        const auto status = child.wait(std::chrono::seconds(60));
        if (status != 0)
            throw std::runtime_error("test cluster: " + program + " failed\n" + child.output());
    }

    std::filesystem::path root_;
    std::vector<std::string> asUser_;
    bool running_ = false;
    std::set<std::string> madeDatabases_;
};

} // namespace oskel::testing
