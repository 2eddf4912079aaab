// SPDX-License-Identifier: MIT
#pragma once

#include "learning/ContactProgram.h"
#include "learning/DecisionList.h"
#include "learning/Task.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oskel::learning {

/// The rules a worker learned for one task: a contact-cleanup program or a routing decision list.
class Solution {
public:
    explicit Solution(ContactProgram program);
    explicit Solution(DecisionList list);

    /// nullopt when `value` is not a well-formed solution of the task's kind.
    static std::optional<Solution> fromJson(const Task& task, const nlohmann::json& value);
    nlohmann::json toJson() const;

    /// The rules inside, for a learner that goes on from them; null for the other kind.
    const ContactProgram* program() const { return std::get_if<ContactProgram>(&rules_); }
    const DecisionList* decisionList() const { return std::get_if<DecisionList>(&rules_); }

    std::string predict(std::string_view input) const;
    /// Share of `examples` answered exactly; 0 for none.
    double accuracy(const std::vector<Example>& examples) const;

private:
    std::variant<ContactProgram, DecisionList> rules_;
};

} // namespace oskel::learning
