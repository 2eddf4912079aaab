// SPDX-License-Identifier: MIT
#pragma once

#include "learning/ContactProgram.h"
#include "learning/Task.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// A cheap test of a contact field's shape, from a small set of character-class features ("has a
/// comma", "has a digit", "has the word at"…): the features it must have and those it must lack.
struct ContactGuard {
    std::uint32_t has = 0;
    std::uint32_t lacks = 0;

    /// The features of `input`, one bit each.
    static std::uint32_t features(std::string_view input);
    /// The features that mark a shape (separators, a bracketed note, an address's "@"), as opposed to those
    /// a field of any shape may hold or lack (letters, digits, hyphens, apostrophes, periods, parentheses
    /// round an area code): a guard learned from a few inputs may require their absence.
    static std::uint32_t markers();

    bool matches(std::uint32_t inputFeatures) const {
        return (inputFeatures & has) == has && (inputFeatures & lacks) == 0;
    }
    bool operator==(const ContactGuard&) const = default;
};

/// A pipeline for the inputs its guard matches.
struct ContactRule {
    ContactGuard when;
    ContactProgram program;

    bool operator==(const ContactRule& other) const {
        return when == other.when && program.steps() == other.program.steps();
    }
};

/// An ordered list of guarded pipelines: an input is cleaned by the first rule whose guard it matches,
/// and left as it is when none does. A program for one shape of input joins the list without undoing
/// what the others do. A single program is the one rule that matches everything.
class ContactRules {
public:
    static constexpr std::size_t maxRules = 64;

    ContactRules() = default;
    explicit ContactRules(ContactProgram single);
    explicit ContactRules(std::vector<ContactRule> rules);

    /// Reads `rules` when the object has them, else its single `program`; nullopt when malformed.
    static std::optional<ContactRules> fromJson(const nlohmann::json& value);
    /// Both keys: `program` for workers that know one pipeline only, `rules` for the list.
    nlohmann::json toJson() const;

    const std::vector<ContactRule>& rules() const { return rules_; }
    /// Whether this is one program that matches everything, as a worker that knows no list sends.
    bool isSingle() const { return rules_.size() == 1 && rules_.front().when == ContactGuard{}; }
    /// The pipeline a worker that knows one program only is given and goes on from: one of the list's
    /// that such a worker can read, or none.
    ContactProgram single() const;

    std::string apply(std::string_view input) const;
    /// The index of the rule that cleans `features`; rules().size() when none.
    std::size_t ruleFor(std::uint32_t features) const;

    /// The earliest place in this list where `rule` answers most of `examples`, and how many it then are.
    struct Placement {
        std::size_t position = 0;
        std::size_t right = 0;
    };
    Placement bestPlace(const ContactRule& rule, const std::vector<Example>& examples) const;
    ContactRules with(const ContactRule& rule, std::size_t position) const;

private:
    std::vector<ContactRule> rules_;
};

} // namespace oskel::learning
