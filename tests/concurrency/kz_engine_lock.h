#pragma once
// One lock object of the engine, opened and taken as the engine does, for the
// tests of what another user can do to lock names: a device mutex (a name in
// /dev/shm) waits without limit, a lock file is taken exclusively.

#include <optional>
#include <string>

#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_interprocess_mutex.h"

namespace kztest {

// A device mutex or a lock file (a plug-in's process lock, a cache lock).
enum class LockKind { Device, File };

class EngineLock {
public:
    EngineLock(LockKind kind, const std::string& path) : m_kind(kind)
    {
        if (kind == LockKind::Device) {
            m_device.emplace(path.substr(std::string("/dev/shm").size()));
        } else {
            m_file.emplace(path);
        }
    }
    bool take()
    {
        if (m_kind == LockKind::Device) {
            return m_device->lock(-1);
        }
        m_file->lock();
        return true;
    }
    // Once, without waiting: false when another holder is in the way.
    bool tryTake() { return m_kind == LockKind::Device ? m_device->lock(0) : m_file->try_lock(); }
    // Within timeout_ms for a device mutex; a lock file, which has no
    // time-out, is tried once.
    bool takeWithin(double timeout_ms)
    {
        return m_kind == LockKind::Device ? m_device->lock(timeout_ms) : m_file->try_lock();
    }
    void release()
    {
        if (m_kind == LockKind::Device) {
            m_device->unlock();
        } else {
            m_file->unlock();
        }
    }

private:
    LockKind m_kind;
    std::optional<KZ::InterprocessMutex> m_device;
    std::optional<KZ::file_shared_mutex> m_file;
};

}  // namespace kztest
