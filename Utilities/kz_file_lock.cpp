#include "Utilities/kz_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_lock_alias.h"
#include "Utilities/kz_regular_file_open.h"

namespace KZ {

file_shared_mutex::file_shared_mutex(const std::string& path) : m_path(path)
{
    // flock needs no write access, so the file is opened read-only whoever
    // made it; one that is missing is made for every user whatever the
    // umask, so that no user locks out the others. Lock files lie where
    // others may write (/dev/shm): anything but a regular file there is
    // refused at once, never waited on, and a link is not followed.
    RegularFileOpened opened = regularFileOpenOrCreate(m_path, O_RDONLY, 0666);
    if (!opened.descriptor) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Failed to open lock file: " + m_path + ": " + opened.reason);
    }
    // Another name of a lock this process has open (a hard link): a wait on
    // it would be a wait on its own hold.
    const std::string alias = lockAliasText(opened.descriptor.get());
    if (!alias.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION,
                     "Failed to open lock file: " + m_path + ": " + fileStatusText(opened.status) + ", " + alias);
    }
    m_fd = opened.descriptor.release();
}

file_shared_mutex::file_shared_mutex(file_shared_mutex&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_locked(std::exchange(other.m_locked, false)),
      m_fd(std::exchange(other.m_fd, -1))
{
}

file_shared_mutex& file_shared_mutex::operator=(file_shared_mutex&& other) noexcept
{
    if (this != &other) {
        if (m_fd != -1) {
            ::close(m_fd);
        }
        m_path = std::move(other.m_path);
        m_locked = std::exchange(other.m_locked, false);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

file_shared_mutex::~file_shared_mutex()
{
    if (m_fd != -1) {
        ::close(m_fd);
    }
}

bool file_shared_mutex::do_lock(bool exclusive, bool try_only)
{
    if (m_locked) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "Attempting to acquire lock when already locked: " + m_path);
    }
    if (m_fd == -1) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "Attempting to lock with invalid file descriptor (moved-from object?): " + m_path);
    }
    const int mode = (exclusive ? LOCK_EX : LOCK_SH) | (try_only ? LOCK_NB : 0);
    int result;
    do {
        result = ::flock(m_fd, mode);
    } while (result == -1 && errno == EINTR);
    if (result == 0) {
        m_locked = true;
        return true;
    }
    if (try_only && errno == EWOULDBLOCK) {
        return false;
    }
    KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Error locking file: " + m_path);
}

void file_shared_mutex::do_unlock()
{
    if (!m_locked) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "Attempting to unlock when not locked: " + m_path);
    }
    if (m_fd == -1) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "Attempting to unlock with invalid file descriptor (moved-from object?): " + m_path);
    }
    if (::flock(m_fd, LOCK_UN) != 0) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Error unlocking file: " + m_path);
    }
    m_locked = false;
}

}  // namespace KZ
