#pragma once
// Model zoos: the common base with the classification of model names, and the
// zoo keeper that owns every zoo of the process. The core system builds the
// keeper empty; zoos are made on first request.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace KZ {

class ModelZooLocal;
class ModelZooCloud;

class ModelZooBase {
public:
    // 0: a local model name (no "/"); 1: a cloud name organisation/zoo/model
    // (exactly two "/"); -1: anything else, the empty name included.
    static int modelTypeDeduce(const std::string& model_name);

protected:
    std::filesystem::path m_root_dir;  // scanned directory, or the cloud cache directory
};

class ModelZooKeeper {
public:
    using ModelZooLocalPtr = std::shared_ptr<ModelZooLocal>;
    using ModelZooCloudPtr = std::shared_ptr<ModelZooCloud>;

    ModelZooKeeper() = default;
    ModelZooKeeper(const ModelZooKeeper&) = delete;
    ModelZooKeeper& operator=(const ModelZooKeeper&) = delete;

private:
    std::map<std::string, ModelZooLocalPtr> m_local_zoos;  // by zoo directory text
    ModelZooCloudPtr m_cloud_zoo;                           // made on first request
    std::mutex m_mutex;                                     // guards both
};

}  // namespace KZ
