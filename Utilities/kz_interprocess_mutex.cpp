#include "Utilities/kz_interprocess_mutex.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_regular_file_open.h"
#include "Utilities/kz_spin_wait.h"

namespace KZ {

namespace {

// Creation and teardown of a mapping hold the spin lock at most this long.
constexpr double kSpinlockTimeoutMs = 500.0;

std::string spinlockNameOf(const std::string& mutex_name)
{
    return mutex_name + "_lock";
}

// Address in the abstract namespace: a leading zero byte, the name (at most
// 106 bytes), zero padding. The whole structure is the address, padding included.
sockaddr_un abstractAddressOf(const std::string& name)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof(address.sun_path) - 2);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return address;
}

// The calling thread, got without a system call (a device is locked for
// every frame), the same in every library of the process that carries this
// code. A forked child's thread has its parent thread's identity, but not
// the parent's hold of a robust mutex: unlocking it there is refused.
pthread_t callingThread()
{
    return ::pthread_self();
}

// Where the C library keeps the object of a name.
std::string sharedObjectPath(const std::string& name)
{
    const size_t start = name.find_first_not_of('/');
    return "/dev/shm/" + (start == std::string::npos ? std::string() : name.substr(start));
}

[[noreturn]] void reasonThrow(const std::string& message, const std::string& object_name, const std::string& reason)
{
    throw std::runtime_error(message + " '" + object_name + "': " + sharedObjectPath(object_name) + ": " + reason);
}

// A failed open: with the path and what stands there when something does,
// else (nothing there, a name the C library refused) the system's text alone.
[[noreturn]] void openFailureThrow(const std::string& message, const std::string& object_name, int error)
{
    const std::string path = sharedObjectPath(object_name);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error(message + " '" + object_name + "': " + std::system_category().message(error));
    }
    reasonThrow(message, object_name, openFailureText(path, error));
}

// The shared-memory object of name, opened read-write or created (created
// set). Every process of every user opens these names in a directory all may
// write: the open never waits (a FIFO put there), never follows a link, and
// keeps only a regular file; creation is exclusive, so nothing put there
// between the two opens is taken for the new object.
int sharedObjectOpen(const std::string& name, bool& created)
{
    constexpr int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW;
    for (int attempt = 0;; ++attempt) {
        created = false;
        int fd = ::shm_open(name.c_str(), flags, 0);
        if (fd == -1 && errno == ENOENT && attempt < 16) {
            fd = ::shm_open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
            if (fd == -1 && errno == EEXIST) {
                continue;  // someone else's came first: open that one
            }
            if (fd == -1) {
                openFailureThrow("Fail to create shared memory object", name, errno);
            }
            created = true;
        }
        if (fd == -1) {
            openFailureThrow("Fail to open shared memory object", name, errno);
        }
        struct stat status {};
        const bool looked = ::fstat(fd, &status) == 0;
        const int error = errno;
        if (!looked || !S_ISREG(status.st_mode)) {
            ::close(fd);
            reasonThrow("Fail to open shared memory object", name,
                        looked ? fileStatusText(status) + ", not a regular file"
                               : std::system_category().message(error));
        }
        return fd;
    }
}

}  // namespace

// ---- InterprocessSpinlock ------------------------------------------------

InterprocessMutex::InterprocessSpinlock::InterprocessSpinlock(const std::string& name, double timeout_ms) : m_name(name)
{
    const Deadline deadline = Deadline::after(timeout_ms);
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket == -1) {
        systemErrorThrow("Fail to create socket for spinlock", m_name);
    }
    const sockaddr_un address = abstractAddressOf(m_name);
    for (;;) {
        const bool last_attempt = deadline.expired();
        if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return;
        }
        const int error = errno;
        if (error != EADDRINUSE && error != EEXIST) {
            ::close(m_socket);
            systemErrorThrow("Fail to bind socket for spinlock", m_name, error);
        }
        ::sched_yield();
        if (last_attempt) {
            ::close(m_socket);
            systemErrorThrow("Timeout while acquiring spinlock", m_name, error);
        }
    }
}

