// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace oskel::coordinator {

class EffortStats;

/// The coordinator's public page: the effort's figures as HTML and CSS, drawn on the server from the
/// same snapshot that /v1/stats answers, readable without scripts. Any thread.
class StatusPage {
public:
    /// Text made safe for element content and for quoted attribute values.
    static std::string escape(std::string_view text);
    /// The whole page for an EffortStats snapshot.
    static std::string render(const nlohmann::json& stats);
    /// The page of `stats` now, with the credit rows of `page`; the kinds and their curves are drawn
    /// again only when a checkpoint changed them.
    std::string render(EffortStats& stats, std::int64_t now, std::int64_t page);
    /// The policy the page is served with: nothing runs, and only its own stylesheet applies.
    static const std::string& contentSecurityPolicy();

private:
    std::mutex lock_;
    std::uint64_t drawnVersion_ = ~std::uint64_t{0};
    std::string drawnKinds_;
};

} // namespace oskel::coordinator
