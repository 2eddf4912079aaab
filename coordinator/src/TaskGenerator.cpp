// SPDX-License-Identifier: MIT
#include "TaskGenerator.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string_view>

namespace oskel::coordinator {
namespace {

using learning::Example;
using learning::Task;
using learning::TaskKind;

/// SplitMix64: small, fast and the same everywhere, unlike the standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <typename List> const auto& pick(const List& list) { return list[below(std::size(list))]; }
    template <typename List> void shuffle(List& list) {
        for (std::size_t i = list.size(); i > 1; --i)
            std::swap(list[i - 1], list[below(i)]);
    }

private:
    std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t seed, std::uint64_t salt) {
    return Random(seed ^ (salt * 0xd1342543de82ef95ULL)).next();
}

constexpr std::size_t contactPeople = 2400;
constexpr std::size_t routingRequests = 9000;
constexpr std::size_t heldOutShare = 5; ///< One in five of the pool is held out.
constexpr std::size_t contactTrain = 8;
constexpr std::size_t contactCheck = 12;
constexpr std::size_t routingTrain = 16;
constexpr std::size_t routingCheck = 48;
constexpr double passThreshold = 0.5;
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

enum ContactShape { firstLast, lastComma, withHonorific, contactShapes };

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

Person parsePerson(const std::string& lowerFull, std::size_t givenCount) {
    const auto words = splitWords(lowerFull);
    Person person;
    person.given.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(givenCount));
    for (std::size_t i = givenCount; i < words.size(); ++i)
        person.family += (person.family.empty() ? "" : " ") + words[i];
    return person;
}

std::string render(const Person& person, int shape, Random& random) {
    std::string lead = random.chance(30) ? std::string(1 + random.below(2), ' ') : "";
    std::string tail = random.chance(30) ? std::string(1 + random.below(2), ' ') : "";
    if (shape == lastComma) {
        static constexpr std::array commas = {", ", ",", " , ", ",  "};
        return lead + join(splitWords(person.family), random) + random.pick(commas) +
               join(person.given, random) + tail;
    }
    std::vector<std::string> words = person.given;
    for (auto& word : splitWords(person.family))
        words.push_back(word);
    const std::string prefix = shape == withHonorific ? random.pick(honorifics) : "";
    return lead + prefix + join(words, random) + tail;
}

int contactShape(Random& random) {
    const auto roll = random.below(100);
    return roll < 25 ? lastComma : roll < 45 ? withHonorific : firstLast;
}

// --- Request routing: requests for four teams, in several wordings, some naming another team's things. ---

struct Intent {
    const char* team;
    std::vector<const char*> phrases;
};

