// SPDX-License-Identifier: MIT
#include "TaskGenerator.h"

#include "learning/RoutingLanguage.h"
#include "learning/SeededRandom.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace oskel::coordinator {
namespace {

using learning::Example;
using learning::Task;
using learning::TaskKind;

using learning::SeededRandom;
namespace routing = learning::routing;
using Random = SeededRandom;

std::uint64_t mix(std::uint64_t seed, std::uint64_t salt) {
    return SeededRandom::mix(seed, salt);
}

constexpr std::size_t contactPeople = 2400;
constexpr std::size_t phoneNumbers = 2400;
constexpr std::size_t emailAddresses = 2400;
constexpr std::size_t routingSealed = 2500;
/// Large, as the collection keeps a pair rule only where it raises accuracy on this pool: one that holds
/// none of its requests is lost however often workers find it. Against 10,000, twice as many keep the
/// rarer pair rules that raise sealed accuracy from about 79 % to 85 %; twice that again gains under a
/// point more, for half as much again per merge.
constexpr std::size_t routingValidation = 20000;
constexpr std::size_t sealedShare = 5;     ///< One in five of each pool is the sealed test pool,
constexpr std::size_t validationShare = 5; ///< and one in five the validation pool the checks come from.
constexpr std::size_t contactTrain = 12;
constexpr std::size_t contactCheck = 12;
constexpr std::size_t routingTrain = 256;
constexpr std::size_t routingCheck = 48;
constexpr double contactPass = 0.75;
constexpr double routingPass = 0.25;
constexpr std::uint32_t routingPairSlices = 16;
constexpr std::string_view idPrefix = "generated-";

// --- Contact cleanup: people's names in the shapes of the shipped set. ---

constexpr std::array givenNames = {
    "john",     "mary",      "alice",   "bob",    "carlos",       "ellen",     "peter", "anna",  "li",
    "kate",     "sam",       "maria",   "tom",    "nora",         "emily",     "luis",  "ana",   "sarah",
    "ken",      "grace",     "ada",     "alan",   "martin",       "rosa",      "omar",  "yuki",  "ivan",
    "fatima",   "noah",      "leila",   "chen",   "diego",        "hana",      "olga",  "pablo", "zara",
    "amir",     "bea",       "colin",   "dana",   "eli",          "farah",     "gus",   "hugo",  "iris",
    "jonas",    "kim",       "lars",    "mei",    "nils",         "otto",      "priya", "quinn", "ravi",
    "sofia",    "tariq",     "uma",     "vera",   "wen",          "xavier",    "yara",  "zoe",   "mary-jane",
    "jean-luc", "anna-lena", "min-jun", "ji-woo", "marie-claire", "hans-peter"};

constexpr std::array surnames = {
    "smith",  "wong",    "mendez",   "page",     "parker",   "schmidt", "wei",      "lopez",  "hanks",
    "ephron", "johnson", "garcia",   "park",     "williams", "ito",     "brown",    "turing", "hopper",
    "king",   "baker",   "nguyen",   "kowalski", "rossi",    "haddad",  "silva",    "novak",  "berg",
    "tanaka", "okafor",  "petrov",   "larsen",   "moreau",   "fischer", "quinn",    "reyes",  "sato",
    "costa",  "murphy",  "jensen",   "dubois",   "weber",    "ali",     "khan",     "cohen",  "evans",
    "o'neil", "o'brien", "d'angelo", "o'connor", "d'souza",  "o'hara",  "o'malley", "d'arcy"};

constexpr std::array particles = {"de", "de la", "van", "van der", "von", "di",
                                  "da", "du",    "le",  "del",     "dos", "ten"};

constexpr std::array honorifics = {"Dr. ", "dr ", "Mr ",    "MR. ",  "Mrs. ", "mrs ",
                                   "ms. ", "Ms ", "PROF. ", "Prof ", "Miss ", "miss "};

constexpr std::array notes = {"work", "home", "old", "new", "office", "personal", "main"};
constexpr std::array suffixes = {"Jr.", "jr", "Sr.", "III", "PhD", "MD", "Esq."};

/// The shapes a person's name is written in, each cleaned by a pipeline of its own: "John Smith",
/// "SMITH, john", "Dr. John Smith", "SMITH, JOHN (work)", "Dr. John Smith, PhD", "Smith, Dr. John (home)",
/// "\"Smith, John, Jr.\";", "john_smith (old)" and "'Smith, Dr. John, PhD';".
enum ContactShape {
    firstLast,
    lastComma,
    withHonorific,
    lastCommaNote,
    honorificSuffix,
    lastCommaHonorificNote,
    quotedWithSuffix,
    handleWithNote,
    quotedHonorificSuffix,
    contactShapes
};

/// Capitals at the start of each word and after a hyphen or an apostrophe: Mary-Jane O'Neil.
std::string titled(std::string_view text) {
    std::string out;
    bool start = true;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            out.push_back(start ? static_cast<char>(lower - 'a' + 'A') : lower);
            start = false;
        } else {
            out.push_back(c);
            start = c == ' ' || c == '-' || c == '\'';
        }
    }
    return out;
}

