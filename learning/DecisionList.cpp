// SPDX-License-Identifier: MIT
#include "learning/DecisionList.h"

#include <algorithm>
#include <array>

namespace oskel::learning {
namespace {

// Routes a text to a team by the word stems it contains, and reads and writes the rules as JSON.
// The text is turned into a set of stems once; pairs and then single keywords are looked up in it
// in list order, so an earlier entry beats a later one. Reading refuses the whole list at the
// first bad entry, so a loaded list names only teams its caller passed in.
constexpr std::size_t stemLength = 5;

bool isStopWord(std::string_view word) {
    static constexpr std::array<std::string_view, 40> words = {
        "the",  "and",  "for",    "you",  "your",  "our",  "are",  "was",    "were",  "but",
        "not",  "can",  "cannot", "with", "this",  "that", "have", "has",    "from",  "there",
        "they", "them", "what",   "when", "where", "why",  "how",  "please", "would", "could",
        "will", "just", "any",    "all",  "get",   "got",  "its",  "been",   "into",  "about"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

std::set<std::string> DecisionList::stems(std::string_view text) {
    std::set<std::string> out;
    std::string word;
    auto flush = [&] {
        // The stop word test needs the whole word, before the cut: "please" would no longer be
        // recognised as "pleas". Length is also measured before cutting.
        if (word.size() >= 3 && !isStopWord(word))
            out.insert(word.substr(0, stemLength));
        word.clear();
    };
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            word.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (c != '\'')
            flush();
    }
    // The last word has no separator after it and would be lost without this.
    flush();
    return out;
}

// Accepts a candidate that comes back from stems unchanged. "charge" comes back as "charg" and is
// refused; "about" is a stop word and gives an empty set, which the size test catches before
// begin() is dereferenced.
bool DecisionList::isStem(const std::string& stem) {
    const auto own = stems(stem);
    return own.size() == 1 && *own.begin() == stem;
}

std::string DecisionList::classify(std::string_view text) const {
    const auto words = stems(text);
    for (const auto& pair : pairs) {
        if (words.count(pair.first) != 0 && words.count(pair.second) != 0)
            return pair.team;
    }
    for (const auto& rule : rules) {
        if (words.count(rule.keyword) != 0)
            return rule.team;
    }
    return defaultTeam;
}

nlohmann::json DecisionList::toJson() const {
    auto array = nlohmann::json::array();
    for (const auto& rule : rules)
        array.push_back({{"keyword", rule.keyword}, {"team", rule.team}});
    // The pairs key appears only once there is a pair to write, and fromJson takes its absence as
    // no pairs.
    nlohmann::json out = {{"rules", array}, {"default", defaultTeam}};
    // A field of its own, which readers that know only single-stem rules pass over.
    for (const auto& pair : pairs)
        out["pairs"].push_back({{"keywords", {pair.first, pair.second}}, {"team", pair.team}});
    return out;
}

std::optional<DecisionList> DecisionList::fromJson(const nlohmann::json& value,
                                                   const std::vector<std::string>& teams) {
    auto isTeam = [&](const std::string& team) {
        return std::find(teams.begin(), teams.end(), team) != teams.end();
    };
    if (!value.is_object())
        return std::nullopt;
    const auto rules = value.find("rules");
    const auto fallback = value.find("default");
    if (rules == value.end() || !rules->is_array() || rules->size() > maxRules || fallback == value.end() ||
        !fallback->is_string() || !isTeam(fallback->get<std::string>()))
        return std::nullopt;
    DecisionList list;
    list.defaultTeam = fallback->get<std::string>();
    for (const auto& rule : *rules) {
        if (!rule.is_object())
            return std::nullopt;
        const auto keyword = rule.find("keyword");
        const auto team = rule.find("team");
        // A keyword longer than stemLength could never equal a stem, so its rule would never fire.
        if (keyword == rule.end() || team == rule.end() || !keyword->is_string() || !team->is_string() ||
            keyword->get<std::string>().empty() || keyword->get<std::string>().size() > stemLength ||
            !isTeam(team->get<std::string>()))
            return std::nullopt;
        list.rules.push_back({keyword->get<std::string>(), team->get<std::string>()});
    }
    const auto pairs = value.find("pairs");
    if (pairs == value.end())
        return list;
    if (!pairs->is_array() || pairs->size() > maxPairs)
        return std::nullopt;
    for (const auto& pair : *pairs) {
        if (!pair.is_object())
            return std::nullopt;
        const auto keywords = pair.find("keywords");
        const auto team = pair.find("team");
        // The size is tested before the two elements are indexed.
        if (keywords == pair.end() || team == pair.end() || !keywords->is_array() || keywords->size() != 2 ||
            !(*keywords)[0].is_string() || !(*keywords)[1].is_string() || !team->is_string() ||
            !isTeam(team->get<std::string>()))
            return std::nullopt;
        PairRule rule{(*keywords)[0].get<std::string>(), (*keywords)[1].get<std::string>(),
                      team->get<std::string>()};
        // Strict order rules out a pair of equal stems and leaves one spelling for each pair:
        // "card", "charg" is accepted and "charg", "card" is refused.
        if (!(rule.first < rule.second) || !isStem(rule.first) || !isStem(rule.second))
            return std::nullopt;
        list.pairs.push_back(std::move(rule));
    }
    return list;
}

} // namespace oskel::learning
