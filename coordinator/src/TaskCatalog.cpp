// SPDX-License-Identifier: MIT
#include "TaskCatalog.h"

#include "protocol/Digest.h"
#include "protocol/coordinator/TaskMessage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace oskel::coordinator {

// Joins tasks read from JSON files with tasks made by a seeded generator, so that callers look
// both up by id or by kind. `load` builds the lists, team names, digests and stemmed pools in one
// pass, and its steps depend on each other's order. Afterwards the const methods read that state
// without a lock; what still changes is the store behind `made_`, which has its own mutex.
// `nextOffered` hands out ids, and `find` turns an id back into a full task, generating it on
// demand.
TaskCatalog::TaskCatalog(std::uint64_t seed, std::uint32_t routingSearch)
    : generator_(seed, routingSearch) {}

TaskCatalog TaskCatalog::load(const std::string& folder, std::uint64_t seed, std::uint32_t routingSearch) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code error;
    // A folder that cannot be opened yields the end iterator and sets `error`, so the loop is
    // skipped and the check below reports it.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    if (error)
        throw std::runtime_error("cannot read the task folder " + folder + ": " + error.message());
    // Directory order is unspecified; sorting fixes the order of offering and of the data that
    // `digestOf` hashes.
    std::sort(files.begin(), files.end());
    TaskCatalog catalog(seed, routingSearch);
    std::set<std::string> ids;
    for (const auto& file : files) {
        std::ifstream in(file);
        try {
            for (auto& task : protocol::coordinator::parseTaskSet(nlohmann::json::parse(in))) {
                // `ids` spans all files, so a repeat in another file is caught too. An id in the
                // generator's own form is refused as well, since `find` would otherwise have two
                // meanings for it.
                if (!ids.insert(task.id).second || TaskGenerator::parseId(task.id))
                    throw std::runtime_error("task " + task.id + " appears twice");
                // `familyOf` answers with the generator's family for such a kind, so a shipped
                // task of another family would be read wrongly.
                const auto family = TaskGenerator::familyOf(task.collection());
                if (family && *family != task.kind)
                    throw std::runtime_error("task " + task.id +
                                             " names a collection kind of another family");
                catalog.shipped_.push_back(std::move(task));
            }
        } catch (const std::exception& e) {
            // Puts the file's path before parse errors and the faults thrown above alike.
            throw std::runtime_error(file.string() + ": " + e.what());
        }
    }
    if (catalog.shipped_.empty())
        throw std::runtime_error("no tasks in " + folder);
    // One checkpoint serves every routing task, so each may answer with any team a routing task knows.
    catalog.routingTeams_ = TaskGenerator::routingTeams();
    // New teams go to the end, so the generator's first team stays at the front, where
    // `fallbackTeam` reads it.
    for (const auto& task : catalog.shipped_) {
        for (const auto& team : task.teams) {
            if (std::find(catalog.routingTeams_.begin(), catalog.routingTeams_.end(), team) ==
                catalog.routingTeams_.end())
                catalog.routingTeams_.push_back(team);
        }
    }
    // A second loop, as the team list must be complete before it is copied into each routing task.
    // `shipped_` no longer grows or moves its elements about, so the positions stored here stay
    // right.
    for (std::size_t i = 0; i < catalog.shipped_.size(); ++i) {
        auto& task = catalog.shipped_[i];
        if (task.kind == learning::TaskKind::requestRouting)
            task.teams = catalog.routingTeams_;
        const std::string kind = task.collection();
        if (std::find(catalog.kinds_.begin(), catalog.kinds_.end(), kind) == catalog.kinds_.end())
            catalog.kinds_.push_back(kind);
        catalog.shippedByKind_[kind].push_back(i);
        // Only kinds unknown to the generator pool their tasks' checks; the others are judged on
        // the generator's validation pool.
        if (!TaskGenerator::familyOf(kind)) {
            auto& own = catalog.ownValidation_[kind];
            own.insert(own.end(), task.check.begin(), task.check.end());
        }
    }
    // Index k here must match `TaskGenerator::kinds()[k]`, which `nextOffered` relies on.
    for (const auto& kind : TaskGenerator::kinds())
        catalog.generatedCounts_.push_back(catalog.generator_.taskCount(kind));
    // The kinds of the task sets first, so that their tasks are the first offered.
    for (const auto& kind : TaskGenerator::kinds()) {
        if (std::find(catalog.kinds_.begin(), catalog.kinds_.end(), kind) == catalog.kinds_.end())
            catalog.kinds_.push_back(kind);
    }
    for (const auto& kind : catalog.kinds_) {
        // Needs `shippedByKind_` filled, or the digest would miss the shipped tasks.
        catalog.editions_[kind] = catalog.digestOf(kind);
        if (catalog.familyOf(kind) != learning::TaskKind::requestRouting)
            continue;
        catalog.stemmed_[{kind, Pool::validation}] =
            std::make_shared<learning::StemmedRequests>(catalog.validation(kind));
        catalog.stemmed_[{kind, Pool::sealedTest}] =
            std::make_shared<learning::StemmedRequests>(catalog.sealedTest(kind));
    }
    return catalog;
}

