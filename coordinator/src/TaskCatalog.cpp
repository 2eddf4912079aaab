#include "TaskCatalog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace oskel::coordinator {

TaskCatalog TaskCatalog::load(const std::string& folder) {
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
    TaskCatalog catalog;
    std::set<std::string> ids;
    for (const auto& file : files) {
        std::ifstream in(file);
        try {
            for (auto& task : protocol::coordinator::parseTaskSet(nlohmann::json::parse(in))) {
                if (!ids.insert(task.id).second)
                    throw std::runtime_error("task " + task.id + " appears twice");
                catalog.tasks_.push_back(std::move(task));
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(file.string() + ": " + e.what());
        }
    }
    if (catalog.tasks_.empty())
        throw std::runtime_error("no tasks in " + folder);
    return catalog;
}

const protocol::coordinator::Task* TaskCatalog::find(const std::string& id) const {
    const auto it = std::find_if(tasks_.begin(), tasks_.end(),
                                 [&](const protocol::coordinator::Task& t) { return t.id == id; });
    return it == tasks_.end() ? nullptr : &*it;
}

} // namespace oskel::coordinator