std::string cased(std::string_view word, Random& random) {
    std::string out(word);
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    switch (random.below(6)) {
    case 0:
        std::transform(out.begin(), out.end(), out.begin(), upper);
        break;
    case 1:
        out = titled(out);
        break;
    case 2: // jOHN: the caps-lock slip.
        std::transform(out.begin(), out.end(), out.begin(), upper);
        if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
            out[0] = static_cast<char>(out[0] - 'A' + 'a');
        break;
    case 3:
        for (auto& c : out) {
            if (random.chance(40))
                c = upper(c);
        }
        break;
    default:
        break; // lower case, as typed in a hurry
    }
    return out;
}

std::string gap(Random& random) {
    static constexpr std::array gaps = {" ", " ", " ", "  ", "   ", "\t", " \t"};
    return random.pick(gaps);
}

std::string join(const std::vector<std::string>& words, Random& random) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += gap(random);
        out += cased(words[i], random);
    }
    return out;
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start)
            out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/// A person as the list of lower-case given names and the family name with its particle.
struct Person {
    std::vector<std::string> given;
    std::string family;
};

Person makePerson(Random& random) {
    Person person;
    person.given.push_back(random.pick(givenNames));
    if (random.chance(20))
        person.given.push_back(random.pick(givenNames));
    std::string family = random.pick(surnames);
    if (random.chance(15))
        family += std::string("-") + random.pick(surnames);
    if (random.chance(20))
        family = std::string(random.pick(particles)) + " " + family;
    person.family = family;
    return person;
}

std::string fullName(const Person& person) {
    std::string out;
    for (const auto& name : person.given)
        out += name + " ";
    return titled(out + person.family);
}

std::string note(Random& random) {
    std::string word = cased(random.pick(notes), random);
    return random.chance(50) ? "(" + word + ")" : "[" + word + "]";
}

std::string suffix(Random& random) {
    static constexpr std::array joins = {", ", " ", ",", " , "};
    return std::string(random.pick(joins)) + cased(random.pick(suffixes), random);
}

