// SPDX-License-Identifier: MIT
#include "platform/linux/BundledWorkerLocator.h"

#include "support/TemporaryTree.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

namespace oskel {
namespace {

namespace fs = std::filesystem;

// Relative to an install prefix. Under "app" it names the real worker, directly under the tree's
// root the decoy.
const fs::path workerInPrefix = fs::path("libexec") / "OskelWorker" / "worker" / "oskel-worker";

// One row of the table: make runs inside the test against a fresh tree, and expected is relative
// because the tree's root is not known until then.
struct LocatorCase {
    std::string name;
    // Builds the tree and returns the executable path to hand the locator.
    std::function<fs::path(const testing::TemporaryTree&)> make;
    // The worker's path under the tree, or none.
    std::optional<fs::path> expected;
};

void PrintTo(const LocatorCase& c, std::ostream* out) {
    *out << c.name;
}

// An installed prefix "app" with the application and its worker, and a decoy worker at the tree's top
// that a lookup by the unresolved link path (or by the current directory) would find instead.
fs::path installApp(const testing::TemporaryTree& tree, bool withWorker = true) {
    const auto executable = tree.write("app/bin/oskel", "application");
    if (withWorker)
        tree.write(fs::path("app") / workerInPrefix, "worker");
    // For links/oskel left unresolved, the folder above links is the tree's root, and this is the
    // file such a lookup would return. It is written even without the real worker, so Absent also
    // proves that the decoy is not picked up.
    tree.write(workerInPrefix, "decoy");
    // Made for every case, so those with links can create them without further setup.
    fs::create_directories(tree.root() / "links");
    return executable;
}

class BundledWorkerLocatorTest : public ::testing::TestWithParam<LocatorCase> {};

// Joins expected to the tree's root and compares whole strings, so finding the decoy fails just as
// finding nothing does.
TEST_P(BundledWorkerLocatorTest, FindsTheWorkerBesideTheRealExecutable) {
    const LocatorCase& c = GetParam();
    testing::TemporaryTree tree;
    const auto executable = c.make(tree);
    std::optional<std::string> expected;
    if (c.expected)
        expected = (tree.root() / *c.expected).string();

    BundledWorkerLocator locator(executable.string());
    EXPECT_EQ(locator.workerExecutable(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, BundledWorkerLocatorTest,
    ::testing::Values(
        LocatorCase{"Present", [](const auto& tree) { return installApp(tree); },
                    fs::path("app") / workerInPrefix},
        LocatorCase{"Absent", [](const auto& tree) { return installApp(tree, false); }, std::nullopt},
        LocatorCase{"WorkerIsAFolder",
                    [](const auto& tree) {
                        // Puts a directory at the worker's exact path, so a check for mere
                        // existence would wrongly accept it.
                        const auto executable = installApp(tree, false);
                        fs::create_directories(tree.root() / "app" / workerInPrefix);
                        return executable;
                    },
                    std::nullopt},
        LocatorCase{"SymlinkedExecutable",
                    [](const auto& tree) {
                        installApp(tree);
                        // A relative target is resolved from the folder holding the link:
                        // links/../app/bin/oskel is app/bin/oskel.
                        fs::create_symlink("../app/bin/oskel", tree.root() / "links/oskel");
                        return tree.root() / "links/oskel";
                    },
                    fs::path("app") / workerInPrefix},
        LocatorCase{"ChainOfLinks",
                    [](const auto& tree) {
                        installApp(tree);
                        fs::create_symlink(tree.root() / "app/bin/oskel", tree.root() / "links/first");
                        // Two hops, one relative and one absolute: links/oskel leads to
                        // links/first, which leads to app/bin/oskel. Following a single link would
                        // stop in links and yield the decoy.
                        fs::create_symlink("first", tree.root() / "links/oskel");
                        return tree.root() / "links/oskel";
                    },
                    fs::path("app") / workerInPrefix},
        LocatorCase{"SymlinkedBinFolder",
                    [](const auto& tree) {
                        installApp(tree);
                        // Here the last path component is a regular file and the link is its
                        // parent folder, so examining only the executable itself would miss it.
                        fs::create_directory_symlink("../app/bin", tree.root() / "links/bin");
                        return tree.root() / "links/bin/oskel";
                    },
                    fs::path("app") / workerInPrefix},
        // After an upgrade in place, /proc/self/exe names the replaced file, which no longer exists.
        LocatorCase{"ExecutableReplacedOnDisk",
                    [](const auto& tree) {
                        installApp(tree);
                        // The link dangles, because no file has this name, yet its folder app/bin
                        // still exists. Resolution that demands an existing file would fail, while
                        // the target's folder still leads to the prefix.
                        fs::create_symlink(tree.root() / "app/bin/oskel (deleted)",
                                           tree.root() / "links/exe");
                        return tree.root() / "links/exe";
                    },
                    fs::path("app") / workerInPrefix},
        LocatorCase{"ExecutableFolderMissing",
                    [](const auto& tree) { return tree.root() / "nowhere/bin/oskel"; }, std::nullopt}),
    [](const auto& testCase) { return testCase.param.name; });

} // namespace
} // namespace oskel