InterprocessMutex::InterprocessSpinlock::~InterprocessSpinlock()
{
    if (m_socket != -1) {
        ::close(m_socket);
    }
}

// ---- InterprocessMutex ----------------------------------------------------

InterprocessMutex::InterprocessMutex(const std::string& name) : m_name(name)
{
    const InterprocessSpinlock creation_lock(spinlockNameOf(m_name), kSpinlockTimeoutMs);
    try {
        bool initialise = false;
        m_fd = sharedObjectOpen(m_name, initialise);
        if (!initialise) {
            // An object too small to hold the mutex was left by a creator that
            // died before initialising it; mapping it would fault on first use.
            struct stat status {};
            if (::fstat(m_fd, &status) == 0 && status.st_size < static_cast<off_t>(sizeof(pthread_mutex_t))) {
                initialise = true;
            }
        }
        if (initialise) {
            // Processes of every user share the devices: the file-creation
            // mask must not narrow this. An empty object another user's
            // creator left is open to all already, and only its owner may
            // change its mode.
            struct stat status {};
            const bool open_to_all = ::fstat(m_fd, &status) == 0 && (status.st_mode & 0666) == 0666;
            if (!open_to_all && ::fchmod(m_fd, 0666) != 0) {
                systemErrorThrow("Fail to set mode flags for", m_name);
            }
            if (::ftruncate(m_fd, sizeof(pthread_mutex_t)) != 0) {
                systemErrorThrow("Fail to truncate shared memory object", m_name);
            }
        }
        void* mapping = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (mapping == MAP_FAILED) {
            systemErrorThrow("Fail to map shared memory object", m_name);
        }
        m_mutex = static_cast<pthread_mutex_t*>(mapping);
        if (initialise) {
            std::memset(static_cast<void*>(m_mutex), 0, sizeof(pthread_mutex_t));
            pthread_mutexattr_t attributes;
            pthread_mutexattr_init(&attributes);
            struct AttributesGuard {
                pthread_mutexattr_t* attributes;
                ~AttributesGuard() { pthread_mutexattr_destroy(attributes); }
            } attributes_guard{&attributes};
            if (const int error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED)) {
                systemErrorThrow("Fail to set shared attribute on mutex", m_name, error);
            }
            if (const int error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST)) {
                systemErrorThrow("Fail to set robust attribute on mutex", m_name, error);
            }
            if (const int error = pthread_mutex_init(m_mutex, &attributes)) {
                systemErrorThrow("Fail to initialize mutex", m_name, error);
            }
        }
    } catch (...) {
        release();
        throw;
    }
}

