// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace oskel::coordinator {

/// The coordinator's public page: the effort's figures as HTML and CSS, drawn on the server from the
/// same snapshot that /v1/stats answers, readable without scripts. Pure functions, any thread.
class StatusPage {
public:
    /// Text made safe for element content and for quoted attribute values.
    static std::string escape(std::string_view text);
    /// The whole page for an EffortStats snapshot.
    static std::string render(const nlohmann::json& stats);
    /// The policy the page is served with: nothing runs, and only its own stylesheet applies.
    static const std::string& contentSecurityPolicy();
};

} // namespace oskel::coordinator