// The generator's answer comes first, then that of the kind's first shipped task. An unknown kind
// counts as contact cleanup instead of raising an error.
learning::TaskKind TaskCatalog::familyOf(const std::string& kind) const {
    if (const auto family = TaskGenerator::familyOf(kind))
        return *family;
    const auto shipped = shippedByKind_.find(kind);
    return shipped != shippedByKind_.end() ? shipped_[shipped->second.front()].kind
                                           : learning::TaskKind::contactCleanup;
}

// With `count` 5, one shipped task not yet stored and two open kinds A and B stopped at 3 and 0,
// the result is that shipped task, then A-3, B-0, A-4, B-1.
std::vector<TaskCatalog::Offered>
TaskCatalog::nextOffered(const std::set<std::string>& shippedIn,
                         const std::map<std::string, std::uint64_t>& generatedIn,
                         const std::vector<std::string>& closed, std::size_t count) const {
    std::vector<Offered> out;
    for (const auto& task : shipped_) {
        if (out.size() == count)
            return out;
        if (!shippedIn.count(task.id))
            out.push_back({task.id, task.collection(), false});
    }
    // `next` to `end` is half-open, and `kind` points into the generator's static list, which
    // outlives the call.
    struct Open {
        const std::string* kind;
        std::uint64_t next;
        std::uint64_t end;
    };
    std::vector<Open> open;
    const auto& kinds = TaskGenerator::kinds();
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (std::find(closed.begin(), closed.end(), kinds[k]) != closed.end())
            continue;
        const auto in = generatedIn.find(kinds[k]);
        open.push_back({&kinds[k], in != generatedIn.end() ? in->second : 0, generatedCounts_[k]});
    }
    // A round that adds nothing leaves `any` false, which ends the loop when the pools run out
    // before `count` is reached.
    for (bool any = true; any && out.size() < count;) {
        any = false;
        for (auto& kind : open) {
            if (kind.next >= kind.end || out.size() == count)
                continue;
            out.push_back({TaskGenerator::taskId(*kind.kind, kind.next++), *kind.kind, true});
            any = true;
        }
    }
    return out;
}

// Hashes the JSON text of the data, so the order of a kind's tasks counts as well as their
// content. Team lists are not part of it. If hashing fails, the edition is empty.
std::string TaskCatalog::digestOf(const std::string& kind) const {
    auto examples = [](const std::vector<learning::Example>& list) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& example : list)
            out.push_back({example.input, example.output});
        return out;
    };
    nlohmann::json data = nlohmann::json::array();
    const auto shipped = shippedByKind_.find(kind);
    if (shipped != shippedByKind_.end()) {
        for (const auto at : shipped->second) {
            const auto& task = shipped_[at];
            data.push_back({task.id, examples(task.train), examples(task.check), task.passThreshold});
        }
    }
    if (TaskGenerator::familyOf(kind)) {
        // The first task stands for how its training examples are made, the pools for the rest.
        const auto first = generator_.task(kind, 0);
        data.push_back({generator_.taskCount(kind), examples(generator_.validation(kind)),
                        examples(generator_.sealedTest(kind)),
                        first ? examples(first->train) : nlohmann::json()});
    }
    return protocol::sha256Hex(data.dump()).value_or(std::string());
}

const learning::StemmedRequests* TaskCatalog::stemmed(const std::string& kind, Pool pool) const {
    const auto found = stemmed_.find({kind, pool});
    return found != stemmed_.end() ? found->second.get() : nullptr;
}

