// SPDX-License-Identifier: MIT
#include "learning/RoutingLanguage.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace oskel::learning::routing {
namespace {

using Random = SeededRandom;

struct Intent {
    const char* team;
    std::vector<const char*> phrases;
};

/// What each team is asked, in several wordings; a phrase reads on into what it is about.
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
         {"please delete", "I want to close", "I no longer need", "I need to deactivate", "please shut down",
          "I wish to terminate"}},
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
        {"sales",
         {"I would like a quote for", "can you give me a price for", "how much would it cost to buy",
          "what is the volume discount on", "do you offer bulk pricing for", "please send an offer for"}},
        {"sales",
         {"I want to book a demo of", "can someone show me around", "I would like a trial of",
          "is there a free sample of", "can I test drive", "we want a presentation of"}},
        {"sales",
         {"we are a school interested in", "our company wants to buy",
          "we would like to become a reseller of", "I want to partner with you on",
          "our team needs fifty licences for", "we plan to roll out"}},
        {"sales",
         {"is it possible to upgrade to", "what is the difference between the models of",
          "which model should I buy instead of", "do you have a cheaper option than",
          "will there be a new version of", "when will you restock"}},
        {"sales",
         {"I want to speak to a sales person about", "please have an account manager call me about",
          "I have a question before buying", "is there a student discount for", "can I pre-order",
          "do you sell wholesale"}},
        {"sales",
         {"what does the business edition of", "we compare offers and consider",
          "is a volume licence available for", "could you match a competitor price on",
          "I saw an advert and want", "is financing possible for"}},
        {"privacy",
         {"please send me a copy of all data you hold on", "I want to download my data from",
          "under data protection law I request access to", "what personal information do you store about",
          "give me an export of my records in", "I request the logs you keep about"}},
        {"privacy",
         {"stop sending me marketing emails about", "unsubscribe me from the newsletter about",
          "I never consented to messages about", "remove me from your mailing list for",
          "I do not want promotional calls about", "stop tracking me through"}},
        {"privacy",
         {"your cookie banner ignores my choice on", "I object to the profiling in",
          "why does the app share my location from", "who are the third parties receiving data from",
          "I found my details leaked from", "there was a data breach involving"}},
        {"privacy",
         {"I want my personal data erased from", "please forget everything about me in",
          "delete the voice recordings stored by", "anonymise my history in", "remove the photos you keep of",
          "I withdraw my consent for"}},
        {"privacy",
         {"who can see the camera footage of", "is my data sold to advertisers by",
          "the privacy policy changed without notice for", "I want to opt out of analytics in",
          "my child's data must be removed from", "the data protection officer should look at"}},
    };
    return table;
}

/// A made-up product: one of many names on one of many devices, named by every team's customers.
std::string product(Random& random) {
    static constexpr std::array brands = {"Nimbra", "Quolla", "Vesk",   "Tarnis", "Brivo",  "Kesta",
                                          "Lumio",  "Orvane", "Palix",  "Zentro", "Corvi",  "Amsel",
                                          "Frell",  "Hoxby",  "Isolde", "Jarvo",  "Moskit", "Ruuna"};
    static constexpr std::array devices = {"router",  "tablet",     "speaker",  "camera",  "laptop",
                                           "lamp",    "keyboard",   "earbuds",  "watch",   "printer",
                                           "monitor", "thermostat", "doorbell", "scooter", "blender"};
    static constexpr std::array models = {"", "", "", " mini", " pro", " 2", " max", " lite", " S10", " X3"};
    return std::string(random.pick(brands)) + random.pick(models) + " " + random.pick(devices);
}

/// An order number in groups of two digits, as shops print them: a million of them, none a word.
std::string orderNumber(Random& random) {
    auto digits = [&] { return std::to_string(10 + random.below(90)); };
    static constexpr std::array prefixes = {"order ", "order #", "order no. ", "order number ", "#"};
    return random.pick(prefixes) + digits() + "-" + digits() + "-" + digits();
}

/// The case number a help form stamps on a request, in the same groups of two digits.
std::string caseNumber(Random& random) {
    auto digits = [&] { return std::to_string(10 + random.below(90)); };
    static constexpr std::array shapes = {" (case %)", " ref %", " [ticket %]", " - case %"};
    std::string out = random.pick(shapes);
    out.replace(out.find('%'), 1, digits() + "-" + digits() + "-" + digits());
    return out;
}

std::string date(Random& random) {
    static constexpr std::array months = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    return std::to_string(1 + random.below(28)) + " " + random.pick(months);
}

