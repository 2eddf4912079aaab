// SPDX-License-Identifier: MIT
#include "learning/Solution.h"

#include "learning/JsonText.h"
#include "learning/StemmedRequests.h"

namespace oskel::learning {

// Keeps what was learned for one task, contact rules or a decision list, and turns it into JSON,
// text and answers. Each operation first looks at which of the two the variant holds and hands the
// work on to it. fromJson checks outside data against the task before it constructs anything, and
// gives up at the first mismatch. toText has to spell what toJson().dump() gives, and
// pairsFromText follows the exact key order of toText, so these three must change together.
Solution::Solution(ContactProgram program)
    : rules_(ContactRules(std::move(program))) {}

Solution::Solution(ContactRules rules)
    : rules_(std::move(rules)) {}

// Takes its arguments as they come: one witness for each of the list's pairs, in the same order,
// is for the caller to keep, as fromJson does by comparing the sizes.
Solution::Solution(DecisionList list, std::optional<RoutingCounts> counts,
                   std::vector<std::uint64_t> witnesses)
    : rules_(std::move(list))
    , counts_(std::move(counts))
    , witnesses_(std::move(witnesses)) {}

std::optional<Solution> Solution::fromJson(const Task& task, const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto kind = value.find("kind");
    // The type is tested before get<std::string>(), which throws on a value that is not a string.
    if (kind == value.end() || !kind->is_string() || kind->get<std::string>() != kindName(task.kind))
        return std::nullopt;
    if (task.kind == TaskKind::contactCleanup) {
        auto rules = ContactRules::fromJson(value);
        if (!rules)
            return std::nullopt;
        return Solution(std::move(*rules));
    }
    auto list = DecisionList::fromJson(value, task.teams);
    if (!list)
        return std::nullopt;
    std::vector<std::uint64_t> witnesses;
    // Witnesses may be missing, but once the key is there it needs exactly one for each pair rule,
    // matched by position.
    if (const auto named = value.find("pairWitnesses"); named != value.end()) {
        if (!named->is_array() || named->size() != list->pairs.size())
            return std::nullopt;
        for (const auto& witness : *named) {
            // Numbers run through the training requests first and then the search requests: with
            // 100 and 50 of them, 99 is the last training request, 100 the first search request,
            // and 150 is refused. A negative number is not unsigned and is refused as well.
            if (!witness.is_number_unsigned() ||
                witness.get<std::uint64_t>() >= task.train.size() + task.searchRequests)
                return std::nullopt;
            witnesses.push_back(witness.get<std::uint64_t>());
        }
    }
    const auto counts = value.find("counts");
    // Missing counts still make a valid solution, while counts that do not parse reject all of it.
    if (counts == value.end())
        return Solution(std::move(*list), std::nullopt, std::move(witnesses));
    auto parsed = RoutingCounts::fromJson(*counts, task.teams);
    if (!parsed)
        return std::nullopt;
    return Solution(std::move(*list), std::move(*parsed), std::move(witnesses));
}

nlohmann::json Solution::toJson() const {
    if (const auto* rules = std::get_if<ContactRules>(&rules_))
        return rules->toJson();
    auto out = std::get<DecisionList>(rules_).toJson();
    out["kind"] = kindName(TaskKind::requestRouting);
    if (counts_)
        out["counts"] = counts_->toJson();
    // Left out when empty, which fromJson reads back as no witnesses.
    if (!witnesses_.empty())
        out["pairWitnesses"] = witnesses_;
    return out;
}

std::string Solution::toText() const {
    const auto* list = std::get_if<DecisionList>(&rules_);
    if (!list)
        return toJson().dump();
    // Keys in the order nlohmann::json keeps them, so that the text is the same either way.
    std::string out = "{";
    // Comes first because "counts" sorts before "default".
    if (counts_)
        out += "\"counts\":" + counts_->toText() + ",";
    out += "\"default\":";
    jsonText::appendString(out, list->defaultTeam);
    out += ",\"kind\":";
    jsonText::appendString(out, kindName(TaskKind::requestRouting));
    // Goes before "pairs" because keys are ordered by byte, and the capital W is below the small
    // s.
    if (!witnesses_.empty())
        out += ",\"pairWitnesses\":" + nlohmann::json(witnesses_).dump();
    // The key is left out when there are no pairs. An empty array would not do: the loop in
    // pairsFromText expects at least one pair after the bracket.
    if (!list->pairs.empty()) {
        out += ",\"pairs\":";
        jsonText::appendEach(
            out, '[', list->pairs,
            [](std::string& to, const DecisionList::PairRule& pair) {
                to += "{\"keywords\":[";
                jsonText::appendString(to, pair.first);
                to += ',';
                jsonText::appendString(to, pair.second);
                to += "],\"team\":";
                jsonText::appendString(to, pair.team);
                to += '}';
            },
            ']');
    }
    // Written for a list without rules too, since pairsFromText insists on this key.
    out += ",\"rules\":";
    jsonText::appendEach(
        out, '[', list->rules,
        [](std::string& to, const DecisionList::Rule& rule) {
            to += "{\"keyword\":";
            jsonText::appendString(to, rule.keyword);
            to += ",\"team\":";
            jsonText::appendString(to, rule.team);
            to += '}';
        },
        ']');
    out += '}';
    return out;
}

std::optional<std::vector<DecisionList::PairRule>>
Solution::pairsFromText(std::string_view text, const std::vector<std::string>& teams,
                        std::string* defaultTeam) {
    jsonText::Reader in(text);
    const auto isTeam = [&](std::string_view team) {
        return std::find(teams.begin(), teams.end(), team) != teams.end();
    };
    // A text with counts already fails here, as toText puts them ahead of the default team.
    const auto fallback = in.take("{\"default\":") ? in.string() : std::nullopt;
    if (!fallback || !isTeam(*fallback) || !in.take(",\"kind\":\"") ||
        !in.take(kindName(TaskKind::requestRouting)) || !in.take("\""))
        return std::nullopt;
    std::vector<DecisionList::PairRule> pairs;
    // Witnesses would stand between the kind and the pairs, so a text that has them matches
    // neither this key nor the rules key below and is refused.
    if (in.take(",\"pairs\":[")) {
        do {
            // Each part is read only if the one before it was, so an empty team stands for a
            // failure anywhere in the three steps.
            const auto first = in.take("{\"keywords\":[") ? in.string() : std::nullopt;
            const auto second = first && in.take(",") ? in.string() : std::nullopt;
            const auto team = second && in.take("],\"team\":") ? in.string() : std::nullopt;
            // The two stems must be in strictly ascending order: "late", "parcel" passes, while
            // "parcel", "late" and "late", "late" do not. The size is tested before the pair is
            // added, so exactly maxPairs are allowed and one more rejects the text.
            if (!team || !in.take("}") || !isTeam(*team) || !(*first < *second) ||
                pairs.size() == DecisionList::maxPairs)
                return std::nullopt;
            pairs.push_back({std::string(*first), std::string(*second), std::string(*team)});
            if (!DecisionList::isStem(pairs.back().first) || !DecisionList::isStem(pairs.back().second))
                return std::nullopt;
        } while (in.take(","));
        if (!in.take("]"))
            return std::nullopt;
    }
    // The rules are built again from the counts, so only their start and end are looked at.
    if (!in.take(",\"rules\":[") || !text.ends_with("]}"))
        return std::nullopt;
    // Set only once the whole text has passed; after nullopt the caller's string is unchanged.
    if (defaultTeam)
        *defaultTeam = std::string(*fallback);
    return pairs;
}

bool Solution::sameRules(const Solution& other) const {
    if (const auto* rules = std::get_if<ContactRules>(&rules_))
        return other.contactRules() && rules->rules() == other.contactRules()->rules();
    const auto& list = std::get<DecisionList>(rules_);
    const auto* theirs = other.decisionList();
    // The sizes must be equal before the loop below, which uses one index for both lists. Rules
    // are compared by position because the earliest matching rule gives the answer, so the order
    // is part of the meaning.
    if (!theirs || list.defaultTeam != theirs->defaultTeam || list.rules.size() != theirs->rules.size())
        return false;
    for (std::size_t i = 0; i < list.rules.size(); ++i) {
        if (list.rules[i].keyword != theirs->rules[i].keyword || list.rules[i].team != theirs->rules[i].team)
            return false;
    }
    return true;
}

std::string Solution::predict(std::string_view input) const {
    if (const auto* rules = std::get_if<ContactRules>(&rules_))
        return rules->apply(input);
    return std::get<DecisionList>(rules_).classify(input);
}

// A decision list is scored here in one of two ways that must agree, so a change to how a list
// classifies a request belongs in StemmedRequests::predict too. The stems are worked out anew on
// each call; to score many lists on the same requests, keep one StemmedRequests instead.
std::size_t Solution::right(const std::vector<Example>& examples) const {
    // A list scores many requests at once faster than one by one: its rules are looked up by the stems
    // the requests hold, where one request alone tries every pair rule in turn.
    if (const auto* list = std::get_if<DecisionList>(&rules_); list && examples.size() > 1)
        return StemmedRequests(examples).right(*list);
    std::size_t count = 0;
    for (const auto& example : examples) {
        if (predict(example.input) == example.output)
            ++count;
    }
    return count;
}

double Solution::accuracy(const std::vector<Example>& examples) const {
    // Zero divided by zero would be NaN, which is neither above nor below any threshold.
    if (examples.empty())
        return 0.0;
    return static_cast<double>(right(examples)) / static_cast<double>(examples.size());
}

} // namespace oskel::learning