std::string render(const Person& person, int shape, Random& random) {
    std::string lead = random.chance(50) ? std::string(1 + random.below(2), ' ') : "";
    std::string tail = random.chance(50) ? std::string(1 + random.below(2), ' ') : "";
    const std::string honorific = random.pick(honorifics);
    static constexpr std::array commas = {", ", ",", " , ", ",  "};
    const std::string family = join(splitWords(person.family), random);
    const std::string given = join(person.given, random);
    switch (shape) {
    case lastComma:
        return lead + family + random.pick(commas) + given + tail;
    case lastCommaNote:
        return lead + family + random.pick(commas) + given + gap(random) + note(random) + tail;
    case lastCommaHonorificNote:
        return lead + family + random.pick(commas) + honorific + given + gap(random) + note(random) + tail;
    case quotedWithSuffix:
    case quotedHonorificSuffix: {
        static constexpr std::array quotes = {"\"", "'", "\"", "''"};
        static constexpr std::array ends = {";", ",", ".", ""};
        const std::string quote = random.pick(quotes);
        return lead + quote + family + random.pick(commas) +
               (shape == quotedHonorificSuffix ? honorific : "") + given + suffix(random) + quote +
               random.pick(ends) + tail;
    }
    case handleWithNote: {
        // A user name: the words joined by underscores or dots, sometimes doubled.
        static constexpr std::array separators = {"_", ".", "__", "._", "."};
        std::vector<std::string> words = person.given;
        for (auto& word : splitWords(person.family))
            words.push_back(word);
        std::string out;
        for (std::size_t i = 0; i < words.size(); ++i)
            out += (i > 0 ? std::string(random.pick(separators)) : "") + cased(words[i], random);
        return lead + out + gap(random) + note(random) + tail;
    }
    default:
        break;
    }
    std::vector<std::string> words = person.given;
    for (auto& word : splitWords(person.family))
        words.push_back(word);
    const bool titled = shape == withHonorific || shape == honorificSuffix;
    return lead + (titled ? honorific : "") + join(words, random) +
           (shape == honorificSuffix ? suffix(random) : "") + tail;
}

// --- Contact cleanup: phone numbers and e-mail addresses. ---

std::string phoneDigits(Random& random) {
    std::string digits;
    digits.push_back(static_cast<char>('2' + random.below(8)));
    for (int i = 0; i < 9; ++i)
        digits.push_back(static_cast<char>('0' + random.below(10)));
    return digits;
}

/// The shapes a phone number is written in: as typed, with an extension, with a label and letters for
/// digits ("Call: 1-555-GET-HELP"), dialled from abroad ("00 1 …"), and the last two together.
enum PhoneShape {
    phonePlain,
    phoneExtension,
    phoneVanity,
    phoneVanityExtension,
    phoneAbroad,
    phoneAbroadVanity,
    phoneShapes
};

