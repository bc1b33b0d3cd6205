#pragma once
// A local model zoo: the model-parameter documents found in one directory
// tree, listed by model name (the file name without ".json").

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/kz_server_zoo_base.h"

namespace KZ {

class ModelZooLocal : public ModelZooBase {
public:
    using ModelTable = std::map<std::string, ZooModelInfo>;

    // The empty text stands for the current directory. Scans nothing yet.
    explicit ModelZooLocal(const std::string& directory);
    virtual ~ModelZooLocal() = default;

    ModelZooLocal(const ModelZooLocal&) = delete;
    ModelZooLocal& operator=(const ModelZooLocal&) = delete;

    // Every loadable ".json" document below directory whose device is present;
    // the first file of a name met by the walk wins. A file larger than a
    // model document can be is skipped unread, with a warning, and so is a
    // folder that vanishes or cannot be entered while the walk runs, whose
    // documents are then not listed. The walk's open descriptors do not grow
    // with the depth of the tree. A directory that does not exist raises the
    // file system's error.
    static ModelTable scanDirForModels(const std::filesystem::path& directory);

    // Replaces the table with a fresh scan; a failed scan keeps the old table.
    void rescanModelZooDir();

    // A fresh copy of the model's document, patched with the overrides and
    // pointed into its directory; raises for a name that is not listed.
    ModelParamsPtr modelInfoGet(const std::string& model_name, const ModelParamsReadAccess& overrides);

    // {"name": ..., "ModelParams": compact document text} per model, by name.
    std::vector<json> modelListGet();

private:
    ModelTable m_models;  // only Loaded entries
    std::mutex m_mutex;   // guards m_models
};

}  // namespace KZ
