// SPDX-License-Identifier: MIT
#include "StatusPage.h"

#include "EffortStats.h"
#include "protocol/Digest.h"
#include "protocol/coordinator/Crypto.h"

#include <gtest/gtest.h>

namespace oskel::coordinator {
namespace {

namespace key = statsKey;

// Checks the HTML that StatusPage renders from a statistics snapshot, and the content security
// policy that goes with it. One test plants this markup in one snapshot field at a time and looks
// for it in the page, raw and escaped. The other recomputes the hash of the page's stylesheet and
// expects the policy to admit exactly that. The text holds both kinds of quotes and an entity that
// is already escaped.
const std::string hostile = R"(<script>alert("x")</script><img src=x onerror='y'>&amp;)";
// The existing &amp; has to become &amp;amp;, so ampersands are escaped too. Replacing them after
// the angle brackets would also turn &lt; into &amp;lt; and miss this text.
const std::string escaped =
    "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&lt;img src=x onerror=&#39;y&#39;&gt;&amp;amp;";

// One credited account and one checkpoint give the credit rows, the kinds and the series an
// element 0, which the changes index.
nlohmann::json snapshotWith(const std::function<void(nlohmann::json&)>& change) {
    EffortStats stats({}, 1'800'000'000);
    stats.credited("acct-0123456789abcdef01234567", 3);
    stats.checkpoint({"request-routing", "generated-routing-1", {1'800'000'000, 4, 1, 0.75, 0.8}});
    auto snapshot = stats.snapshot(1'800'000'100, 1);
    change(snapshot);
    return snapshot;
}

TEST(StatusPageTest, EveryTextFromOutsideIsEscaped) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    } cases[] = {
        {"a kind", [](nlohmann::json& s) { s[key::kinds][0][key::kind] = hostile; }},
        {"a task id", [](nlohmann::json& s) { s[key::kinds][0][key::taskId] = hostile; }},
        {"a state", [](nlohmann::json& s) { s[key::kinds][0][key::state] = hostile; }},
        {"an account", [](nlohmann::json& s) { s[key::credit][key::rows][0][key::accountId] = hostile; }},
        {"a records link", [](nlohmann::json& s) { s[key::credit][key::rows][0][key::records] = hostile; }},
        {"a number that is text",
         [](nlohmann::json& s) { s[key::kinds][0][key::series][0][key::revision] = hostile; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = StatusPage::render(snapshotWith(c.change));
        EXPECT_EQ(page.find(hostile), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("<img"), std::string::npos);
        // Absence of the raw text would also hold if the value were dropped, so its escaped form
        // must be found. Text in a number's place need only show the escaped start of the tag.
        EXPECT_NE(page.find(c.name == std::string("a number that is text") ? "&lt;script" : escaped),
                  std::string::npos);
    }
}

TEST(StatusPageTest, ThePolicyAllowsOnlyThePagesOwnStyleAndNoScript) {
    const std::string page = StatusPage::render(snapshotWith([](nlohmann::json&) {}));
    const auto open = page.find("<style>");
    const auto close = page.find("</style>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // 7 is the length of "<style>": with the tag at 100 and its end at 400, the 293 bytes from 107
    // are taken. The hash covers these exact bytes, white space included.
    const std::string style = page.substr(open + 7, close - open - 7);
    // A policy hash is the base64 of the 32 raw digest bytes, so the hex digits are decoded first.
    const std::string hash = "'sha256-" +
                             protocol::coordinator::base64Encode(
                                 *protocol::coordinator::fromHex(protocol::sha256Hex(style).value_or(""))) +
                             "'";
    const std::string& policy = StatusPage::contentSecurityPolicy();
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src " + hash), std::string::npos) << policy;
    // With no script-src, scripts fall under default-src 'none' and are refused.
    for (const char* loose : {"unsafe", "script-src", "*"})
        EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
    // Style attributes would need 'unsafe-inline': the page has none, and one stylesheet only.
    EXPECT_EQ(page.find(" style="), std::string::npos);
    EXPECT_EQ(page.find("<style>", close), std::string::npos);
}

} // namespace
} // namespace oskel::coordinator