/// Some digits as a letter of their key, as on a keypad: the last four at least.
std::string spelled(const std::string& digits, std::size_t from, Random& random) {
    static constexpr std::array<std::string_view, 10> keys = {"",    "",    "ABC",  "DEF", "GHI",
                                                              "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
    std::string out = digits;
    for (std::size_t i = from; i < out.size(); ++i) {
        const auto key = keys[static_cast<std::size_t>(out[i] - '0')];
        if (!key.empty() && (i + 4 >= out.size() || random.chance(50)))
            out[i] = key[random.below(key.size())];
    }
    return out;
}

std::string renderPhone(const std::string& digits, int shape, Random& random) {
    const bool vanity = shape == phoneVanity || shape == phoneVanityExtension || shape == phoneAbroadVanity;
    const std::string d = vanity ? spelled(digits, 3, random) : digits;
    const std::string a = d.substr(0, 3), b = d.substr(3, 3), c = d.substr(6);
    static constexpr std::array countries = {"", "", "", "+1 ", "1 ", "+1-", "+1."};
    static constexpr std::array abroad = {"00 1 ", "001 ", "00-1-", "001-", "00 1-"};
    static constexpr std::array labels = {
        "Tel: ", "Phone: ", "Office: ", "Mobile (work): ", "Call: ", "tel.: ", "Home:"};
    static constexpr std::array extensions = {" ext. ", " ext ", " x", " x ", " #", " EXT. ", " X"};
    const std::string shapes[] = {"(" + a + ") " + b + "-" + c,
                                  a + "." + b + "." + c,
                                  a + "-" + b + "-" + c,
                                  a + " " + b + " " + c,
                                  a + b + c,
                                  "(" + a + ")" + b + "-" + c};
    std::string lead = random.chance(50) ? std::string(1 + random.below(2), ' ') : "";
    std::string tail = random.chance(50) ? std::string(1 + random.below(2), ' ') : "";
    const bool labelled = vanity || (shape == phoneAbroad && random.chance(50));
    const std::string label = labelled ? random.pick(labels) : "";
    const std::string country =
        shape == phoneAbroad || shape == phoneAbroadVanity ? random.pick(abroad) : random.pick(countries);
    const bool extended = shape == phoneExtension || shape == phoneVanityExtension ||
                          shape == phoneAbroadVanity || (shape == phoneAbroad && random.chance(50));
    const std::string extension =
        extended ? random.pick(extensions) + std::to_string(1 + random.below(999)) : "";
    return lead + label + country + random.pick(shapes) + extension + tail;
}

constexpr std::array mailDomains = {"example.com",        "mail.example.org", "example.net",
                                    "post.example.co.uk", "corp.example.com", "example.io"};

/// A lower-case address: a local part made of a person's names, at one of the example domains.
std::string makeAddress(Random& random) {
    std::string given = random.pick(givenNames);
    std::string family = random.pick(surnames);
    std::erase(family, '\'');
    std::erase(given, '-');
    static constexpr std::array joins = {".", "_", "", "-"};
    std::string local = random.chance(30) ? given : given + random.pick(joins) + family;
    if (random.chance(25))
        local += std::to_string(random.below(100));
    return local + "@" + random.pick(mailDomains);
}

/// The shapes an address is written in: as typed, with a name ("Sales <…>"), spelled out ("… at … dot
/// com"), a name around a mail link, spelled out with a note, a mail link with a subject, quoted in a
/// list, spelled out inside a name, and that as a mail link with a subject.
enum EmailShape {
    emailTidy,
    emailNamed,
    emailSpoken,
    emailNamedLink,
    emailSpokenNote,
    emailLinkQuery,
    emailQuoted,
    emailNamedSpoken,
    emailNamedSpokenLink,
    emailShapes
};

std::string spoken(const std::string& local, const std::string& domain, Random& random) {
    static constexpr std::array ats = {" at ", " [at] ", " (at) ", " AT ", " At "};
    static constexpr std::array dots = {" dot ", " [dot] ", " (dot) ", " DOT ", " Dot "};
    const std::string dot = random.pick(dots);
    std::string out;
    for (const char c : local + random.pick(ats) + domain) {
        if (c == '.')
            out += dot;
        else
            out.push_back(c);
    }
    return out;
}

std::string renderAddress(const std::string& address, int shape, Random& random) {
    std::string mixed;
    for (const char c : address)
        mixed.push_back(random.chance(30) && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    const auto at = mixed.find('@');
    std::string local = mixed.substr(0, at);
    std::string domain = mixed.substr(at + 1);
    static constexpr std::array names = {"", "Sales ", "\"A. Person\" ", "Team Lead ", "J Doe "};
    static constexpr std::array tags = {"news", "work", "shop", "x1"};
    const std::string lead = random.chance(50) ? std::string(1 + random.below(2), ' ') : "";
    const std::string tail = random.chance(50) ? " " : "";
    if (shape == emailSpoken)
        return spoken(local, domain, random);
    if (shape == emailSpokenNote)
        return lead + spoken(local, domain, random) + gap(random) + note(random) + tail;
    if (random.chance(50))
        local += "+" + std::string(random.pick(tags));
    static constexpr std::array subjects = {"?subject=Hello", "?subject=Order%2012", "?cc=team@example.com",
                                            "?body=Hi"};
    if (shape == emailNamedSpoken)
        return std::string(random.pick(names)) + "<" + spoken(local, domain, random) + ">" + tail;
    if (shape == emailNamedSpokenLink)
        return std::string(random.pick(names)) + "<mailto:" + spoken(local, domain, random) +
               random.pick(subjects) + ">" + tail;
    const std::string plain = local + "@" + domain;
    switch (shape) {
    case emailNamed:
        return std::string(random.pick(names)) + "<" + plain + ">";
    case emailNamedLink:
        return std::string(random.pick(names)) + "<" + (random.chance(50) ? "MAILTO:" : "mailto:") + plain +
               ">" + (random.chance(50) ? ";" : "");
    case emailLinkQuery: {
        const std::string link = "mailto:" + plain + random.pick(subjects);
        return lead + (random.chance(50) ? "<" + link + ">" : link) + tail;
    }
    case emailQuoted: {
        static constexpr std::array ends = {";", ",", "", ";"};
        return lead + "\"" + (random.chance(50) ? "mailto:" : "") + plain + "\"" + random.pick(ends) + tail;
    }
    default:
        return lead + (random.chance(50) ? "mailto:" : "") + plain + tail;
    }
}

/// A person's given names as initials, then the family name: "J. R. Tolkien".
std::string initialsOf(const Person& person) {
    std::string out;
    for (const auto& name : person.given)
        out += std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + ". ";
    return out + titled(person.family);
}

// --- The kinds: one checkpoint, validation pool and sealed test pool each. ---

enum class Entity { person, phone, address, request };

struct KindSpec {
    const char* name;
    TaskKind family;
    Entity entity;
    int shapes; ///< Input shapes; each contact task trains and is checked on one.
};

const std::vector<KindSpec>& kindSpecs() {
    static const std::vector<KindSpec> table = {
        {"contact-names", TaskKind::contactCleanup, Entity::person, contactShapes},
        {"contact-initials", TaskKind::contactCleanup, Entity::person, contactShapes},
        {"contact-phones-dashes", TaskKind::contactCleanup, Entity::phone, phoneShapes},
        {"contact-phones-parens", TaskKind::contactCleanup, Entity::phone, phoneShapes},
        {"contact-phones-international", TaskKind::contactCleanup, Entity::phone, phoneShapes},
        {"contact-emails", TaskKind::contactCleanup, Entity::address, emailShapes},
        {"request-routing", TaskKind::requestRouting, Entity::request, 1},
    };
    return table;
}

std::size_t specIndex(std::string_view kind) {
    const auto& specs = kindSpecs();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].name == kind)
            return i;
    }
    return specs.size();
}

