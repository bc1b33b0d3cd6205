#include "Utilities/kz_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_name_change_retry.h"
#include "Utilities/kz_regular_file_open.h"

namespace KZ {

namespace {

// A wait on a lock file whose path leads to what it refuses is logged when
// its tries begin to pause, then at most this often.
constexpr std::chrono::seconds kRefusalToldEvery{60};

// Whether what lies at a lock file's path and is refused raises, or is
// another user's doing and waited on.
enum class Refused { Raise, Wait };

// The lock file at path, opened for this process's lock named path. Empty
// only when the deadline came while another user kept removing and making
// the name again, or (refused Wait) kept something there that it refuses.
LockDescriptor lockFileOpen(const std::string& path, const Deadline& deadline, Refused refused = Refused::Raise)
{
    // flock needs no write access, so the file is opened read-only whoever
    // made it; one that is missing is made for every user whatever the
    // umask, so that no user locks out the others. Lock files lie where
    // others may write (/dev/shm): anything but a regular file there is
    // refused, never waited on as a FIFO would be, and a link is not
    // followed. Refused at once at the first open; once the path changed
    // after the lock was opened (refused Wait), what stands there is another
    // user's doing, which they can undo: it is tried again with the pauses of
    // a changing name until the path leads to a file it can take. The file
    // of another lock of this process is only compared, never locked.
    // Failures of this process's own raise either way.
    RegularFileOpened opened;
    LockDescriptor descriptor;
    const auto opener = [&] {
        opened = regularFileOpenOrCreateQuiet(path, O_RDONLY, 0666);
        return std::move(opened.descriptor);
    };
    std::optional<Deadline::Clock::time_point> told;
    for (NameChangeRetry retry;;) {
        // Why what stands at the path is refused, made only when told.
        std::function<std::string()> why;
        if (descriptor.open(opener)) {
            // Another lock of this process on the same file (a hard link, a
            // rename): a wait on it would be a wait on its own hold.
            const std::string other = descriptor.enter(opened.status, path);
            if (other.empty()) {
                return descriptor;
            }
            const struct stat status = opened.status;
            why = [status, other] { return fileStatusText(status) + ", " + other; };
            if (refused == Refused::Raise) {
                KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Failed to open lock file: " + path + ": " + why());
            }
        } else if (opened.failure != RegularFileOpened::Failure::Changing) {
            if (refused == Refused::Raise || !openRefusedForWhatIsThere(opened)) {
                regularFileOpenTell(path, opened);
                KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Failed to open lock file: " + path + ": " + opened.reason);
            }
            why = [&path, &opened] {
                regularFileOpenTell(path, opened);
                return opened.reason;
            };
        }
        if (!retry.next(deadline)) {
            return LockDescriptor();
        }
        const auto now = Deadline::Clock::now();
        if (why && retry.pausing() && (!told || now - *told >= kRefusalToldEvery)) {
            told = now;
            FileLogger::get_FileLogger()._log("Waiting for the lock file %s, whose path leads to what it cannot take: %s\n",
                                              path.c_str(), why().c_str());
        }
    }
}

int flockRetried(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result == -1 && errno == EINTR);
    return result;
}

}  // namespace

file_shared_mutex::file_shared_mutex(const std::string& path)
    : m_path(path), m_descriptor(lockFileOpen(m_path, Deadline::never()))
{
}

file_shared_mutex::file_shared_mutex(file_shared_mutex&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_locked(std::exchange(other.m_locked, false)),
      m_descriptor(std::move(other.m_descriptor))
{
}

file_shared_mutex& file_shared_mutex::operator=(file_shared_mutex&& other) noexcept
{
    if (this != &other) {
        m_descriptor = std::move(other.m_descriptor);
        m_path = std::move(other.m_path);
        m_locked = std::exchange(other.m_locked, false);
    }
    return *this;
}

file_shared_mutex::~file_shared_mutex() = default;

bool file_shared_mutex::do_lock(bool exclusive, bool try_only)
{
    // A try ends its tries at once; a wait goes on as long as it must.
    const Deadline deadline = try_only ? Deadline::after(0) : Deadline::never();
    if (m_descriptor.closedByFork()) {
        // In a forked child: the parent's hold is not this process's, and the
        // file is opened afresh, with a description of the child's own.
        m_locked = false;
        // Refused at once where the path still leads to the file the
        // parent opened: only this process's own locks can be in the way.
        LockDescriptor reopened = lockFileOpen(m_path, deadline,
                                               m_descriptor.nameChanged() ? Refused::Wait : Refused::Raise);
        if (!reopened) {
            return false;  // a try: the path kept changing, as if held
        }
        m_descriptor = std::move(reopened);
    }
    if (m_locked) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "Attempting to acquire lock when already locked: " + m_path);
    }
    if (!m_descriptor) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "Attempting to lock with invalid file descriptor (moved-from object?): " + m_path);
    }
    const int mode = (exclusive ? LOCK_EX : LOCK_SH) | (try_only ? LOCK_NB : 0);
    for (NameChangeRetry retry;;) {
        if (flockRetried(m_descriptor.get(), mode) != 0) {
            if (try_only && errno == EWOULDBLOCK) {
                return false;
            }
            KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Error locking file: " + m_path);
        }
        if (m_descriptor.stillNamed()) {
            m_locked = true;
            return true;
        }
        // The path leads elsewhere now (removed, renamed, another file put in
        // its place): others open the path, so the file locked no longer
        // excludes them. It is let go and the path opened again, as often as
        // it changes: another user's renames make a wait longer, never fail it.
        static_cast<void>(flockRetried(m_descriptor.get(), LOCK_UN));
        if (!retry.next(deadline)) {
            return false;  // a try: the path kept leading elsewhere, as if held
        }
        // The old file stays open until the new one is: a path that kept
        // vanishing, or leading to what is refused, leaves this object its
        // last descriptor to try again.
        LockDescriptor reopened = lockFileOpen(m_path, deadline, Refused::Wait);
        if (!reopened) {
            return false;
        }
        m_descriptor = std::move(reopened);
    }
}

void file_shared_mutex::do_unlock()
{
    if (!m_locked) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "Attempting to unlock when not locked: " + m_path);
    }
    if (m_descriptor.closedByFork()) {
        m_locked = false;  // the parent's hold, let go in this child by the fork's close
        return;
    }
    if (!m_descriptor) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "Attempting to unlock with invalid file descriptor (moved-from object?): " + m_path);
    }
    if (::flock(m_descriptor.get(), LOCK_UN) != 0) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_OPERATION, "Error unlocking file: " + m_path);
    }
    m_locked = false;
}

}  // namespace KZ
