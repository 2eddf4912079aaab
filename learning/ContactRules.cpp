// SPDX-License-Identifier: MIT
#include "learning/ContactRules.h"

#include <algorithm>
#include <array>

namespace oskel::learning {
namespace {

// Cleans a contact field with the first rule that fits it, and reads, writes and extends the list
// of rules. A field is reduced to a mask of feature bits, and the first guard that accepts the
// mask decides which program runs; without one the field comes back unchanged. Scoring a place for
// a new rule uses the same mask and the same first match, so its counts agree with what cleaning
// would do. JSON carries the features by name, not by bit number.
constexpr std::array<std::string_view, 21> featureNames = {
    "comma",     "angle",      "at",     "paren",  "colon",   "plus",       "period",
    "quote",     "digit",      "letter", "atWord", "dotWord", "question",   "extension",
    "semicolon", "underscore", "hash",   "note",   "hyphen",  "apostrophe", "spelled"};

// Each value is both a shift count and an index into featureNames, so the two lists must keep the
// same order: semicolon is 14, and entry 14 there is "semicolon". The mask has room for 32
// features.
enum Feature : std::uint32_t {
    comma,
    angle,
    atSign,
    paren,
    colon,
    plus,
    period,
    quote,
    digit,
    letter,
    atWord,
    dotWord,
    question,
    extension,
    semicolon,
    underscore,
    hash,
    note,
    hyphen,
    apostrophe,
    spelled,
};

constexpr std::uint32_t bit(Feature feature) {
    return 1u << feature;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// The feature bits of a list of names; nullopt when one is unknown.
std::optional<std::uint32_t> bitsOf(const nlohmann::json& names) {
    if (!names.is_array())
        return std::nullopt;
    std::uint32_t out = 0;
    for (const auto& name : names) {
        if (!name.is_string())
            return std::nullopt;
        const auto it = std::find(featureNames.begin(), featureNames.end(), name.get<std::string>());
        if (it == featureNames.end())
            return std::nullopt;
        // The index of the name is its bit number, so "paren" at index 3 adds 8. A repeated name
        // changes nothing, and an empty list gives 0, which sets no condition.
        out |= 1u << (it - featureNames.begin());
    }
    return out;
}

nlohmann::json namesOf(std::uint32_t bits) {
    auto out = nlohmann::json::array();
    for (std::size_t i = 0; i < featureNames.size(); ++i) {
        if (bits & (1u << i))
            out.push_back(featureNames[i]);
    }
    return out;
}

std::optional<ContactProgram> programOf(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > ContactProgram::maxLength)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& step : value) {
        if (!step.is_string())
            return std::nullopt;
        names.push_back(step.get<std::string>());
    }
    return ContactProgram::fromNames(names);
}

} // namespace

std::uint32_t ContactGuard::markers() {
    return bit(comma) | bit(angle) | bit(atSign) | bit(colon) | bit(quote) | bit(atWord) | bit(dotWord) |
           bit(question) | bit(extension) | bit(semicolon) | bit(underscore) | bit(note) | bit(spelled);
}