/// An entity of a kind's pool, as the text it is kept as: a person "given…|family", digits, an address.
struct Rendered {
    std::string input;
    std::string output;
};

Person personOf(const std::string& kept) {
    const auto bar = kept.find('|');
    Person person;
    person.given = splitWords(kept.substr(0, bar));
    person.family = kept.substr(bar + 1);
    return person;
}

Rendered renderEntity(const std::string& kind, const std::string& kept, int shape, Random& random) {
    if (kind == "contact-names") {
        const Person person = personOf(kept);
        return {render(person, shape, random), fullName(person)};
    }
    if (kind == "contact-initials") {
        const Person person = personOf(kept);
        return {render(person, shape, random), initialsOf(person)};
    }
    if (kind == "contact-emails")
        return {renderAddress(kept, shape, random), kept};
    const std::string a = kept.substr(0, 3), b = kept.substr(3, 3), c = kept.substr(6);
    const std::string output = kind == "contact-phones-dashes"   ? a + "-" + b + "-" + c
                               : kind == "contact-phones-parens" ? "(" + a + ") " + b + "-" + c
                                                                 : "+1" + kept;
    return {renderPhone(kept, shape, random), output};
}

/// The distinct entities of a pool, made from `seed`.
std::vector<std::string> entities(Entity entity, std::size_t count, Random& random) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (std::size_t tries = 0; out.size() < count && tries < count * 20; ++tries) {
        std::string kept;
        if (entity == Entity::phone) {
            kept = phoneDigits(random);
        } else if (entity == Entity::address) {
            kept = makeAddress(random);
        } else {
            const Person person = makePerson(random);
            for (const auto& name : person.given)
                kept += (kept.empty() ? "" : " ") + name;
            kept += "|" + person.family;
        }
        // People are told apart as their names are written, so that no name is in two parts.
        const std::string key = entity == Entity::person ? fullName(personOf(kept)) : kept;
        if (seen.insert(key).second)
            out.push_back(std::move(kept));
    }
    return out;
}

} // namespace

struct TaskGenerator::Pool {
    std::string kind;
    TaskKind family = TaskKind::contactCleanup;
    int shapes = 1;
    /// Contact cleanup: the entities trained on, rendered afresh for each task.
    std::vector<std::string> train;
    std::vector<Example> validation;
    /// The shape each of `validation` was drawn in, so a task can check the shapes it trains on.
    std::vector<int> validationShapes;
    std::vector<Example> sealed;
};