/// What a request is about: each team's own things, which other teams' requests also mention.
std::string topic(std::size_t team, Random& random) {
    static constexpr std::array tiers = {"basic",   "plus",   "premium", "family",
                                         "student", "annual", "monthly", "business"};
    switch (team) {
    case 0: {
        static constexpr std::array things = {"my subscription", "my credit card",    "last month",
                                              "the family plan", "my bank statement", "the direct debit"};
        switch (random.below(4)) {
        case 0:
            return std::string("the ") + random.pick(tiers) + " plan";
        case 1:
            return "the invoice of " + date(random);
        default:
            return random.pick(things);
        }
    }
    case 1: {
        static constexpr std::array things = {"my account",     "my profile",       "my work account",
                                              "the admin user", "my old account",   "the shared login",
                                              "my user name",   "the kids' profile"};
        return random.chance(25) ? "the account I made on " + date(random) : std::string(random.pick(things));
    }
    case 2: {
        static constexpr std::array things = {"the mobile app",   "my tablet",          "the desktop client",
                                              "the photo editor", "the settings page",  "my phone",
                                              "the web site",     "the latest firmware"};
        return random.chance(50) ? "the " + product(random) : std::string(random.pick(things));
    }
    case 3: {
        static constexpr std::array things = {"my order",     "the replacement", "my parcel",
                                              "the gift box", "the return",      "the spare parts"};
        switch (random.below(4)) {
        case 0:
        case 1:
            return orderNumber(random);
        case 2:
            return "the " + product(random) + " I ordered on " + date(random);
        default:
            return random.pick(things);
        }
    }
    case 4: {
        static constexpr std::array things = {"the business plan",       "the bulk discount",
                                              "your enterprise licence", "the reseller programme",
                                              "the partner deal",        "a school licence"};
        return random.chance(50) ? std::to_string(10 + random.below(90)) + " units of the " + product(random)
                                 : std::string(random.pick(things));
    }
    default: {
        static constexpr std::array things = {"my personal data",    "the cookies on your site",
                                              "my data export",      "the marketing emails",
                                              "my location history", "my stored voice recordings"};
        return random.chance(30) ? "the recordings of my " + product(random)
                                 : std::string(random.pick(things));
    }
    }
}

/// Words a customer may use instead, so that one phrase reads in many ways.
const std::map<std::string_view, std::vector<std::string_view>>& synonyms() {
    static const std::map<std::string_view, std::vector<std::string_view>> table = {
        {"charged", {"billed", "debited"}},
        {"twice", {"two times", "double"}},
        {"refund", {"reimbursement", "repayment"}},
        {"money", {"cash", "funds"}},
        {"invoice", {"bill", "statement"}},
        {"receipt", {"proof of purchase", "sales slip"}},
        {"cancel", {"stop", "end", "terminate"}},
        {"subscription", {"membership", "contract"}},
        {"payment", {"transaction", "charge"}},
        {"declined", {"refused", "rejected"}},
        {"fee", {"charge", "cost"}},
        {"password", {"passcode", "passphrase"}},
        {"locked", {"shut", "blocked"}},
        {"delete", {"remove", "erase"}},
        {"hacked", {"compromised", "broke into"}},
        {"crashes", {"freezes", "dies", "stops"}},
        {"crashing", {"freezing", "dying"}},
        {"error", {"fault", "failure"}},
        {"bug", {"defect", "glitch"}},
        {"slow", {"sluggish", "laggy"}},
        {"install", {"set up", "load"}},
        {"update", {"upgrade", "patch"}},
        {"package", {"parcel", "box", "shipment"}},
        {"delivery", {"shipment", "drop-off"}},
        {"arrived", {"come", "turned up", "shown up"}},
        {"late", {"delayed", "overdue"}},
        {"courier", {"driver", "delivery man"}},
        {"damaged", {"broken", "crushed", "smashed"}},
        {"tracking", {"trace", "follow-up"}},
        {"address", {"location", "destination"}},
        {"quote", {"estimate", "quotation"}},
        {"price", {"cost", "rate"}},
        {"discount", {"reduction", "deal"}},
        {"demo", {"demonstration", "walkthrough"}},
        {"buy", {"purchase", "get"}},
        {"data", {"information", "details"}},
        {"marketing", {"promotional", "advertising"}},
        {"emails", {"messages", "mails"}},
        {"consent", {"permission", "agreement"}},
        {"personal", {"private"}},
        {"want", {"would like", "wish", "need"}},
        {"need", {"require", "want"}},
        {"please", {"kindly", "pls"}},
        {"cannot", {"can't", "can not"}},
        {"help", {"assist", "support"}},
        {"app", {"application", "program"}},
        {"screen", {"display"}},
        {"company", {"firm", "business"}},
        {"trial", {"test period", "free month"}},
    };
    return table;
}

