/*
 * Keeps one process-wide table from driver position to model path behind a mutex, so agents on
 * different threads see consistent entries.
 */
#include "runtime_plugins/akida/akida_model_hash_manager.h"

AkidaModelHashManager& AkidaModelHashManager::instance()
{
    static AkidaModelHashManager s_instance;
    return s_instance;
}

std::string AkidaModelHashManager::modelGet(size_t driver_position) const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto entry = m_models.find(driver_position);
    // Returned by value, so no caller reads the map unlocked.
    return entry == m_models.end() ? std::string() : entry->second;
}

void AkidaModelHashManager::modelSet(size_t driver_position, const std::string& model_path)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_models[driver_position] = model_path;
}