std::uint32_t ContactGuard::features(std::string_view input) {
    // These are looked up once, on the first call. The results are dereferenced unchecked, so
    // ContactProgram has to go on knowing all three names.
    static const auto dropExtension = *ContactProgram::primitiveByName("dropExtension");
    static const auto dropNotes = *ContactProgram::primitiveByName("dropNotes");
    static const auto dropLabel = *ContactProgram::primitiveByName("dropLabel");
    std::uint32_t out = 0;
    for (const char c : input) {
        switch (c) {
        case ',':
            out |= bit(comma);
            break;
        case '<':
            out |= bit(angle);
            break;
        case '@':
            out |= bit(atSign);
            break;
        case '(':
            out |= bit(paren);
            break;
        case ':':
            out |= bit(colon);
            break;
        case '+':
            out |= bit(plus);
            break;
        case '.':
            out |= bit(period);
            break;
        case '"':
            out |= bit(quote);
            break;
        case '?':
            out |= bit(question);
            break;
        case ';':
            out |= bit(semicolon);
            break;
        case '_':
            out |= bit(underscore);
            break;
        case '#':
            out |= bit(hash);
            break;
        case '-':
            out |= bit(hyphen);
            break;
        case '\'':
            out |= bit(apostrophe);
            break;
        default:
            if (c >= '0' && c <= '9')
                out |= bit(digit);
            else if (isLetter(c))
                out |= bit(letter);
        }
    }
    // Words, told apart by what is not a letter: "at" and "dot" spelled out in an address.
    for (std::size_t i = 0; i < input.size();) {
        if (!isLetter(input[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        std::string word;
        // Takes the whole run of letters, so the "at" inside "chat" does not count. Setting 0x20
        // lower-cases an ASCII letter ('A' is 0x41, 'a' is 0x61) and relies on isLetter having
        // passed it.
        while (end < input.size() && isLetter(input[end]))
            word.push_back(static_cast<char>(input[end++] | 0x20));
        if (word == "at")
            out |= bit(atWord);
        else if (word == "dot")
            out |= bit(dotWord);
        i = end;
    }
    // What a step would take away: a trailing extension, a bracketed note such as "(work)".
    if (ContactProgram::applyStep(dropExtension, input).size() != input.size())
        out |= bit(extension);
    // Only the lengths are compared, here and for the extension, so a step that swaps characters
    // without changing the length sets no bit.
    if (ContactProgram::applyStep(dropNotes, input).size() != input.size())
        out |= bit(note);
    // Letters for digits in a number, once its label and extension are gone: "555-GET-HELP". An address
    // may hold both and is none.
    if ((out & bit(digit)) && !(out & (bit(atSign) | bit(atWord)))) {
        // The extension is dropped before counting so that its digits do not help reach the three
        // needed below. "555-GET-HELP" has just three, and its letters then set spelled.
        const auto number =
            ContactProgram::applyStep(dropLabel, ContactProgram::applyStep(dropExtension, input));
        const auto digits =
            std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits >= 3 && std::any_of(number.begin(), number.end(), isLetter))
            out |= bit(spelled);
    }
    return out;
}

ContactRules::ContactRules(ContactProgram single)
    : rules_{ContactRule{ContactGuard{}, std::move(single)}} {}

ContactRules::ContactRules(std::vector<ContactRule> rules)
    : rules_(std::move(rules)) {}

std::optional<ContactRules> ContactRules::fromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto program = value.find("program");
    std::optional<ContactProgram> single;
    // The assignment in the condition keeps the parsed program. A malformed one refuses the whole
    // object even if rules is present; a good one is then checked but not used.
    if (program != value.end() && !(single = programOf(*program)))
        return std::nullopt;
    const auto rules = value.find("rules");
    if (rules == value.end())
        return single ? std::optional(ContactRules(std::move(*single))) : std::nullopt;
    if (!rules->is_array() || rules->size() > maxRules)
        return std::nullopt;
    std::vector<ContactRule> out;
    for (const auto& rule : *rules) {
        if (!rule.is_object() || !rule.contains("program"))
            return std::nullopt;
        // A missing has or lacks means 0, no condition, while a malformed one refuses the whole
        // list. Skipping just that rule would let its inputs fall through to later rules.
        const auto has = rule.contains("has") ? bitsOf(rule.at("has")) : std::optional<std::uint32_t>(0);
        const auto lacks =
            rule.contains("lacks") ? bitsOf(rule.at("lacks")) : std::optional<std::uint32_t>(0);
        auto steps = programOf(rule.at("program"));
        if (!has || !lacks || !steps)
            return std::nullopt;
        out.push_back({{*has, *lacks}, std::move(*steps)});
    }
    return ContactRules(std::move(out));
}

ContactProgram ContactRules::single() const {
    // The rule that matches everything serves most inputs, then the first; a worker that knows no list
    // refuses a program with a step it lacks, so such a one is never given.
    std::vector<const ContactRule*> order;
    for (const auto& rule : rules_) {
        if (rule.when == ContactGuard{})
            order.push_back(&rule);
    }
    for (const auto& rule : rules_)
        order.push_back(&rule);
    for (const auto* rule : order) {
        if (rule->program.knownToEveryWorker())
            return rule->program;
    }
    return ContactProgram();
}

nlohmann::json ContactRules::toJson() const {
    nlohmann::json out = {{"kind", kindName(TaskKind::contactCleanup)}, {"program", single().names()}};
    // Written even when there are no rules, so that fromJson reads back an empty list instead of
    // turning program into a rule that matches everything.
    auto& list = out["rules"] = nlohmann::json::array();
    for (const auto& rule : rules_)
        list.push_back({{"has", namesOf(rule.when.has)},
                        {"lacks", namesOf(rule.when.lacks)},
                        {"program", rule.program.names()}});
    return out;
}

// Where guards overlap, the lowest index wins. The list's size means no match, so callers must
// test for it before indexing; bestPlace gives it a slot of its own.
std::size_t ContactRules::ruleFor(std::uint32_t features) const {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].when.matches(features))
            return i;
    }
    return rules_.size();
}