// Without a stemmed pool or a decision list, the solution is scored on the plain examples instead.
double TaskCatalog::accuracy(const std::string& kind, const learning::Solution& solution, Pool pool) const {
    const auto* index = stemmed(kind, pool);
    if (!index || !solution.decisionList())
        return solution.accuracy(pool == Pool::validation ? validation(kind) : sealedTest(kind));
    return index->accuracy(*solution.decisionList());
}

const std::string& TaskCatalog::edition(const std::string& kind) const {
    static const std::string none;
    const auto found = editions_.find(kind);
    return found != editions_.end() ? found->second : none;
}

// Shipped tasks are searched first, then the kept ones, and only then is a task generated. The
// caller gets a copy, so dropping a kept task later does not affect it.
std::optional<learning::Task> TaskCatalog::find(const std::string& id) const {
    const auto it =
        std::find_if(shipped_.begin(), shipped_.end(), [&](const learning::Task& t) { return t.id == id; });
    if (it != shipped_.end())
        return *it;
    const auto generated = TaskGenerator::parseId(id);
    if (!generated)
        return std::nullopt;
    {
        // The lock is released before generating, so a slow task does not hold up other threads;
        // two of them may then make the same task.
        const std::lock_guard hold(made_->lock);
        if (const auto at = made_->tasks.find(id); at != made_->tasks.end())
            return at->second;
    }
    auto task = generator_.task(generated->first, generated->second);
    if (!task)
        return task;
    // The generator knows only its own teams; the wider list is set before the task is kept, so
    // later hits carry it too.
    if (task->kind == learning::TaskKind::requestRouting)
        task->teams = routingTeams_;
    const std::lock_guard hold(made_->lock);
    // If another thread stored the id meanwhile, nothing is added, or `order` and `examples` would
    // count it twice.
    if (made_->tasks.emplace(id, *task).second) {
        made_->order.push_back(id);
        made_->examples += task->train.size() + task->check.size();
        // A full routing task has 256 + 48 = 304 examples, so 107 fit in 32,768 and the 108th, at
        // 32,832, pushes out the oldest. Age counts from insertion, not last use. The newest task
        // stays even if it exceeds the bound alone.
        while (made_->examples > Made::keptExamples && made_->order.size() > 1) {
            const auto oldest = made_->tasks.find(made_->order.front());
            // Subtracted before the erase, which invalidates `oldest`.
            made_->examples -= oldest->second.train.size() + oldest->second.check.size();
            made_->tasks.erase(oldest);
            made_->order.pop_front();
        }
    }
    return task;
}

// For a generated id only the form is checked, not the index against the pool, so a kind can come
// back for an id that `find` does not resolve.
std::optional<std::string> TaskCatalog::kindOf(const std::string& id) const {
    if (const auto generated = TaskGenerator::parseId(id))
        return generated->first;
    const auto it =
        std::find_if(shipped_.begin(), shipped_.end(), [&](const learning::Task& t) { return t.id == id; });
    return it != shipped_.end() ? std::optional(it->collection()) : std::nullopt;
}

// Reads against a bare task holding just the family and, for routing, the merged team list, so the
// result does not hang on one task's teams.
std::optional<learning::Solution> TaskCatalog::readSolution(learning::TaskKind family,
                                                            const nlohmann::json& value) const {
    learning::Task any;
    any.kind = family;
    if (family == learning::TaskKind::requestRouting)
        any.teams = routingTeams_;
    return learning::Solution::fromJson(any, value);
}

// For a generated kind the shipped tasks' own checks play no part. An unknown kind gets a shared
// empty list.
const std::vector<learning::Example>& TaskCatalog::validation(const std::string& kind) const {
    if (TaskGenerator::familyOf(kind))
        return generator_.validation(kind);
    static const std::vector<learning::Example> none;
    const auto own = ownValidation_.find(kind);
    return own != ownValidation_.end() ? own->second : none;
}

const std::vector<learning::Example>& TaskCatalog::sealedTest(const std::string& kind) const {
    static const std::vector<learning::Example> none;
    return TaskGenerator::familyOf(kind) ? generator_.sealedTest(kind) : none;
}

} // namespace oskel::coordinator
