// SPDX-License-Identifier: MIT
#include "learning/Solution.h"

namespace oskel::learning {

Solution::Solution(ContactProgram program)
    : rules_(std::move(program)) {}

Solution::Solution(DecisionList list)
    : rules_(std::move(list)) {}

std::optional<Solution> Solution::fromJson(const Task& task, const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string() || kind->get<std::string>() != kindName(task.kind))
        return std::nullopt;
    if (task.kind == TaskKind::contactCleanup) {
        const auto program = value.find("program");
        if (program == value.end() || !program->is_array() || program->size() > ContactProgram::maxLength)
            return std::nullopt;
        std::vector<std::string> names;
        for (const auto& step : *program) {
            if (!step.is_string())
                return std::nullopt;
            names.push_back(step.get<std::string>());
        }
        auto parsed = ContactProgram::fromNames(names);
        if (!parsed)
            return std::nullopt;
        return Solution(std::move(*parsed));
    }
    auto list = DecisionList::fromJson(value, task.teams);
    if (!list)
        return std::nullopt;
    return Solution(std::move(*list));
}

nlohmann::json Solution::toJson() const {
    if (const auto* program = std::get_if<ContactProgram>(&rules_))
        return {{"kind", kindName(TaskKind::contactCleanup)}, {"program", program->names()}};
    auto out = std::get<DecisionList>(rules_).toJson();
    out["kind"] = kindName(TaskKind::requestRouting);
    return out;
}

std::string Solution::predict(std::string_view input) const {
    if (const auto* program = std::get_if<ContactProgram>(&rules_))
        return program->apply(input);
    return std::get<DecisionList>(rules_).classify(input);
}

double Solution::accuracy(const std::vector<Example>& examples) const {
    if (examples.empty())
        return 0.0;
    std::size_t right = 0;
    for (const auto& example : examples) {
        if (predict(example.input) == example.output)
            ++right;
    }
    return static_cast<double>(right) / static_cast<double>(examples.size());
}

} // namespace oskel::learning