const std::vector<std::string>& TaskGenerator::routingTeams() {
    return routing::teams();
}

const std::vector<std::string>& TaskGenerator::kinds() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& spec : kindSpecs())
            out.emplace_back(spec.name);
        return out;
    }();
    return names;
}

std::optional<TaskKind> TaskGenerator::familyOf(const std::string& kind) {
    const std::size_t index = specIndex(kind);
    return index < kindSpecs().size() ? std::optional(kindSpecs()[index].family) : std::nullopt;
}

TaskGenerator::TaskGenerator(std::uint64_t seed, std::uint32_t routingSearch)
    : seed_(seed)
    , routingSearch_(routingSearch) {
    for (std::size_t k = 0; k < kindSpecs().size(); ++k) {
        const auto& spec = kindSpecs()[k];
        Pool pool;
        pool.kind = spec.name;
        pool.family = spec.family;
        pool.shapes = spec.shapes;
        Random random(mix(seed, 1 + k));
        if (spec.entity == Entity::request) {
            // The held-out pools take the held-out part of the language, which no training request,
            // drawn here or by a worker, is from.
            const std::size_t heldOut = routingSealed + routingValidation;
            std::unordered_set<std::string> texts;
            for (std::size_t tries = 0; texts.size() < heldOut && tries < heldOut * 200; ++tries) {
                auto drawn = routing::request(random);
                if (!routing::heldOut(drawn.text) || !texts.insert(drawn.text).second)
                    continue;
                // One in five to the sealed pool, as the two are drawn, until it is full.
                if (texts.size() % 5 != 0 || pool.sealed.size() == routingSealed) {
                    pool.validation.push_back({std::move(drawn.text), std::move(drawn.team)});
                    pool.validationShapes.push_back(drawn.intent);
                } else {
                    pool.sealed.push_back({std::move(drawn.text), std::move(drawn.team)});
                }
            }
            pools_.push_back(std::move(pool));
            continue;
        }
        // Split by entity, so that no sealed or validation entity is trained on in any shape.
        const std::size_t count = spec.entity == Entity::phone     ? phoneNumbers
                                  : spec.entity == Entity::address ? emailAddresses
                                                                   : contactPeople;
        std::vector<std::string> kept = entities(spec.entity, count, random);
        if (pool.kind == "contact-initials") {
            // Initials stand for given names only, so family names with a particle stay out.
            std::erase_if(kept,
                          [](const std::string& e) { return e.find(' ', e.find('|')) != std::string::npos; });
        }
        random.shuffle(kept);
        const std::size_t total = kept.size();
        const std::size_t sealedCount = total / sealedShare;
        const std::size_t validationCount = total / validationShare;
        for (std::size_t i = 0; i < total; ++i) {
            Rendered example;
            int shape = 0;
            if (i < sealedCount + validationCount) {
                shape = static_cast<int>(random.below(static_cast<std::size_t>(spec.shapes)));
                example = renderEntity(pool.kind, kept[i], shape, random);
            }
            if (i < sealedCount) {
                pool.sealed.push_back({example.input, example.output});
            } else if (i < sealedCount + validationCount) {
                pool.validation.push_back({example.input, example.output});
                pool.validationShapes.push_back(shape);
            } else {
                pool.train.push_back(kept[i]);
            }
        }
        pools_.push_back(std::move(pool));
    }
}

TaskGenerator::~TaskGenerator() = default;
TaskGenerator::TaskGenerator(TaskGenerator&&) noexcept = default;

const TaskGenerator::Pool& TaskGenerator::pool(const std::string& kind) const {
    const std::size_t index = specIndex(kind);
    if (index >= pools_.size())
        throw std::out_of_range("no generated kind " + kind);
    return pools_[index];
}

std::string TaskGenerator::taskId(const std::string& kind, std::uint64_t index) {
    return std::string(idPrefix) + kind + "-" + std::to_string(index);
}