InterprocessMutex::InterprocessMutex(InterprocessMutex&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_mutex(std::exchange(other.m_mutex, nullptr)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_holder(other.m_holder.exchange(kNoHolder)),
      m_spin(std::move(other.m_spin))
{
}

InterprocessMutex& InterprocessMutex::operator=(InterprocessMutex&& other) noexcept
{
    if (this != &other) {
        teardown();
        m_name = std::move(other.m_name);
        m_mutex = std::exchange(other.m_mutex, nullptr);
        m_fd = std::exchange(other.m_fd, -1);
        m_holder.store(other.m_holder.exchange(kNoHolder));
        m_spin = std::move(other.m_spin);
    }
    return *this;
}

InterprocessMutex::~InterprocessMutex()
{
    teardown();
}

void InterprocessMutex::teardown() noexcept
{
    if (m_mutex == nullptr && m_fd == -1) {
        return;  // moved from: nothing of ours to tear down
    }
    try {
        const InterprocessSpinlock teardown_lock(spinlockNameOf(m_name), kSpinlockTimeoutMs);
        release();
    } catch (...) {
        // Unmapping and closing concern only this process, so they go ahead
        // even when the lock could not be had; destruction never fails.
        release();
    }
}

void InterprocessMutex::release() noexcept
{
    if (m_mutex != nullptr) {
        const pthread_t holder = m_holder.load();
        if (holder != kNoHolder && ::pthread_equal(holder, callingThread()) != 0) {
            // Released rather than left locked for the life of this thread.
            if (pthread_mutex_unlock(m_mutex) == 0) {
                m_holder.store(kNoHolder);
            }
        }
        if (m_holder.load() == kNoHolder) {
            ::munmap(static_cast<void*>(m_mutex), sizeof(pthread_mutex_t));
        }
        // Still held by another thread of this process: the mapping stays, so
        // the kernel can still mark the mutex's owner dead when that thread or
        // this process ends, and the next locker anywhere takes it over.
        m_mutex = nullptr;
    }
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

// ThreadSanitizer records a lock taken by pthread_mutex_timedlock only when the
// call returns 0, not when it takes over a dead holder's mutex, and would then
// report the matching unlock as an unlock of an unlocked mutex. Tell it.
void timedTakeOverAnnotate([[maybe_unused]] pthread_mutex_t* mutex)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
}

}  // namespace

bool InterprocessMutex::lock(double timeout_ms)
{
    if (m_mutex == nullptr) {
        systemErrorThrow("Fail to acquire mutex", m_name, EINVAL);  // moved from
    }
    const Deadline deadline = Deadline::after(timeout_ms);
    bool timed = false;
    // Frames hold a device for microseconds on fast devices: a waiter may
    // first try for a short while, since sleeping in the kernel and being
    // woken costs more than that; not on a device that takes milliseconds a
    // frame (KZ::HandOffSpin). A holder that ended (EOWNERDEAD) ends the spin too.
    int result = pthread_mutex_trylock(m_mutex);
    if (result == EBUSY && timeout_ms != 0) {
        m_spin->spin([&] { return (result = pthread_mutex_trylock(m_mutex)) != EBUSY; },
                     deadline.earlierOf(Deadline::Clock::now() + kSpinWaitLimit));
    }
    if (result != EBUSY || timeout_ms == 0) {
        // Taken, repaired below, failed, or a plain try.
    } else if (deadline.unlimited()) {
        result = pthread_mutex_lock(m_mutex);
    } else {
        const timespec wall_deadline = deadline.realtime();
        result = pthread_mutex_timedlock(m_mutex, &wall_deadline);
        timed = true;
    }
    switch (result) {
    case 0:
        m_holder.store(callingThread());
        return true;
    case EBUSY:
    case ETIMEDOUT:
        return false;
    case EOWNERDEAD:
        // The previous holder ended while holding it: repair and keep it.
        pthread_mutex_consistent(m_mutex);
        if (timed) {
            timedTakeOverAnnotate(m_mutex);
        }
        m_holder.store(callingThread());
        return true;
    default:
        systemErrorThrow("Fail to acquire mutex", m_name, result);
    }
}

void InterprocessMutex::unlock()
{
    if (m_mutex == nullptr) {
        systemErrorThrow("Fail to release mutex", m_name, EINVAL);  // moved from
    }
    // Cleared first: once unlocked, another thread of this process may take
    // the mutex at once and record itself.
    const pthread_t holder = m_holder.exchange(kNoHolder);
    if (const int error = pthread_mutex_unlock(m_mutex)) {
        m_holder.store(holder);
        systemErrorThrow("Fail to release mutex", m_name, error);
    }
    m_spin->handedOver();
}

void InterprocessMutex::systemErrorThrow(const std::string& message, const std::string& object_name)
{
    systemErrorThrow(message, object_name, errno);
}

void InterprocessMutex::systemErrorThrow(const std::string& message, const std::string& object_name, int error)
{
    throw std::runtime_error(message + " '" + object_name + "': " + std::system_category().message(error));
}

}  // namespace KZ
