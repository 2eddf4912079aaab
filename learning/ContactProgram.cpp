// SPDX-License-Identifier: MIT
#include "learning/ContactProgram.h"

#include <algorithm>
#include <array>
#include <functional>

namespace oskel::learning {
namespace {

// Holds the table of small text steps and the programs that chain them. A program is a list of
// positions in that table; applying it feeds each step the text left by the one before, while
// names serve to write programs out and read them back. Many steps return their input unchanged
// when it lacks the shape they expect, so they can be tried on any text. Some steps only work
// after others have prepared the text, for example the phone patterns, which need bare digits.
// Character tests cover ASCII only.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char toUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Bytes outside A to Z stay as they are and the length does not change, so a position found in the
// lowered text is valid in the original; replaceWordNoCase depends on this.
std::string lowerText(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), toLower);
    return out;
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lowerText(s.substr(0, prefix.size())) == prefix;
}

std::string trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

// Blanks at the ends shrink to one space but do not vanish: " a \t b " becomes " a b ". Removing
// them takes trim.
std::string collapseSpaces(std::string_view s) {
    std::string out;
    bool inSpace = false;
    for (const char c : s) {
        if (isSpace(c)) {
            if (!inSpace)
                out.push_back(' ');
            inSpace = true;
        } else {
            out.push_back(c);
            inSpace = false;
        }
    }
    return out;
}

// Letters after the first of a word are lowered, and a period does not start a new word: "j.r.
// SMITH" becomes "J.r. Smith".
std::string titleCase(std::string_view s) {
    std::string out;
    bool wordStart = true;
    for (const char c : s) {
        if (isAlpha(c)) {
            out.push_back(wordStart ? toUpper(c) : toLower(c));
            wordStart = false;
        } else {
            out.push_back(c);
            // Hyphens and apostrophes start a new capital: Mary-Jane, O'Neil.
            wordStart = isSpace(c) || c == '-' || c == '\'';
        }
    }
    return out;
}

// The plus sign goes too, so "+1 (555) 010-1234" becomes "15550101234", the form dropCountryOne
// looks for.
std::string digitsOnly(std::string_view s) {
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), isDigit);
    return out;
}

bool allDigits(std::string_view s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), isDigit);
}

// Exactly eleven digits starting with 1 lose the 1. Any separator or plus sign makes the text fail
// the test and stay.
std::string dropCountryOne(std::string_view s) {
    return allDigits(s, 11) && s[0] == '1' ? std::string(s.substr(1)) : std::string(s);
}

// Each # takes the next digit, so "5550101234" with "###-###-####" gives "555-010-1234". The
// pattern may hold at most ten of them, since the digit index is not checked against the text.
std::string phonePattern(std::string_view s, std::string_view pattern) {
    if (!allDigits(s, 10))
        return std::string(s);
    std::string out;
    std::size_t next = 0;
    for (const char c : pattern)
        out.push_back(c == '#' ? s[next++] : c);
    return out;
}

// The result starts with a plus sign, so applying this a second time changes nothing.
std::string prefixPlusOne(std::string_view s) {
    return allDigits(s, 10) ? "+1" + std::string(s) : std::string(s);
}

std::string swapLastFirst(std::string_view s) {
    const auto comma = s.find(',');
    // Exactly one comma is required. "Smith, John, Jr." therefore stays until dropSuffix has made
    // it "Smith, John", which then becomes "John Smith".
    if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos)
        return std::string(s);
    const std::string last = trim(s.substr(0, comma));
    const std::string first = trim(s.substr(comma + 1));
    if (last.empty() || first.empty())
        return std::string(s);
    return first + " " + last;
}

std::string dropHonorific(std::string_view s) {
    static constexpr std::array<std::string_view, 6> titles = {"mr", "mrs", "ms", "dr", "prof", "miss"};
    std::string out = trim(s);
    // Repeats for stacked titles: "Prof. Dr. Ada" becomes "Dr. Ada", then "Ada". Each round
    // shortens the text, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto title : titles) {
            if (!startsWithNoCase(out, title))
                continue;
            std::size_t pos = title.size();
            if (pos < out.size() && out[pos] == '.')
                ++pos;
            // A blank must follow the title, which keeps "Drew" whole and lets "Mrs Ada" pass the
            // "mr" entry and match "mrs". A title standing alone stays, as the text was trimmed.
            if (pos < out.size() && isSpace(out[pos])) {
                out = trim(std::string_view(out).substr(pos));
                changed = true;
                break;
            }
        }
    }
    return out;
}