std::optional<std::pair<std::string, std::uint64_t>> TaskGenerator::parseId(const std::string& id) {
    if (id.compare(0, idPrefix.size(), idPrefix) != 0)
        return std::nullopt;
    const auto dash = id.rfind('-');
    const std::string kind = id.substr(idPrefix.size(), dash - idPrefix.size());
    const std::string digits = id.substr(dash + 1);
    if (specIndex(kind) >= kindSpecs().size() || digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto index = static_cast<std::uint64_t>(std::stoll(digits));
    if (taskId(kind, index) != id)
        return std::nullopt;
    return std::pair(kind, index);
}

std::uint64_t TaskGenerator::taskCount(const std::string& kind) const {
    const auto& p = pool(kind);
    if (p.family == TaskKind::requestRouting)
        return streamLength;
    return maxUses * p.train.size() / contactTrain;
}

int TaskGenerator::shapeCount(const std::string& kind) const {
    return pool(kind).shapes;
}

std::optional<Task> TaskGenerator::task(const std::string& kind, std::uint64_t index) const {
    const auto& p = pool(kind);
    if (index >= taskCount(kind))
        return std::nullopt;
    Random random(mix(seed_, 0x10000 + specIndex(kind) * 0x100000000ULL + index));
    Task task;
    task.id = taskId(kind, index);
    task.kind = p.family;
    task.collectionKind = kind;
    const bool routing = p.family == TaskKind::requestRouting;
    task.passThreshold = routing ? routingPass : contactPass;
    // Each task takes the next training entities in turn, so none is handed out more than `maxUses`
    // times. A contact task renders them all in one of its kind's shapes, the next one from task to task,
    // and is checked on that shape, so that concurrent tasks search for different shapes' programs.
    const int contactShape = static_cast<int>(index % static_cast<std::uint64_t>(p.shapes));
    std::set<int> shapes = {contactShape};
    const std::size_t per = routing ? routingTrain : contactTrain;
    std::set<int> trained;
    if (routing) {
        // Fresh requests from the task's own seed: the stream never runs out, and a held-out text is never
        // trained on.
        std::unordered_set<std::string> own;
        for (std::size_t tries = 0; task.train.size() < per && tries < per * 40; ++tries) {
            auto drawn = routing::request(random);
            if (routing::heldOut(drawn.text) || !own.insert(drawn.text).second)
                continue;
            trained.insert(drawn.intent);
            task.train.push_back({std::move(drawn.text), std::move(drawn.team)});
        }
    }
    for (std::size_t i = 0; !routing && i < per; ++i) {
        const std::size_t at = (index * per + i) % p.train.size();
        const auto rendered = renderEntity(kind, p.train[at], contactShape, random);
        task.train.push_back({rendered.input, rendered.output});
    }
    if (routing) {
        task.teams = routingTeams();
        // Consecutive tasks search different parts of the space of pair rules.
        task.pairSlices = routingPairSlices;
        task.pairSlice = static_cast<std::uint32_t>(index % routingPairSlices);
        task.searchSeed = random.next();
        task.searchRequests = routingSearch_;
        shapes = trained; // checked on the kinds of request it trains on
    }
    std::vector<std::size_t> fitting;
    for (std::size_t i = 0; i < p.validation.size(); ++i) {
        if (shapes.count(p.validationShapes[i]))
            fitting.push_back(i);
    }
    const std::size_t checks = routing ? routingCheck : contactCheck;
    for (std::size_t taken = 0; taken < checks && !fitting.empty(); ++taken) {
        const std::size_t at = random.below(fitting.size());
        task.check.push_back(p.validation[fitting[at]]);
        fitting[at] = fitting.back();
        fitting.pop_back();
    }
    return task;
}

const std::vector<Example>& TaskGenerator::validation(const std::string& kind) const {
    return pool(kind).validation;
}

const std::vector<Example>& TaskGenerator::sealedTest(const std::string& kind) const {
    return pool(kind).sealed;
}

} // namespace oskel::coordinator
