// SPDX-License-Identifier: MIT
#include "TaskCatalog.h"

#include "protocol/coordinator/TaskMessage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace oskel::coordinator {

TaskCatalog::TaskCatalog(std::uint64_t seed)
    : generator_(seed) {}

TaskCatalog TaskCatalog::load(const std::string& folder, std::uint64_t seed) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    if (error)
        throw std::runtime_error("cannot read the task folder " + folder + ": " + error.message());
    std::sort(files.begin(), files.end());
    TaskCatalog catalog(seed);
    std::set<std::string> ids;
    for (const auto& file : files) {
        std::ifstream in(file);
        try {
            for (auto& task : protocol::coordinator::parseTaskSet(nlohmann::json::parse(in))) {
                if (!ids.insert(task.id).second || TaskGenerator::parseId(task.id))
                    throw std::runtime_error("task " + task.id + " appears twice");
                const auto family = TaskGenerator::familyOf(task.collection());
                if (family && *family != task.kind)
                    throw std::runtime_error("task " + task.id +
                                             " names a collection kind of another family");
                catalog.shipped_.push_back(std::move(task));
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(file.string() + ": " + e.what());
        }
    }
    if (catalog.shipped_.empty())
        throw std::runtime_error("no tasks in " + folder);
    // One checkpoint serves every routing task, so each may answer with any team a routing task knows.
    catalog.routingTeams_ = TaskGenerator::routingTeams();
    for (const auto& task : catalog.shipped_) {
        for (const auto& team : task.teams) {
            if (std::find(catalog.routingTeams_.begin(), catalog.routingTeams_.end(), team) ==
                catalog.routingTeams_.end())
                catalog.routingTeams_.push_back(team);
        }
    }
    for (std::size_t i = 0; i < catalog.shipped_.size(); ++i) {
        auto& task = catalog.shipped_[i];
        if (task.kind == learning::TaskKind::requestRouting)
            task.teams = catalog.routingTeams_;
        const std::string kind = task.collection();
        if (std::find(catalog.kinds_.begin(), catalog.kinds_.end(), kind) == catalog.kinds_.end())
            catalog.kinds_.push_back(kind);
        catalog.shippedByKind_[kind].push_back(i);
        if (!TaskGenerator::familyOf(kind)) {
            auto& own = catalog.ownValidation_[kind];
            own.insert(own.end(), task.check.begin(), task.check.end());
        }
    }
    for (const auto& kind : TaskGenerator::kinds())
        catalog.generatedCounts_.push_back(catalog.generator_.taskCount(kind));
    // The kinds of the task sets first, so that their tasks are the first offered.
    for (const auto& kind : TaskGenerator::kinds()) {
        if (std::find(catalog.kinds_.begin(), catalog.kinds_.end(), kind) == catalog.kinds_.end())
            catalog.kinds_.push_back(kind);
    }
    return catalog;
}

learning::TaskKind TaskCatalog::familyOf(const std::string& kind) const {
    if (const auto family = TaskGenerator::familyOf(kind))
        return *family;
    const auto shipped = shippedByKind_.find(kind);
    return shipped != shippedByKind_.end() ? shipped_[shipped->second.front()].kind
                                           : learning::TaskKind::contactCleanup;
}

std::optional<TaskCatalog::Offered> TaskCatalog::offeredAt(std::uint64_t position) const {
    if (position < shipped_.size())
        return Offered{shipped_[position].id, shipped_[position].collection(), false};
    std::uint64_t left = position - shipped_.size();
    const auto& kinds = TaskGenerator::kinds();
    for (std::uint64_t round = 0;; ++round) {
        std::uint64_t active = 0;
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            if (generatedCounts_[k] <= round)
                continue;
            if (left == active)
                return Offered{TaskGenerator::taskId(kinds[k], round), kinds[k], true};
            ++active;
        }
        if (active == 0)
            return std::nullopt;
        left -= active;
    }
}

std::optional<learning::Task> TaskCatalog::find(const std::string& id) const {
    const auto it =
        std::find_if(shipped_.begin(), shipped_.end(), [&](const learning::Task& t) { return t.id == id; });
    if (it != shipped_.end())
        return *it;
    const auto generated = TaskGenerator::parseId(id);
    if (!generated)
        return std::nullopt;
    auto task = generator_.task(generated->first, generated->second);
    if (task && task->kind == learning::TaskKind::requestRouting)
        task->teams = routingTeams_;
    return task;
}

std::optional<std::string> TaskCatalog::kindOf(const std::string& id) const {
    if (const auto generated = TaskGenerator::parseId(id))
        return generated->first;
    const auto it =
        std::find_if(shipped_.begin(), shipped_.end(), [&](const learning::Task& t) { return t.id == id; });
    return it != shipped_.end() ? std::optional(it->collection()) : std::nullopt;
}

std::optional<learning::Solution> TaskCatalog::readSolution(learning::TaskKind family,
                                                            const nlohmann::json& value) const {
    learning::Task any;
    any.kind = family;
    if (family == learning::TaskKind::requestRouting)
        any.teams = routingTeams_;
    return learning::Solution::fromJson(any, value);
}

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