std::string stripMailto(std::string_view s) {
    return startsWithNoCase(s, "mailto:") ? std::string(s.substr(7)) : std::string(s);
}

std::string angleAddress(std::string_view s) {
    const auto open = s.find('<');
    const auto close = s.rfind('>');
    // The order is checked because a closing bracket before the opening one would make the length
    // below wrap around. Otherwise "Ada <a@b>" gives "a@b", and "<>" gives an empty text.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::string(s);
    return std::string(s.substr(open + 1, close - open - 1));
}

// The word must be in lower case and not empty, since an empty one would match without moving the
// position on. Matches are found in the lowered copy but the rest is copied from the original, so
// its case survives.
std::string replaceWordNoCase(std::string_view s, std::string_view word, std::string_view with) {
    const std::string lower = lowerText(s);
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto hit = lower.find(word, pos);
        if (hit == std::string::npos) {
            out.append(s.substr(pos));
            break;
        }
        out.append(s.substr(pos, hit - pos));
        out.append(with);
        pos = hit + word.size();
    }
    return out;
}

std::string deobfuscate(std::string_view s) {
    std::string out(s);
    // Spaced forms first, so that " [at] " loses its blanks along with the brackets.
    for (const auto* at : {" [at] ", " (at) ", " at ", "[at]", "(at)"})
        out = replaceWordNoCase(out, at, "@");
    for (const auto* dot : {" [dot] ", " (dot) ", " dot ", "[dot]", "(dot)"})
        out = replaceWordNoCase(out, dot, ".");
    return out;
}

std::string removeSpaces(std::string_view s) {
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return !isSpace(c); });
    return out;
}

