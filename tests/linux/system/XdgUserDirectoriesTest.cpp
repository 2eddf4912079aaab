// SPDX-License-Identifier: MIT
#include "platform/linux/XdgUserDirectories.h"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace oskel {
namespace {

// Checks which folder is chosen for the user's data under different environments. The fake holds a
// fixed set of variables and tells an absent one from an empty one, so no row depends on the
// variables of the process. Each row gives its variables and the folder expected. Where neither
// variable helps, the account's entry in the password database decides, and the expectation is
// filled in from the same source at run time.
class FakeEnvironment : public Environment {
public:
    explicit FakeEnvironment(std::map<std::string, std::string> variables)
        : variables_(std::move(variables)) {}
    std::optional<std::string> variable(const std::string& name) const override {
        const auto found = variables_.find(name);
        if (found == variables_.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, std::string> variables_;
};

// Stands in the expectations for the home directory of the password database.
constexpr const char* accountHome = "<account home>";

// One row of the table. `expected` may begin with the `accountHome` mark, since the home folder of
// the account that runs the tests is not known when the rows are written.
struct XdgCase {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string expected;
};

void PrintTo(const XdgCase& c, std::ostream* out) {
    *out << c.name;
}

// Copies the folder out of the entry at once, because `getpwuid` returns storage that a later call
// may overwrite. Trailing slashes go, so that "/.local/share" can be appended: a home of "/"
// becomes empty and gives "/.local/share", not "//.local/share". Without an entry the result is
// empty too.
std::string accountHomeDirectory() {
    const passwd* entry = ::getpwuid(::getuid());
    std::string home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return home;
}

class XdgUserDirectoriesTest : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgUserDirectoriesTest, FindsTheDataHome) {
    const XdgCase& c = GetParam();
    // A copy, because the row is shared and constant and the mark has to be replaced.
    std::string expected = c.expected;
    if (expected.starts_with(accountHome))
        expected.replace(0, std::string(accountHome).size(), accountHomeDirectory());

    FakeEnvironment environment(c.variables);
    XdgUserDirectories directories(environment);
    EXPECT_EQ(directories.dataHome(), expected);
}

// XDG_DATA_HOME counts only when it is an absolute path, then HOME under the same condition, then
// the account. An empty or relative value is passed over like an unset one, and a trailing slash
// is dropped from either variable.
INSTANTIATE_TEST_SUITE_P(
    Environments, XdgUserDirectoriesTest,
    ::testing::Values(
        XdgCase{"AbsoluteDataHome", {{"XDG_DATA_HOME", "/data/xdg"}, {"HOME", "/home/ann"}}, "/data/xdg"},
        XdgCase{"TrailingSlashDropped", {{"XDG_DATA_HOME", "/data/xdg/"}}, "/data/xdg"},
        XdgCase{"RelativeDataHomeIgnored",
                {{"XDG_DATA_HOME", "data/xdg"}, {"HOME", "/home/ann"}},
                "/home/ann/.local/share"},
        XdgCase{
            "EmptyDataHomeIgnored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, "/home/ann/.local/share"},
        XdgCase{"DataHomeUnset", {{"HOME", "/home/ann/"}}, "/home/ann/.local/share"},
        XdgCase{"HomeUnset", {}, std::string(accountHome) + "/.local/share"},
        XdgCase{"HomeEmpty", {{"HOME", ""}}, std::string(accountHome) + "/.local/share"},
        XdgCase{"HomeRelative", {{"HOME", "ann"}}, std::string(accountHome) + "/.local/share"}),
    [](const auto& testCase) { return testCase.param.name; });

} // namespace
} // namespace oskel
