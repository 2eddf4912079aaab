// SPDX-License-Identifier: MIT
#include "platform/linux/DisplayProbe.h"

#include "fakes/FakePlatform.h"
#include "platform/linux/UniqueFd.h"
#include "support/TemporaryTree.h"

#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace oskel {
namespace {

// In the cases' texts, replaced by a runtime folder holding a listening socket "live" and a socket file
// "stale" that nobody listens on any more.
constexpr const char* runtimeMark = "<runtime>";

// One row of the table. The test sets `variables` in a fake environment, hands `platform` and
// `xDisplay` to `missingDisplay` as they stand, and compares the answer with `missing`. No value
// in `missing` means that a display was found or that none is needed. Since `xDisplay` comes last
// with a default, only the row about -display has to give it.
struct DisplayCase {
    std::string name;
    std::string platform;
    std::map<std::string, std::string> variables;
    std::optional<std::string> missing;
    std::string xDisplay = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `DisplayCase`. A failure then shows the row's name instead of the raw bytes of the struct.
void PrintTo(const DisplayCase& c, std::ostream* out) {
    *out << c.name;
}

std::string withRuntime(std::string text, const std::string& runtime) {
    // Each search starts again at the front and the loop ends when no mark is left, so the folder
    // put in must not hold the mark itself.
    for (auto at = text.find(runtimeMark); at != std::string::npos; at = text.find(runtimeMark))
        text.replace(at, std::char_traits<char>::length(runtimeMark), runtime);
    return text;
}

// Gives back the listening descriptor, which the caller owns: the socket accepts connections only
// as long as that `UniqueFd` lives. The file in the folder outlives it, because closing a Unix
// socket does not unlink its path.
UniqueFd unixSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed `address` and the one byte held back keep the path NUL-terminated, as `copy` adds
    // no terminator. A longer path would be cut short, so the temporary folder's name has to fit.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The order matters: `bind` makes the socket file and `listen` lets clients in. The kernel
    // completes connections into the backlog by itself, so no `accept` is needed for a probe to
    // succeed.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0)
        throw std::runtime_error("cannot listen on " + path);
    return fd;
}

class DisplayProbeTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayProbeTest, NamesWhatIsMissing) {
    const testing::TemporaryTree runtime;
    // Has to be a named variable: a temporary would be closed at the end of the statement, and
    // "live" would be as dead as "stale". Declared after `runtime`, it is closed before the folder
    // goes.
    const UniqueFd live = unixSocket((runtime.root() / "live").string());
    unixSocket((runtime.root() / "stale").string()); // closed at once, its file left behind

    const DisplayCase& c = GetParam();
    testing::FakeEnvironment environment;
    for (const auto& [name, value] : c.variables)
        environment.variables[name] = withRuntime(value, runtime.root().string());
    const auto missing = missingDisplay(environment, c.platform, c.xDisplay);
    if (c.missing)
        EXPECT_EQ(missing, withRuntime(*c.missing, runtime.root().string()));
    else
        EXPECT_EQ(missing, std::nullopt);
}

// No X server listens on these display numbers.
const std::string noX = ":4242";
// Starts with a space because it follows directly on the `NAME=value` text of the variable that
// failed.
const std::string noServer = " names no server that accepts a connection";

// With an empty platform either display will do, so the message names both, joined by "and". A
// platform that is named narrows it: "xcb" reports on DISPLAY alone even with a live compositor,
// and "wayland" on WAYLAND_DISPLAY alone. In a list such as "xcb;wayland" one reachable entry is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayProbeTest,
    ::testing::Values(
        DisplayCase{"nothing set", "", {}, "DISPLAY is unset and WAYLAND_DISPLAY is unset"},
        DisplayCase{"empty values",
                    "",
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                    "DISPLAY is empty and WAYLAND_DISPLAY is empty"},
        DisplayCase{"no X server",
                    "",
                    {{"DISPLAY", noX}},
                    "DISPLAY=" + noX + noServer + " and WAYLAND_DISPLAY is unset"},
        DisplayCase{"a compositor in the runtime folder",
                    "",
                    {{"WAYLAND_DISPLAY", "live"}, {"XDG_RUNTIME_DIR", runtimeMark}},
                    std::nullopt},
        DisplayCase{"a compositor at an absolute path",
                    "",
                    {{"WAYLAND_DISPLAY", std::string(runtimeMark) + "/live"}},
                    std::nullopt},
        DisplayCase{"a Wayland name without a runtime folder",
                    "",
                    {{"WAYLAND_DISPLAY", "live"}},
                    "DISPLAY is unset and WAYLAND_DISPLAY=live" + noServer},
        DisplayCase{"a socket left by a compositor that has gone",
                    "",
                    {{"WAYLAND_DISPLAY", "stale"}, {"XDG_RUNTIME_DIR", runtimeMark}},
                    "DISPLAY is unset and WAYLAND_DISPLAY=stale" + noServer},
        DisplayCase{"offscreen needs no display", "offscreen", {}, std::nullopt},
        DisplayCase{
            "offscreen with options", "offscreen:fontengine=freetype", {{"DISPLAY", noX}}, std::nullopt},
        DisplayCase{"X11 asked for, only a compositor there",
                    "xcb",
                    {{"WAYLAND_DISPLAY", "live"}, {"XDG_RUNTIME_DIR", runtimeMark}},
                    "DISPLAY is unset"},
        DisplayCase{
            "Wayland asked for, nothing there", "wayland", {{"DISPLAY", noX}}, "WAYLAND_DISPLAY is unset"},
        DisplayCase{"the second of a list serves",
                    "xcb;wayland",
                    {{"WAYLAND_DISPLAY", "live"}, {"XDG_RUNTIME_DIR", runtimeMark}},
                    std::nullopt},
        DisplayCase{
            "-display stands for DISPLAY", "xcb", {{"DISPLAY", noX}}, "DISPLAY=:4243" + noServer, ":4243"}),
    [](const auto& testCase) {
        // GoogleTest takes only letters, digits and underscores in a test name, and the names must
        // differ after the change. "X11 asked for, only a compositor there" becomes
        // "X11_asked_for__only_a_compositor_there".
        std::string name;
        for (const char ch : testCase.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

} // namespace
} // namespace oskel