// Blanks are not in the set, so a trailing space shields the punctuation before it: "a. " stays
// until it has been trimmed.
std::string trimPunctuation(std::string_view s) {
    auto isPunct = [](char c) {
        return c == '.' || c == ',' || c == ';' || c == ':' || c == '"' || c == '\'';
    };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isPunct(s[b]))
        ++b;
    while (e > b && isPunct(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string stripPlusTag(std::string_view s) {
    const auto at = s.find('@');
    if (at == std::string_view::npos)
        return std::string(s);
    // Only the part before the first @ is searched, so "a+x@b" becomes "a@b", while a plus sign
    // after the @ stays. A phone number has no @ and was returned above.
    const auto plus = s.substr(0, at).find('+');
    if (plus == std::string_view::npos)
        return std::string(s);
    return std::string(s.substr(0, plus)) + std::string(s.substr(at));
}

std::string initialGiven(std::string_view s) {
    // "John Ronald Tolkien" -> "J. R. Tolkien"; a single word stays.
    std::vector<std::string> words;
    std::string current;
    for (const char c : s) {
        // Runs of blanks and blanks at the ends give no empty words, so taking the first character
        // of a word below is always valid.
        if (isSpace(c)) {
            if (!current.empty())
                words.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        words.push_back(current);
    if (words.size() < 2)
        return std::string(s);
    std::string out;
    // Stops before the last word, which is kept in full. The surname therefore has to come last
    // already: "Tolkien, John" would give "T. John".
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const auto& w = words[i];
        out += w.size() == 2 && w[1] == '.' ? w : std::string(1, w[0]) + ".";
        out += ' ';
    }
    return out + words.back();
}

/// Bracketed notes such as "(work)" or "[home]": groups with a letter and no digit, so that an area code
/// in parentheses stays.
std::string dropNotes(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char open = s[i];
        const char close = open == '(' ? ')' : open == '[' ? ']' : '\0';
        // For a character that opens no bracket, the search is skipped and the character is copied
        // below. An opening bracket without a partner is copied the same way.
        const auto end = close ? s.find(close, i + 1) : std::string_view::npos;
        if (end != std::string_view::npos) {
            const auto inside = s.substr(i + 1, end - i - 1);
            // "(555) 010-1234 (work)" keeps the area code because of its digits and loses the
            // note, but the space before the note remains.
            if (std::any_of(inside.begin(), inside.end(), isAlpha) &&
                std::none_of(inside.begin(), inside.end(), isDigit)) {
                i = end + 1;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

/// A generational or degree suffix at the end, with its comma: "Smith, Jr." -> "Smith".
std::string dropSuffix(std::string_view s) {
    static constexpr std::array<std::string_view, 8> suffixes = {"jr", "sr",  "ii", "iii",
                                                                 "iv", "phd", "md", "esq"};
    std::string out = trim(s);
    // Goes round again for stacked suffixes: "Smith, Jr., MD" becomes "Smith, Jr." and then
    // "Smith".
    for (bool changed = true; changed;) {
        changed = false;
        std::string_view rest(out);
        // The period is left out for the comparison only; if no suffix matches, the text keeps it.
        if (!rest.empty() && rest.back() == '.')
            rest.remove_suffix(1);
        std::size_t start = rest.size();
        while (start > 0 && isAlpha(rest[start - 1]))
            --start;
        // Stops when the text does not end in a letter, or when it is a single word with nothing
        // before it, so "Jr" alone is not emptied. It also ensures that the text before the word
        // has a last character to look at.
        if (start == 0 || start == rest.size())
            break;
        const std::string word = lowerText(rest.substr(start));
        if (std::find(suffixes.begin(), suffixes.end(), word) == suffixes.end())
            break;
        std::string_view before = rest.substr(0, start);
        // The suffix must be set off by a blank or a comma, so "Smith-Jr" stays.
        if (!isSpace(before.back()) && before.back() != ',')
            break;
        while (!before.empty() && (isSpace(before.back()) || before.back() == ','))
            before.remove_suffix(1);
        if (before.empty())
            break;
        // The view points into out, so its text is copied into a new string before out is
        // replaced.
        out = std::string(before);
        changed = true;
    }
    return out;
}

/// Where a trailing phone extension starts ("ext. 12", "x12", "#12"), or npos.
std::size_t extensionStart(std::string_view s) {
    // Reads backwards over blanks, digits, blanks and one optional period. In "555-0101 ext. 12"
    // the digits start at 14 and the marker ends at 12, so "ext" is found at 9.
    std::size_t end = s.size();
    while (end > 0 && isSpace(s[end - 1]))
        --end;
    std::size_t digits = end;
    while (digits > 0 && isDigit(s[digits - 1]))
        --digits;
    if (digits == end)
        return std::string_view::npos;
    std::size_t marker = digits;
    while (marker > 0 && isSpace(s[marker - 1]))
        --marker;
    if (marker > 0 && s[marker - 1] == '.')
        --marker;
    for (const std::string_view word : {"ext", "x", "#"}) {
        // The length test comes first, since the subtraction would wrap around when fewer
        // characters than the word are left.
        if (marker < word.size() || lowerText(s.substr(marker - word.size(), word.size())) != word)
            continue;
        const std::size_t start = marker - word.size();
        // "x" inside a word ("fax12") is no marker, and a marker needs a number before it.
        if ((start > 0 && isAlpha(s[start - 1])) || start == 0)
            continue;
        return start;
    }
    return std::string_view::npos;
}

// A space before the marker is kept, so "555-0101 x12" gives "555-0101 " and still needs trim.
std::string dropExtension(std::string_view s) {
    const auto start = extensionStart(s);
    return start == std::string_view::npos ? std::string(s) : std::string(s.substr(0, start));
}

/// A leading label of words ending in a colon: "Office (main): …".
std::string dropLabel(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::string(s);
    const auto label = s.substr(0, colon);
    // A digit or any other sign in front of the first colon means it is not a label, so "12:30"
    // stays. "mailto:" does pass as one.
    const bool words = std::all_of(label.begin(), label.end(), [](char c) {
        return isAlpha(c) || isSpace(c) || c == '(' || c == ')' || c == '.';
    });
    // At least one letter is needed, so "():" is no label. The blank after the colon stays:
    // "Office: 555" gives " 555".
    return words && std::any_of(label.begin(), label.end(), isAlpha) ? std::string(s.substr(colon + 1))
                                                                     : std::string(s);
}

/// Letters as the digits of a telephone keypad: "GET-HELP" -> "438-4357".
std::string keypadDigits(std::string_view s) {
    // One digit for each letter from a to z; g is at index 6 and gives 4. Every letter in the text
    // is replaced, so "x12" would become "912" and an extension has to be dropped before this
    // step.
    static constexpr std::string_view keys = "22233344455566677778889999";
    std::string out(s);
    for (auto& c : out) {
        if (isAlpha(c))
            c = keys[static_cast<std::size_t>(toLower(c) - 'a')];
    }
    return out;
}

// A text of zeros only is returned as it is rather than emptied, and a blank in front hides the
// zeros behind it.
std::string dropLeadingZeros(std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string(s) : std::string(s.substr(first));
}

std::string separatorsToSpaces(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '_', ' ');
    std::replace(out.begin(), out.end(), '.', ' ');
    return out;
}

std::string dropQuery(std::string_view s) {
    // Without a question mark, find returns npos and substr then takes the whole text.
    return std::string(s.substr(0, s.find('?')));
}

struct Primitive {
    std::string_view name;
    std::function<std::string(std::string_view)> apply;
    bool everyWorker = true; ///< Known to workers from before rule lists too.
};

// Built once, on the first call. A step is its position here, and the search uses that order to
// choose between commuting steps, so moving an entry can change which pipeline is found.
const std::vector<Primitive>& primitives() {
    static const std::vector<Primitive> table = {
        {"trim", trim},
        {"collapseSpaces", collapseSpaces},
        {"digitsOnly", digitsOnly},
        {"dropCountryOne", dropCountryOne},
        {"phoneDashes", [](std::string_view s) { return phonePattern(s, "###-###-####"); }},
        {"phoneParens", [](std::string_view s) { return phonePattern(s, "(###) ###-####"); }},
        {"phoneDots", [](std::string_view s) { return phonePattern(s, "###.###.####"); }},
        {"prefixPlusOne", prefixPlusOne},
        {"swapLastFirst", swapLastFirst},
        {"dropHonorific", dropHonorific},
        {"stripMailto", stripMailto},
        {"angleAddress", angleAddress},
        {"deobfuscate", deobfuscate},
        {"removeSpaces", removeSpaces},
        {"trimPunctuation", trimPunctuation},
        {"stripPlusTag", stripPlusTag},
        {"initialGiven", initialGiven},
        {"dropNotes", dropNotes, false},
        {"dropSuffix", dropSuffix, false},
        {"dropExtension", dropExtension, false},
        {"dropLabel", dropLabel, false},
        {"keypadDigits", keypadDigits, false},
        {"dropLeadingZeros", dropLeadingZeros, false},
        {"separatorsToSpaces", separatorsToSpaces, false},
        {"dropQuery", dropQuery, false},
        // Case last: where two orders fit the examples, the search keeps the one that changes case after
        // the words are in place, which also holds for "Smith,john".
        {"lower", lowerText},
        {"upper",
         [](std::string_view s) {
             std::string out(s);
             std::transform(out.begin(), out.end(), out.begin(), toUpper);
             return out;
         }},
        {"titleCase", titleCase},
    };
    return table;
}

} // namespace

std::size_t ContactProgram::primitiveCount() {
    return primitives().size();
}

// A step past the end of the table throws std::out_of_range. The names are string literals, so the
// returned view stays valid.
std::string_view ContactProgram::primitiveName(Step step) {
    return primitives().at(step).name;
}

std::optional<ContactProgram::Step> ContactProgram::primitiveByName(std::string_view name) {
    const auto& table = primitives();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].name == name)
            return static_cast<Step>(i);
    }
    return std::nullopt;
}

// A single step marked false in the table is enough to make this false; an empty program gives
// true.
bool ContactProgram::knownToEveryWorker() const {
    return std::all_of(steps_.begin(), steps_.end(),
                       [](Step step) { return primitives().at(step).everyWorker; });
}

std::string ContactProgram::applyStep(Step step, std::string_view input) {
    return primitives().at(step).apply(input);
}

// The steps are not checked here; one outside the table throws only when it is used.
ContactProgram::ContactProgram(std::vector<Step> steps)
    : steps_(std::move(steps)) {}

// All or nothing: one unknown name, or a list longer than the limit, gives no program at all. An
// empty list gives a valid program that changes nothing.
std::optional<ContactProgram> ContactProgram::fromNames(const std::vector<std::string>& names) {
    if (names.size() > maxLength)
        return std::nullopt;
    std::vector<Step> steps;
    for (const auto& name : names) {
        const auto step = primitiveByName(name);
        if (!step)
            return std::nullopt;
        steps.push_back(*step);
    }
    return ContactProgram(std::move(steps));
}

std::vector<std::string> ContactProgram::names() const {
    std::vector<std::string> out;
    for (const auto step : steps_)
        out.emplace_back(primitiveName(step));
    return out;
}

// The order matters: digitsOnly, dropCountryOne and phoneDashes turn "1 (555) 010-1234" into
// "15550101234", "5550101234" and "555-010-1234", while phoneDashes first would have left the text
// alone.
std::string ContactProgram::apply(std::string_view input) const {
    std::string value(input);
    for (const auto step : steps_)
        value = applyStep(step, value);
    return value;
}

} // namespace oskel::learning
