// SPDX-License-Identifier: MIT
#include "TaskCatalog.h"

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
                if (!ids.insert(task.id).second || TaskGenerator::indexOf(task.id) >= 0)
                    throw std::runtime_error("task " + task.id + " appears twice");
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
    for (auto& task : catalog.shipped_) {
        if (task.kind == learning::TaskKind::requestRouting)
            task.teams = catalog.routingTeams_;
    }
    return catalog;
}

std::string TaskCatalog::idAt(std::uint64_t position) const {
    return position < shipped_.size() ? shipped_[position].id
                                      : TaskGenerator::taskId(position - shipped_.size());
}

std::optional<learning::Task> TaskCatalog::find(const std::string& id) const {
    const auto it =
        std::find_if(shipped_.begin(), shipped_.end(), [&](const learning::Task& t) { return t.id == id; });
    if (it != shipped_.end())
        return *it;
    const auto index = TaskGenerator::indexOf(id);
    if (index < 0)
        return std::nullopt;
    auto task = generator_.task(static_cast<std::uint64_t>(index));
    if (task.kind == learning::TaskKind::requestRouting)
        task.teams = routingTeams_;
    return task;
}

} // namespace oskel::coordinator

namespace oskel::coordinator {

std::optional<learning::Solution> TaskCatalog::readSolution(learning::TaskKind kind,
                                                            const nlohmann::json& value) const {
    learning::Task any;
    any.kind = kind;
    if (kind == learning::TaskKind::requestRouting)
        any.teams = routingTeams_;
    return learning::Solution::fromJson(any, value);
}

double TaskCatalog::heldOutAccuracy(learning::TaskKind kind, const learning::Solution& solution) const {
    return solution.accuracy(generator_.heldOut(kind));
}

} // namespace oskel::coordinator
