#include "Utilities/kz_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// flock needs no write access, so a lock file that exists is opened read-only
// whoever made it; one that is missing is made readable by everybody whatever
// the umask, so that no user locks out the others. Close-on-exec: a child
// program must not keep the lock alive after we release it.
int lockFileOpen(const std::string& path)
{
    // A file removed between the two opens is simply looked for again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (existing != -1 || errno != ENOENT) {
            return existing;
        }
        const int created = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (created != -1) {
            (void)::fchmod(created, 0666);  // the umask took bits away
            return created;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

file_shared_mutex::file_shared_mutex(const std::string& path) : m_path(path)
{
    m_fd = lockFileOpen(m_path);
    if (m_fd == -1) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Failed to open lock file: " + m_path);
    }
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
