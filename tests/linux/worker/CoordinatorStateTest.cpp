// SPDX-License-Identifier: MIT
#include "WorkerHarness.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace oskel::testing {
namespace {

/// Debian's unprivileged user, as a real other owner when the tests run as root (as they do in CI).
constexpr uid_t nobody = 65534;

/// Every file under `root` with its contents, and each symbolic link with its target, to show that
/// nothing was written, moved or made.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map orders its keys, so two snapshots compare equal whatever order the directory was
    // listed in. Directories themselves get no entry.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(entry.path(), root).string();
        // Links are tested first because `is_regular_file` follows them: a link to a file would
        // otherwise be recorded as that file's contents, and replacing the link by a copy would go
        // unnoticed.
        if (entry.is_symlink())
            files[key] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[key] = readFile(entry.path()).value_or("?");
        else if (!entry.is_directory())
            files[key] = "special";
    }
    return files;
}

// Each case prepares a state folder with one thing wrong, starts a coordinator on it, and expects
// exit status 1, one line of output and no change to the folder or the files outside it.
TEST(CoordinatorStateTest, AStateFolderThatIsNotTheUsersAloneIsRefusedInOneLineAndLeftAsItWas) {
    ScratchFolder scratch;
    const auto tasks = writeOneTaskSet(scratch.root() / "tasks");
    // A coordinator's own state, to copy from.
    const auto own = scratch.root() / "own";
    // A coordinator is started and stopped at once to leave a real key and store, which are then
    // copied while nothing is using them.
    Coordinator(own, tasks).stop();
    const auto outside = scratch.write("outside/owner's file", "the owner's words\n");
    const bool root = ::geteuid() == 0;

    using Prepare = std::function<void(const fs::path& state)>;
    // The mode is set explicitly after copying, so that the change a case makes is the one reason
    // for refusal.
    const auto copyOwn = [&](const fs::path& state) {
        fs::copy(own, state, fs::copy_options::recursive);
        fs::permissions(state, fs::perms(0700));
    };
    // Starts from a complete copied state. `change` is captured by value because the parameter is
    // gone when the returned function runs, while `copyOwn` lives until the end of the test.
    const auto with = [&](Prepare change) {
        return Prepare([&, change](const fs::path& state) {
            copyOwn(state);
            change(state);
        });
    };
    // Starts from an empty folder with a correct mode, for cases where the planted entry stands in
    // the place of a key not yet made.
    const auto fresh = [](Prepare change) {
        return Prepare([change](const fs::path& state) {
            fs::create_directory(state);
            fs::permissions(state, fs::perms(0700));
            change(state);
        });
    };
    const auto fifo = [](const char* name) {
        // mkfifo fails if the name exists, so a case that replaces a copied file has to remove it
        // first. The captured pointer stays valid because the callers pass string literals.
        return [name](const fs::path& state) { ASSERT_EQ(::mkfifo((state / name).c_str(), 0600), 0); };
    };
    const auto linkOut = [&](const char* name, const fs::path& target) {
        return [name, target](const fs::path& state) {
            // Removing a name that is not there does nothing, so this serves both empty and copied
            // folders; creating the link over an existing file would throw.
            fs::remove(state / name);
            fs::create_symlink(target, state / name);
        };
    };
    const auto store = [](std::function<void(const fs::path& file)> change) {
        return [change](const fs::path& state) { change(state / "coordinator.sqlite"); };
    };
    const auto owner = [](const char* name) {
        // A group of -1 leaves the group unchanged. The name "." addresses the state folder
        // itself.
        return [name](const fs::path& state) { ASSERT_EQ(::chown((state / name).c_str(), nobody, -1), 0); };
    };

    // The two truncated stores differ in where they end: 4096 bytes is exactly one page of that
    // size, while 5000 runs 904 bytes into the next. The hints tell the refusals apart, so a case
    // cannot pass because of some other complaint.
    const struct {
        const char* name;
        Prepare prepare;
        const char* hint; ///< Part of the one line it prints.
        bool needsRoot = false;
    } cases[] = {
        {"a folder of another user", with(owner(".")), "belongs to another user", true},
        {"a folder others may write to",
         with([](const fs::path& state) { fs::permissions(state, fs::perms(0777)); }), "mode 0777"},
        {"a folder its group may write to",
         with([](const fs::path& state) { fs::permissions(state, fs::perms(0770)); }), "mode 0770"},
        {"a key of another user", with(owner("signing-key.pem")), "belongs to another user", true},
        {"a key others may write to",
         with([](const fs::path& state) { fs::permissions(state / "signing-key.pem", fs::perms(0666)); }),
         "mode 0666"},
        {"a store of another user", with(owner("coordinator.sqlite")), "belongs to another user", true},
        {"a key that links to a file outside", fresh(linkOut("signing-key.pem", outside)), "symbolic link"},
        {"a key that links to where a file would be made",
         fresh(linkOut("signing-key.pem", scratch.root() / "outside" / "new key")), "symbolic link"},
        {"a store that links to a file outside", with(linkOut("coordinator.sqlite", outside)),
         "symbolic link"},
        {"a write-ahead log that links to a file outside", with(linkOut("coordinator.sqlite-wal", outside)),
         "symbolic link"},
        {"a key that is a FIFO", fresh(fifo("signing-key.pem")), "FIFO"},
        {"a store that is a FIFO", with([&](const fs::path& state) {
             fs::remove(state / "coordinator.sqlite");
             fifo("coordinator.sqlite")(state);
         }),
         "FIFO"},
        {"a shared-memory file that is a FIFO", with(fifo("coordinator.sqlite-shm")), "FIFO"},
        {"a FIFO for the kept port", with(fifo("port")), "FIFO"},
        {"a key that is a device", fresh([](const fs::path& state) {
             ASSERT_EQ(::mknod((state / "signing-key.pem").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
         }),
         "a device", true},
        {"a key with a second name outside", with([&](const fs::path& state) {
             // Both names now lead to the same file, so a write through the state folder would
             // also change what is seen outside.
             fs::create_hard_link(state / "signing-key.pem", scratch.root() / "outside" / "second name");
         }),
         "hard link"},
        {"a store with a second name outside", with([&](const fs::path& state) {
             fs::create_hard_link(state / "coordinator.sqlite", scratch.root() / "outside" / "store");
         }),
         "hard link"},
        {"an empty store", with(store([](const fs::path& file) { fs::resize_file(file, 0); })), "is empty"},
        {"a store cut short", with(store([](const fs::path& file) { fs::resize_file(file, 5000); })),
         "truncated"},
        {"a store cut to its first page",
         with(store([](const fs::path& file) { fs::resize_file(file, 4096); })), "truncated"},
        {"a store that is no database",
         with(store([](const fs::path& file) { std::ofstream(file) << "accounts: 12\n"; })),
         "not an SQLite database"},
        {"another program's database", with(store([](const fs::path& file) {
             // The result is a valid SQLite file, so the file format alone does not give it away;
             // its tables do.
             fs::remove(file);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text)", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         })),
         "other tables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue; // Another owner, or a device, can only be made as root.
        const auto state = scratch.root() / "states" / c.name;
        // The preparations create just the last folder, so the parent has to exist.
        fs::create_directories(state.parent_path());
        c.prepare(state);
        // Taken after the preparation, since some cases add a second name to the outside folder
        // themselves.
        const auto before = snapshot(scratch.root() / "outside");
        const auto stateBefore = snapshot(state);

        // The shell takes the program as "$0" and the rest as "$@"; the quotes keep paths with
        // spaces whole. It sends errors to the same output, and exec puts the coordinator in the
        // shell's place, so the status waited for is its own.
        Child coordinator("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", OSKEL_COORDINATOR_EXE, "--port", "0",
                                      "--data", state.string(), "--tasks", tasks.string()});
        const auto status = coordinator.wait(10s);
        const std::string output = coordinator.output();
        EXPECT_EQ(status, 1) << "refused at once, also at a FIFO: " << output;
        // One line break means one line: neither silence nor a longer report passes.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find(c.hint), std::string::npos) << output;
        EXPECT_NE(output.find(state.string()), std::string::npos) << "it names what it refused: " << output;
        EXPECT_EQ(snapshot(scratch.root() / "outside"), before) << "nothing is written through a link";
        EXPECT_EQ(snapshot(state), stateBefore) << "the refused folder is left as it was";
    }
}

TEST(CoordinatorStateTest, ItsOwnFilesAreMadeWithoutWritingThroughWhatWasPlantedBesideThem) {
    ScratchFolder scratch;
    const auto tasks = writeOneTaskSet(scratch.root() / "tasks");
    const auto outside = scratch.write("outside/owner's file", "the owner's words\n");
    const auto state = scratch.root() / "state";
    // The names its temporary files once had, planted as links to a file of the owner's.
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0700));
    // Opening such a name for writing without refusing links would overwrite the owner's file. The
    // second link lies beside the state folder, where the port file is kept.
    fs::create_symlink(outside, state / "signing-key.pem.tmp");
    fs::create_symlink(outside, scratch.root() / "state.port.tmp");

    // With a umask of 0 no permission bits are masked, so the 0600 checked below must come from
    // the coordinator itself. The mask belongs to the whole test process and is inherited by the
    // programs it starts, so it is put back at once.
    const mode_t previous = ::umask(0);
    Coordinator coordinator(state, tasks);
    ::umask(previous);
    coordinator.stop();
    EXPECT_EQ(readFile(outside), "the owner's words\n");
    EXPECT_EQ(modeOf(state / "signing-key.pem"), 0600u);
    EXPECT_EQ(readFile(scratch.root() / "state.port"), std::to_string(coordinator.port()) + "\n");

    // A missing folder is made the user's alone whatever the umask.
    const auto made = scratch.root() / "made" / "state";
    ::umask(0);
    Coordinator(made, tasks).stop();
    ::umask(previous);
    EXPECT_EQ(modeOf(made), 0700u);
}

} // namespace
} // namespace oskel::testing
