// SPDX-License-Identifier: MIT
#include "platform/linux/PosixFileReader.h"

#include "support/TemporaryTree.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace oskel {
namespace {

// Checks which paths the file reader gives the content of and which it refuses. Each row makes
// something to read in a fresh temporary tree, or names a path of the system, and the test
// compares the result with the exact bytes or with no value. The rows cover regular files, a link,
// things that are not files, and sizes on either side of the cap. This cap of 16,777,216 bytes is
// for the rows where size is not the point; the rows about the cap itself use 16.
constexpr std::size_t productionCap = 16 * 1024 * 1024;

// One row of the table. `make` is a function and not a ready path because the tree exists only
// once the test runs. An `expected` without a value stands for a refusal, which differs from the
// empty string expected of an empty file.
struct ReadCase {
    std::string name;
    // Makes what is to be read inside the temporary tree and returns its path.
    std::function<std::filesystem::path(const testing::TemporaryTree&)> make;
    // The largest size still read, itself included: with 16 here, 16 bytes come back and 17 give
    // no value at all, not the first 16.
    std::size_t maxBytes;
    std::optional<std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

// Larger than one read, with a zero byte, so a reader that stops early or at a NUL shows.
std::string largeContent() {
    // Grows line by line until it has at least 307,200 bytes. The numbered lines make a lost,
    // repeated or swapped block show up, and two calls give the same text, so one can be written
    // and the other expected.
    std::string content;
    for (int i = 0; content.size() < 300 * 1024; ++i)
        content += "line " + std::to_string(i) + '\n';
    // Replaces a byte instead of adding one. A reader that took the content for a C string would
    // return 1000 bytes.
    content[1000] = '\0';
    return content;
}

// For rows that read a path of the system itself: the tree is not used, and the lambda still
// returns a `path`.
std::filesystem::path fixed(const std::filesystem::path& path) {
    return path;
}

class PosixFileReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PosixFileReaderTest, ReadsOnlyRegularFilesWithinTheCap) {
    const ReadCase& c = GetParam();
    testing::TemporaryTree tree;
    const auto path = c.make(tree);
    PosixFileReader reader;
    EXPECT_EQ(reader.readRegularFile(path.string(), c.maxBytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PosixFileReaderTest,
    ::testing::Values(
        ReadCase{"RegularFile",
                 [](const auto& tree) { return tree.write("state.json", "{\"completed\": 3}\n"); },
                 productionCap, "{\"completed\": 3}\n"},
        ReadCase{"EmptyFile", [](const auto& tree) { return tree.write("empty", ""); }, productionCap, ""},
        ReadCase{"LargeFileWithZeroByte",
                 [](const auto& tree) { return tree.write("large", largeContent()); }, productionCap,
                 largeContent()},
        ReadCase{"SymlinkToRegularFile",
                 [](const auto& tree) {
                     // The link holds the relative name "target", which is resolved from the
                     // link's own folder and not from the working directory, so it finds the file
                     // beside it.
                     tree.write("target", "linked");
                     std::filesystem::create_symlink("target", tree.root() / "link");
                     return tree.root() / "link";
                 },
                 productionCap, "linked"},
        ReadCase{"Missing", [](const auto& tree) { return tree.root() / "absent"; }, productionCap,
                 std::nullopt},
        ReadCase{"Folder",
                 [](const auto& tree) {
                     std::filesystem::create_directory(tree.root() / "folder");
                     return tree.root() / "folder";
                 },
                 productionCap, std::nullopt},
        // Without a writer, a blocking open or read would hang here.
        ReadCase{"FifoWithoutWriter",
                 [](const auto& tree) {
                     // `mkfifo` only makes the entry in the folder. Nothing here opens it for
                     // writing, which is the state the row needs.
                     const auto path = tree.root() / "fifo";
                     if (::mkfifo(path.c_str(), 0600) != 0)
                         throw std::runtime_error("mkfifo failed");
                     return path;
                 },
                 productionCap, std::nullopt},
        ReadCase{"EndlessDevice", [](const auto&) { return fixed("/dev/zero"); }, productionCap,
                 std::nullopt},
        ReadCase{"AtTheCap", [](const auto& tree) { return tree.write("sixteen", std::string(16, 'a')); }, 16,
                 std::string(16, 'a')},
        ReadCase{"OneByteOverTheCap",
                 [](const auto& tree) { return tree.write("seventeen", std::string(17, 'a')); }, 16,
                 std::nullopt},
        // procfs files are regular but report size 0: the cap must hold on what is read, not on the size.
        ReadCase{"RegularFileLargerThanItsReportedSize",
                 [](const auto&) { return fixed("/proc/self/status"); }, 16, std::nullopt}),
    [](const auto& testCase) { return testCase.param.name; });

} // namespace
} // namespace oskel