const std::vector<Intent>& intents() {
    static const std::vector<Intent> table = {
        {"billing",
         {"I was charged twice for", "there is a double charge for", "my card was billed two times for",
          "I see the same payment twice for", "the bank shows a duplicate transaction for",
          "you took the payment twice for"}},
        {"billing",
         {"I would like a refund for", "please give me my money back for", "I want a reimbursement for",
          "can you refund", "I am still owed a credit for", "when will the refund arrive for"}},
        {"billing",
         {"I need an invoice for", "please send a receipt for", "the invoice shows the wrong amount for",
          "I need a copy of the bill for", "the tax on the invoice is wrong for",
          "our accountant needs statements for"}},
        {"billing",
         {"I want to cancel the subscription for", "stop the monthly fee for",
          "the renewal price went up for", "I was overcharged on the plan for",
          "why did the price increase for", "please downgrade the pricing tier of"}},
        {"billing",
         {"my payment was declined for", "the checkout will not take my card for",
          "the transaction failed for", "paypal keeps rejecting the purchase of",
          "my voucher code was not applied to", "the discount is missing on"}},
        {"billing",
         {"I was billed after the trial ended for", "an unexpected fee appeared for",
          "there is a hidden cost on", "I never authorised the charge for", "a surcharge was added to",
          "the currency conversion fee is wrong for"}},
        {"accounts",
         {"I forgot the password for", "I need to reset the password of", "the password is not accepted for",
          "I cannot remember my credentials for", "the reset link expired for",
          "I never got the password email for"}},
        {"accounts",
         {"I cannot log in to", "the sign in page rejects me for", "I am locked out of",
          "my login fails every time for", "it says my username is unknown for",
          "access is denied when I enter"}},
        {"accounts",
         {"I want to change the email address on", "please update the username of",
          "I need to rename the profile of", "how do I edit the personal details of",
          "my surname is misspelled in", "please correct the birthday stored in"}},
        {"accounts",
         {"please delete", "I want to close", "remove all my data from", "I need to deactivate",
          "erase my personal information from", "I wish to terminate"}},
        {"accounts",
         {"the verification code never comes for", "two factor authentication blocks me from",
          "the authenticator lost its codes for", "I need to disable the security question on",
          "my recovery phone changed for", "the captcha never accepts me on"}},
        {"accounts",
         {"someone hacked", "there was a suspicious sign in to", "an unknown device logged into",
          "I think a stranger took over", "my identity was stolen through", "please lock down"}},
        {"technical",
         {"the app crashes when I open", "it keeps crashing whenever I use", "there is a crash on startup of",
          "the program quits unexpectedly in", "it closes itself every minute in",
          "a fatal exception kills"}},
        {"technical",
         {"I get error 500 from", "an error message appears in", "there is a bug in",
          "something broke with the latest update of", "a glitch corrupts the files of",
          "the error code 0x80 shows in"}},
        {"technical",
         {"the screen freezes on", "everything is very slow and laggy in", "a blank white screen shows on",
          "the page will not load for", "the buttons stop responding in", "scrolling stutters badly in"}},
        {"technical",
         {"sync stopped working for", "uploads time out for", "the connection drops constantly on",
          "notifications never arrive from", "the download is stuck at ninety percent for",
          "bluetooth pairing fails with"}},
        {"technical",
         {"the installer fails on", "I cannot install the update for", "the setup wizard hangs for",
          "the new version is incompatible with", "the driver is outdated for",
          "the plugin will not activate in"}},
        {"technical",
         {"the battery drains fast since installing", "the fan runs loud because of",
          "the microphone is not detected by", "the camera shows a black image in",
          "the speaker crackles while using", "the keyboard shortcut is broken in"}},
        {"shipping",
         {"my package has not arrived for", "the delivery is late for", "the courier never came with",
          "I am still waiting on the shipment of", "the estimated arrival date passed for",
          "nothing was delivered yet for"}},
        {"shipping",
         {"the tracking number does not work for", "where is the parcel with", "I cannot track",
          "the tracking page shows nothing for", "the carrier website has no record of",
          "the status is stuck in transit for"}},
        {"shipping",
         {"the box arrived damaged with", "the parcel came broken with",
          "I received the wrong item instead of", "the contents were missing from the delivery of",
          "the packaging was crushed for", "a different colour was sent for"}},
        {"shipping",
         {"I need to change the delivery address for", "please ship to another address",
          "can the courier deliver to my office", "I want express shipping for", "please hold at the depot",
          "can a neighbour receive"}},
        {"shipping",
         {"customs is holding", "the import duty letter came for", "the warehouse lost",
          "the postman left a note about", "the pickup point refused", "the locker code does not open for"}},
        {"shipping",
         {"I want to send back", "how do I return", "please arrange a collection for",
          "the return label is missing from", "the exchange has not been dispatched for",
          "I need a prepaid label for"}},
    };
    return table;
}

/// What a request is about: each team's own things, which other teams' requests also mention.
const std::vector<std::vector<const char*>>& topics() {
    static const std::vector<std::vector<const char*>> table = {
        {"my subscription", "the annual plan", "my credit card", "the premium tier", "last month",
         "the family plan"},
        {"my account", "my profile", "my work account", "the admin user", "my old account",
         "the shared login"},
        {"the mobile app", "my tablet", "the desktop client", "the photo editor", "the settings page",
         "my phone"},
        {"my order", "order 4471", "the replacement", "my parcel", "the gift box", "the return"},
    };
    return table;
}

std::size_t teamIndex(const char* team) {
    const auto& teams = TaskGenerator::routingTeams();
    return static_cast<std::size_t>(std::find(teams.begin(), teams.end(), team) - teams.begin());
}

std::string request(std::size_t intent, Random& random) {
    static constexpr std::array openings = {
        "", "", "", "Hello, ", "Hi team, ", "Urgent: ", "Quick question: ", "Sorry to bother you but "};
    static constexpr std::array endings = {"",
                                           "",
                                           "",
                                           " again",
                                           " since yesterday",
                                           " this week",
                                           " and I need help",
                                           " please help",
                                           " for the third time"};
    const auto& entry = intents()[intent];
    const std::size_t own = teamIndex(entry.team);
    // One in three names another team's thing: the words that make routing by topic alone fail.
    const std::size_t topic = random.chance(33) ? (own + 1 + random.below(3)) % 4 : own;
    std::string text = std::string(random.pick(openings)) + random.pick(entry.phrases) + " " +
                       random.pick(topics()[topic]) + random.pick(endings);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

/// `count` examples of `pool` whose shape is in `shapes`, without repeats.
std::vector<Example> draw(const std::vector<TaskGenerator::Drawn>& pool, const std::set<int>& shapes,
                          std::size_t count, Random& random) {
    std::vector<std::size_t> fitting;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (shapes.count(pool[i].shape))
            fitting.push_back(i);
    }
    std::vector<Example> out;
    for (std::size_t taken = 0; taken < count && !fitting.empty(); ++taken) {
        const std::size_t at = random.below(fitting.size());
        out.push_back(pool[fitting[at]].example);
        fitting[at] = fitting.back();
        fitting.pop_back();
    }
    return out;
}

} // namespace

const std::vector<std::string>& TaskGenerator::routingTeams() {
    static const std::vector<std::string> teams = {"billing", "accounts", "technical", "shipping"};
    return teams;
}

