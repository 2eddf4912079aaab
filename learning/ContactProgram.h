// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// A pipeline of text transformations for cleaning one contact field (a name, a phone number, an
/// e-mail address). Steps are meant to be idempotent on their own output, so the search skips repeats.
/// Letters are folded in ASCII only; other bytes pass through unchanged.
class ContactProgram {
public:
    using Step = std::uint8_t;

    static std::size_t primitiveCount();
    static std::string_view primitiveName(Step step);
    static std::optional<Step> primitiveByName(std::string_view name);
    /// The result of one step on `input`.
    static std::string applyStep(Step step, std::string_view input);

    ContactProgram() = default;
    explicit ContactProgram(std::vector<Step> steps);

    /// nullopt when a name is unknown or the program is longer than `maxLength`.
    static std::optional<ContactProgram> fromNames(const std::vector<std::string>& names);
    std::vector<std::string> names() const;

    std::string apply(std::string_view input) const;
    const std::vector<Step>& steps() const { return steps_; }
    /// Whether workers from before the rule lists know every step.
    bool knownToEveryWorker() const;

    static constexpr std::size_t maxLength = 8;

private:
    std::vector<Step> steps_;
};

} // namespace oskel::learning