std::string paraphrased(std::string_view phrase, Random& random) {
    std::string out;
    std::size_t start = 0;
    while (start <= phrase.size()) {
        const auto end = std::min(phrase.find(' ', start), phrase.size());
        const auto word = phrase.substr(start, end - start);
        const auto alternatives = synonyms().find(word);
        if (!out.empty())
            out += ' ';
        if (alternatives != synonyms().end() && random.chance(50))
            out += random.pick(alternatives->second);
        else
            out += word;
        start = end + 1;
    }
    return out;
}

std::size_t teamIndex(const char* team) {
    const auto& all = teams();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), team) - all.begin());
}

/// One letter dropped or two swapped in one word of three or more letters: what a hurried typist sends.
std::string typo(std::string text, Random& random) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        auto letter = [&](std::size_t at) { return text[at] >= 'a' && text[at] <= 'z'; };
        if ((i == 0 || text[i - 1] == ' ') && letter(i) && letter(i + 1) && letter(i + 2))
            starts.push_back(i);
    }
    if (starts.empty())
        return text;
    const std::size_t at = random.pick(starts) + 1;
    if (random.chance(50))
        text.erase(at, 1);
    else
        std::swap(text[at], text[at + 1]);
    return text;
}

/// The words of a phrase that carry its meaning, as someone typing in a hurry keeps them.
std::string fragment(std::string_view phrase) {
    static constexpr std::array skipped = {
        "i",   "the",  "a",    "an",   "my",    "me",   "you",    "your",  "is",   "was",  "for",   "of",
        "to",  "in",   "on",   "with", "it",    "am",   "are",    "can",   "do",   "does", "there", "we",
        "our", "this", "that", "from", "would", "like", "please", "about", "when", "will", "have"};
    std::string out;
    std::size_t start = 0;
    while (start <= phrase.size()) {
        const auto end = std::min(phrase.find(' ', start), phrase.size());
        std::string word(phrase.substr(start, end - start));
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (!word.empty() && std::find(skipped.begin(), skipped.end(), lower) == skipped.end())
            out += (out.empty() ? "" : " ") + lower;
        start = end + 1;
    }
    return out;
}

/// Requests that a verb and its object decide together: each verb and each object belongs to several
/// teams, so no single word routes them, only the pair.
struct Verb {
    std::array<const char*, 3> words;
};
constexpr std::array<Verb, 12> verbs = {{{{"change", "alter", "modify"}},
                                         {{"cancel", "stop", "call off"}},
                                         {{"update", "refresh", "renew"}},
                                         {{"check", "verify", "confirm"}},
                                         {{"remove", "delete", "drop"}},
                                         {{"transfer", "move", "switch"}},
                                         {{"add", "attach", "include"}},
                                         {{"reset", "restore", "redo"}},
                                         {{"replace", "swap", "exchange"}},
                                         {{"freeze", "pause", "suspend"}},
                                         {{"share", "forward", "hand over"}},
                                         {{"review", "inspect", "audit"}}}};
constexpr std::array<Verb, 15> objects = {{{{"address", "postcode", "street"}},
                                           {{"plan", "tier", "bundle"}},
                                           {{"card", "bank details", "direct debit"}},
                                           {{"password", "passcode", "pin code"}},
                                           {{"app", "software", "firmware"}},
                                           {{"order", "parcel", "shipment"}},
                                           {{"data", "records", "history"}},
                                           {{"licence", "seats", "quote"}},
                                           {{"email", "username", "login"}},
                                           {{"device", "router", "tablet"}},
                                           {{"voucher", "coupon", "gift card"}},
                                           {{"warranty", "guarantee", "insurance"}},
                                           {{"settings", "preferences", "options"}},
                                           {{"photos", "files", "documents"}},
                                           {{"contract", "agreement", "terms"}}}};

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

} // namespace

const std::vector<std::string>& teams() {
    static const std::vector<std::string> all = {"billing",  "accounts", "technical",
                                                 "shipping", "sales",    "privacy"};
    return all;
}

std::size_t intentCount() {
    return intents().size() + verbs.size() * objects.size();
}