TaskGenerator::TaskGenerator(std::uint64_t seed)
    : seed_(seed) {
    // Contact pool: distinct people, split by person, so a held-out name is never trained on in any shape.
    Random people(mix(seed, 1));
    std::vector<std::pair<std::string, std::size_t>> lowerNames; // full name in lower case, given count
    std::set<std::string> seen;
    for (std::size_t tries = 0; lowerNames.size() < contactPeople && tries < contactPeople * 20; ++tries) {
        const Person person = makePerson(people);
        std::string lower;
        for (const auto& name : person.given)
            lower += name + " ";
        lower += person.family;
        if (seen.insert(titled(lower)).second)
            lowerNames.emplace_back(lower, person.given.size());
    }
    people.shuffle(lowerNames);
    const std::size_t contactHeld = lowerNames.size() / heldOutShare;
    for (std::size_t i = 0; i < lowerNames.size(); ++i) {
        const Person person = parsePerson(lowerNames[i].first, lowerNames[i].second);
        if (i < contactHeld) {
            const int shape = contactShape(people);
            contactHeldOut_.push_back({{render(person, shape, people), fullName(person)}, shape});
        } else {
            contactTrainPeople_.emplace_back(person.given, person.family);
        }
    }

    // Routing pool: distinct request texts, split by text.
    Random requests(mix(seed, 2));
    std::vector<Drawn> all;
    std::set<std::string> texts;
    for (std::size_t tries = 0; all.size() < routingRequests && tries < routingRequests * 20; ++tries) {
        const std::size_t intent = requests.below(intents().size());
        std::string text = request(intent, requests);
        if (texts.insert(text).second)
            all.push_back({{std::move(text), intents()[intent].team}, static_cast<int>(intent)});
    }
    requests.shuffle(all);
    const std::size_t routingHeld = all.size() / heldOutShare;
    routingHeldOut_.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(routingHeld));
    routingTrain_.assign(all.begin() + static_cast<std::ptrdiff_t>(routingHeld), all.end());

    for (const auto& drawn : contactHeldOut_)
        contactHeldOutExamples_.push_back(drawn.example);
    for (const auto& drawn : routingHeldOut_)
        routingHeldOutExamples_.push_back(drawn.example);
}

TaskKind TaskGenerator::kindAt(std::uint64_t index) {
    return index % 2 == 0 ? TaskKind::contactCleanup : TaskKind::requestRouting;
}

std::string TaskGenerator::taskId(std::uint64_t index) {
    const char* kind = kindAt(index) == TaskKind::contactCleanup ? "contact" : "routing";
    return std::string(idPrefix) + kind + "-" + std::to_string(index);
}

std::int64_t TaskGenerator::indexOf(const std::string& id) {
    if (id.compare(0, idPrefix.size(), idPrefix) != 0)
        return -1;
    const auto dash = id.rfind('-');
    const std::string digits = id.substr(dash + 1);
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const auto index = std::stoll(digits);
    return taskId(static_cast<std::uint64_t>(index)) == id ? index : -1;
}

Task TaskGenerator::task(std::uint64_t index) const {
    Random random(mix(seed_, 1000 + index));
    Task task;
    task.id = taskId(index);
    task.passThreshold = passThreshold;
    if (kindAt(index) == TaskKind::contactCleanup) {
        task.kind = TaskKind::contactCleanup;
        // Each task trains and checks on a few of the shapes, so what it teaches shows in its own checks.
        std::set<int> shapes = {firstLast};
        if (random.chance(50))
            shapes.insert(lastComma);
        if (random.chance(50))
            shapes.insert(withHonorific);
        const std::vector<int> shapeList(shapes.begin(), shapes.end());
        for (std::size_t i = 0; i < contactTrain; ++i) {
            const auto& [given, family] = random.pick(contactTrainPeople_);
            const Person person{given, family};
            task.train.push_back({render(person, random.pick(shapeList), random), fullName(person)});
        }
        task.check = draw(contactHeldOut_, shapes, contactCheck, random);
    } else {
        task.kind = TaskKind::requestRouting;
        task.teams = routingTeams();
        // Two of the kinds of request of each team.
        constexpr std::size_t perTeam = 6;
        std::set<int> chosen;
        for (std::size_t team = 0; team < 4; ++team) {
            const std::size_t first = random.below(perTeam);
            chosen.insert(static_cast<int>(team * perTeam + first));
            chosen.insert(
                static_cast<int>(team * perTeam + (first + 1 + random.below(perTeam - 1)) % perTeam));
        }
        task.train = draw(routingTrain_, chosen, routingTrain, random);
        task.check = draw(routingHeldOut_, chosen, routingCheck, random);
    }
    return task;
}

const std::vector<learning::Example>& TaskGenerator::heldOut(learning::TaskKind kind) const {
    return kind == TaskKind::contactCleanup ? contactHeldOutExamples_ : routingHeldOutExamples_;
}

} // namespace oskel::coordinator