std::string ContactRules::apply(std::string_view input) const {
    const std::size_t rule = ruleFor(ContactGuard::features(input));
    return rule < rules_.size() ? rules_[rule].program.apply(input) : std::string(input);
}

// Each example the new rule matches is booked under the index that serves it now. Placed at p, the
// rule wins the examples booked at p or later, so the gain at p is the sum of the bookings from p
// to the end.
ContactRules::Placement ContactRules::bestPlace(const ContactRule& rule,
                                                const std::vector<Example>& examples) const {
    // Put at `p`, the rule takes over exactly the inputs it matches that no rule before `p` does, so
    // every place is scored in one pass over the examples.
    std::vector<std::int64_t> gainFrom(rules_.size() + 1, 0);
    std::int64_t right = 0;
    for (const auto& example : examples) {
        const auto features = ContactGuard::features(example.input);
        const std::size_t now = ruleFor(features);
        const bool wasRight = (now < rules_.size() ? rules_[now].program.apply(example.input)
                                                   : example.input) == example.output;
        right += wasRight ? 1 : 0;
        // Books +1 when the new rule mends a wrong answer, -1 when it spoils a right one and 0
        // when the outcome stays the same.
        if (rule.when.matches(features))
            gainFrom[now] +=
                (rule.program.apply(example.input) == example.output ? 1 : 0) - (wasRight ? 1 : 0);
    }
    std::vector<std::int64_t> at(rules_.size() + 1);
    std::int64_t gain = 0;
    // Sums from the back: with two rules and gainFrom {-1, 2, 0}, at becomes {1, 2, 0}. If 5
    // examples were right before, places 0, 1 and 2 give 6, 7 and 5, and the result is {1, 7}.
    // Testing p before the decrement lets the unsigned index reach 0 and stop.
    for (std::size_t p = rules_.size() + 1; p-- > 0;) {
        gain += gainFrom[p];
        at[p] = gain;
    }
    Placement best{0, static_cast<std::size_t>(right + at[0])};
    for (std::size_t p = 1; p <= rules_.size(); ++p) {
        // Strictly greater, so a tie keeps the earlier place.
        if (right + at[p] > static_cast<std::int64_t>(best.right))
            best = {p, static_cast<std::size_t>(right + at[p])};
    }
    return best;
}

// Changes a copy and leaves this list as it was. A position past the end is cut to the end, which
// keeps the insert iterator in range.
ContactRules ContactRules::with(const ContactRule& rule, std::size_t position) const {
    auto rules = rules_;
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(std::min(position, rules.size())), rule);
    return ContactRules(std::move(rules));
}

} // namespace oskel::learning