Request request(Random& random) {
    static constexpr std::array openings = {
        "Hello, ",        "Hi team, ", "Urgent: ",      "Quick question: ", "Sorry to bother you but ",
        "Good morning. ", "Hey, ",     "Dear support, "};
    static constexpr std::array endings = {" again",
                                           " since yesterday",
                                           " this week",
                                           " and I need help",
                                           " please help",
                                           " for the third time",
                                           " as soon as possible",
                                           " today",
                                           " after the weekend"};
    static constexpr std::array asides = {"I have been a customer for years.",
                                          "This is the second time I write.",
                                          "Thanks in advance.",
                                          "Your chat was closed.",
                                          "I tried calling but nobody answered.",
                                          "Have a nice day.",
                                          "My colleague had the same thing.",
                                          "Nothing on your FAQ helps."};
    static constexpr std::array noise = {
        " Sent from my phone", " thx", " !!!", " :(", " ...", " ok?", " asap", " Regards", " Cheers", " br"};
    static constexpr std::array names = {"Maria",  "John",  "Priya", "Omar", "Yuki",  "Lars",
                                         "Fatima", "Diego", "Nora",  "Chen", "Grace", "Ivan",
                                         "Leila",  "Pablo", "Zoe",   "Tariq"};
    static constexpr std::array questions = {"Can you tell me why ", "Could you check why ", "Any idea why ",
                                             "Is it normal that "};
    // Half the requests are decided by a verb and its object together.
    if (random.chance(50)) {
        static constexpr std::array forms = {"Please %v the %o for ", "%v my %o for ",
                                             "How to %v the %o of ",  "%v %o - ",
                                             "Can you %v the %o on ", "Could you %v the %o of "};
        const std::size_t verb = random.below(verbs.size());
        const std::size_t object = random.below(objects.size());
        const std::size_t team = (verb + 2 * object) % teams().size();
        std::string text = random.pick(forms);
        text.replace(text.find("%v"), 2, random.pick(verbs[verb].words));
        text.replace(text.find("%o"), 2, random.pick(objects[object].words));
        const std::size_t about = random.chance(30) ? team : random.below(teams().size());
        text = capitalised(text + topic(about, random) + (random.chance(30) ? random.pick(noise) : "") +
                           caseNumber(random));
        if (random.chance(25))
            text = typo(std::move(text), random);
        return {std::move(text), teams()[team],
                static_cast<int>(intents().size() + verb * objects.size() + object)};
    }
    const std::size_t intent = random.below(intents().size());
    const auto& entry = intents()[intent];
    const std::size_t own = teamIndex(entry.team);
    // One in three names another team's thing: the words that make routing by topic alone fail.
    const std::size_t about =
        random.chance(33) ? (own + 1 + random.below(teams().size() - 1)) % teams().size() : own;
    const std::string phrase = paraphrased(random.pick(entry.phrases), random);
    const std::string thing = topic(about, random);
    std::string text;
    switch (random.below(10)) {
    case 0: // the topic first
        text = "About " + thing + ": " + phrase + " it" + random.pick(endings) + ".";
        break;
    case 1: // a question
        text = std::string(random.pick(questions)) + phrase + " " + thing + "?";
        break;
    case 2: // a fragment
        text = fragment(phrase) + " - " + thing + random.pick(noise);
        break;
    case 3: // two sentences
        text = random.chance(50)
                   ? std::string(random.pick(asides)) + " " + capitalised(phrase + " " + thing) + "."
                   : capitalised(phrase + " " + thing) + ". " + random.pick(asides);
        break;
    case 4: // signed, with chatter
        text = std::string(random.pick(openings)) + phrase + " " + thing + random.pick(endings) + "." +
               random.pick(noise) + " - " + random.pick(names);
        break;
    default: // the help form's own wording
        text = std::string(random.chance(60) ? "" : random.pick(openings)) + phrase + " " + thing +
               (random.chance(50) ? "" : random.pick(endings));
        break;
    }
    // Every request bears its case number, so that two customers' requests are never one text.
    text = capitalised(std::move(text)) + caseNumber(random);
    if (random.chance(25))
        text = typo(std::move(text), random);
    if (random.chance(8))
        text = typo(std::move(text), random);
    return {std::move(text), entry.team, static_cast<int>(intent)};
}

bool heldOut(std::string_view text) {
    return SeededRandom::hash(text) % 5 == 0;
}

std::optional<Request> streamRequest(std::uint64_t seed, std::uint64_t index) {
    SeededRandom random(SeededRandom::mix(seed, index));
    auto drawn = request(random);
    if (heldOut(drawn.text))
        return std::nullopt;
    return drawn;
}

} // namespace oskel::learning::routing
