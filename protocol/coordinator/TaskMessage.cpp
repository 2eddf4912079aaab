// SPDX-License-Identifier: MIT
#include "protocol/coordinator/TaskMessage.h"

#include "protocol/coordinator/IssuanceRecord.h"

#include <algorithm>
#include <stdexcept>

namespace oskel::protocol::coordinator {

using learning::Example;
using learning::Task;
using learning::TaskKind;

namespace {

// Turns tasks into JSON and back for two uses: task set files, whose tasks carry check examples,
// and the training message, which omits them. Both readers go through parseTask, which tests a
// field before storing it and stops at the first bad one with a text in problem. parseTaskSet
// throws that text, while parseTrainingJson drops it and answers nullopt. trainingJson writes the
// keys that parseTask reads, so a key added to one of them needs its counterpart in the other.
constexpr std::size_t maxExamples = 1000;
// Counted in bytes, so a text of non-ASCII characters reaches the limit sooner. Input and output
// are measured separately.
constexpr std::size_t maxTextLength = 1000;
// The largest "of" in a pairSlice. It also keeps both numbers far below the 32 bits they are
// narrowed to.
constexpr std::uint64_t maxPairSlices = 1024;

// One bad item refuses the whole list. An empty array passes here, and parseTask turns it down.
std::optional<std::vector<Example>> parseExamples(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > maxExamples)
        return std::nullopt;
    std::vector<Example> examples;
    for (const auto& item : value) {
        if (!item.is_object())
            return std::nullopt;
        const auto input = item.find("input");
        const auto output = item.find("output");
        if (input == item.end() || output == item.end() || !input->is_string() || !output->is_string())
            return std::nullopt;
        Example example{input->get<std::string>(), output->get<std::string>()};
        if (example.input.size() > maxTextLength || example.output.size() > maxTextLength)
            return std::nullopt;
        examples.push_back(std::move(example));
    }
    return examples;
}

nlohmann::json examplesJson(const std::vector<Example>& examples) {
    auto array = nlohmann::json::array();
    for (const auto& example : examples)
        array.push_back({{"input", example.input}, {"output", example.output}});
    return array;
}

// Takes 1 to 64 plain tokens and keeps their order; a repeated name is kept too.
std::optional<std::vector<std::string>> parseTeams(const nlohmann::json& value) {
    if (!value.is_array() || value.empty() || value.size() > 64)
        return std::nullopt;
    std::vector<std::string> teams;
    for (const auto& item : value) {
        if (!item.is_string() || !isPlainToken(item.get<std::string>()))
            return std::nullopt;
        teams.push_back(item.get<std::string>());
    }
    return teams;
}

/// Shared by both readers; `withCheck` is true for a task set file.
std::optional<Task> parseTask(const nlohmann::json& value, bool withCheck, std::string& problem) {
    if (!value.is_object()) {
        problem = "a task is not an object";
        return std::nullopt;
    }
    Task task;
    // The id is read first so that the later problem texts can name the task.
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string() || !isPlainToken(id->get<std::string>())) {
        problem = "a task has no plain id";
        return std::nullopt;
    }
    task.id = id->get<std::string>();
    const auto kind = value.find("kind");
    // A missing kind, one that is not a string and an unknown name all end as nullopt, and so
    // share one problem text.
    const auto parsedKind = kind != value.end() && kind->is_string()
                                ? learning::parseTaskKind(kind->get<std::string>())
                                : std::nullopt;
    if (!parsedKind) {
        problem = "task " + task.id + " has an unknown kind";
        return std::nullopt;
    }
    task.kind = *parsedKind;
    // The key is optional, but when present it must hold a plain token: a bad value refuses the
    // task and is not skipped.
    const auto collection = value.find("collectionKind");
    if (collection != value.end()) {
        if (!collection->is_string() || !isPlainToken(collection->get<std::string>())) {
            problem = "task " + task.id + " names no plain collection kind";
            return std::nullopt;
        }
        task.collectionKind = collection->get<std::string>();
    }
    // These keys are read for routing tasks only; under another kind they are ignored, whatever
    // they hold.
    if (task.kind == TaskKind::requestRouting) {
        const auto teams = value.find("teams");
        auto parsed = teams != value.end() ? parseTeams(*teams) : std::nullopt;
        if (!parsed) {
            problem = "task " + task.id + " lists no valid teams";
            return std::nullopt;
        }
        task.teams = std::move(*parsed);
        // Which part of the space of pair rules to search; without it, all of it.
        const auto slice = value.find("pairSlice");
        if (slice != value.end()) {
            // If slice is not an object, the end iterators are mere placeholders; the is_object
            // test that opens the condition below rejects it before either is dereferenced.
            const auto index = slice->is_object() ? slice->find("index") : slice->end();
            const auto of = slice->is_object() ? slice->find("of") : slice->end();
            // The type tests must come before the get calls, so that a negative number or a
            // fraction is refused and not converted. The index counts from 0: with "of" at 4, the
            // indexes 0 to 3 pass and 4 is refused.
            if (!slice->is_object() || index == slice->end() || of == slice->end() ||
                !index->is_number_unsigned() || !of->is_number_unsigned() || of->get<std::uint64_t>() == 0 ||
                of->get<std::uint64_t>() > maxPairSlices ||
                index->get<std::uint64_t>() >= of->get<std::uint64_t>()) {
                problem = "task " + task.id + " names no valid part of the pair rules";
                return std::nullopt;
            }
            task.pairSlice = index->get<std::uint32_t>();
            task.pairSlices = of->get<std::uint32_t>();
        }
        const auto search = value.find("search");
        if (search != value.end()) {
            const auto seed = search->is_object() ? search->find("seed") : search->end();
            const auto requests = search->is_object() ? search->find("requests") : search->end();
            // The count is compared at 64 bits before it is narrowed to 32, so 4294967297 is
            // refused where it would otherwise become 1. Zero requests pass.
            if (!search->is_object() || seed == search->end() || requests == search->end() ||
                !seed->is_number_unsigned() || !requests->is_number_unsigned() ||
                requests->get<std::uint64_t>() > maxSearchRequests) {
                problem = "task " + task.id + " names no valid requests to search";
                return std::nullopt;
            }
            task.searchSeed = seed->get<std::uint64_t>();
            task.searchRequests = requests->get<std::uint32_t>();
        }
    }
    const auto train = value.find("train");
    auto trainExamples = train != value.end() ? parseExamples(*train) : std::nullopt;
    if (!trainExamples || trainExamples->empty()) {
        problem = "task " + task.id + " has no valid training examples";
        return std::nullopt;
    }
    task.train = std::move(*trainExamples);
    // For a training message these keys are not looked at, so one that carries them is still
    // accepted and its task.check is left untouched.
    if (withCheck) {
        const auto check = value.find("check");
        auto checkExamples = check != value.end() ? parseExamples(*check) : std::nullopt;
        if (!checkExamples || checkExamples->empty()) {
            problem = "task " + task.id + " has no valid check examples";
            return std::nullopt;
        }
        task.check = std::move(*checkExamples);
        const auto threshold = value.find("passThreshold");
        // Without the key, the threshold that Task starts with stands.
        if (threshold != value.end()) {
            if (!threshold->is_number() || threshold->get<double>() <= 0.0 ||
                threshold->get<double>() > 1.0) {
                problem = "task " + task.id + " has a pass threshold outside (0, 1]";
                return std::nullopt;
            }
            task.passThreshold = threshold->get<double>();
        }
    }
    if (task.kind == TaskKind::requestRouting) {
        // This runs last because it needs the teams and both lists. Names must match exactly, so
        // the output "Billing" does not fit a team "billing". In a training message only the train
        // list has anything to test.
        auto known = [&](const Example& e) {
            return std::find(task.teams.begin(), task.teams.end(), e.output) != task.teams.end();
        };
        if (!std::all_of(task.train.begin(), task.train.end(), known) ||
            !std::all_of(task.check.begin(), task.check.end(), known)) {
            problem = "task " + task.id + " routes an example to a team it does not list";
            return std::nullopt;
        }
    }
    return task;
}

} // namespace

