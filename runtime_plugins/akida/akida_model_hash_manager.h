#pragma once
// Which model this process last programmed into each Akida device, so that an
// agent reprograms a device only when another model went in meanwhile.
//
// A device is keyed by its position in the library's driver list, which
// counts the devices of every architecture: the first device of one
// architecture and the first of another are different entries.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class AkidaModelHashManager {
public:
    static AkidaModelHashManager& instance();

    // The model path last programmed into the device; empty when none.
    std::string modelGet(size_t driver_position) const;
    void modelSet(size_t driver_position, const std::string& model_path);

private:
    AkidaModelHashManager() = default;

    mutable std::mutex m_mutex;
    std::unordered_map<size_t, std::string> m_models;
};