// One bad task fails the whole set, while an empty array gives an empty vector. Ids are not
// compared with one another.
std::vector<Task> parseTaskSet(const nlohmann::json& document) {
    const auto tasks = document.is_object() ? document.find("tasks") : document.end();
    if (!document.is_object() || tasks == document.end() || !tasks->is_array())
        throw std::runtime_error("the file holds no \"tasks\" array");
    std::vector<Task> out;
    for (const auto& value : *tasks) {
        std::string problem;
        auto task = parseTask(value, true, problem);
        if (!task)
            throw std::runtime_error(problem);
        out.push_back(std::move(*task));
    }
    return out;
}

nlohmann::json trainingJson(const Task& task) {
    nlohmann::json out = {
        {"id", task.id}, {"kind", learning::kindName(task.kind)}, {"train", examplesJson(task.train)}};
    if (task.kind == TaskKind::requestRouting) {
        out["teams"] = task.teams;
        // A single slice is the whole space, which the reader already assumes when the key is
        // absent.
        if (task.pairSlices > 1)
            out["pairSlice"] = {{"index", task.pairSlice}, {"of", task.pairSlices}};
        // With no requests to draw, the seed is not sent either.
        if (task.searchRequests > 0)
            out["search"] = {{"seed", task.searchSeed}, {"requests", task.searchRequests}};
    }
    // An empty string would fail the reader's isPlainToken test and refuse the whole task, so the
    // key is left out.
    if (!task.collectionKind.empty())
        out["collectionKind"] = task.collectionKind;
    return out;
}

std::optional<Task> parseTrainingJson(const nlohmann::json& value) {
    std::string problem;
    return parseTask(value, false, problem);
}

} // namespace oskel::protocol::coordinator
