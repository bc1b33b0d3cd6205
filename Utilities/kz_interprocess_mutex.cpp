#include "Utilities/kz_interprocess_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <sstream>
#include <thread>
#include <utility>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_interprocess_mutex_state.h"
#include "Utilities/kz_lock_descriptor.h"
#include "Utilities/kz_name_change_retry.h"
#include "Utilities/kz_regular_file_open.h"
#include "Utilities/kz_spin_wait.h"

namespace KZ {

namespace {

// A creator gives its new object mode 0666 a moment after making it under
// its umask: a process of another user that opens it in between is refused,
// and tries again for this long before it reports what stands there.
constexpr std::chrono::milliseconds kCreationSettles{100};
constexpr std::chrono::milliseconds kCreationRetryPause{2};

// A waiter with a time limit looks at the lock again after pauses that grow
// from the first to the longest: the kernel wakes only waiters without one.
constexpr std::chrono::microseconds kFirstPause{100};
constexpr std::chrono::microseconds kLongestPause{10000};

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

[[noreturn]] void errorThrow(const std::string& message, const std::string& object_name, int error)
{
    throw std::runtime_error(message + " '" + object_name + "': " + std::system_category().message(error));
}

// A failed open: with the path and what stands there when something does,
// else (nothing there, a name the C library refused) the system's text alone.
[[noreturn]] void openFailureThrow(const std::string& message, const std::string& object_name, int error)
{
    const std::string path = sharedObjectPath(object_name);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        errorThrow(message, object_name, error);
    }
    reasonThrow(message, object_name, openFailureText(path, error));
}

// Waits for another process's hold, and for a name that keeps leading to
// another file, are logged at most this often per mutex: a device shared by
// busy processes waits often, and briefly.
constexpr std::chrono::seconds kHoldToldEvery{60};

// Whether a wait told through told (the steady clock's nanoseconds when it
// was last told) is to be told now; marks it told when so.
bool tellingDue(std::atomic<int64_t>& told)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = told.load(std::memory_order_relaxed);
    const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kHoldToldEvery).count();
    return (last == std::numeric_limits<int64_t>::min() || now - last >= every) &&
           told.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// Logs that the name of this mutex keeps leading to another file as its lock
// is taken (another user renaming files over it), or to one it refuses
// (at_the_name tells what stands there then), unless that was done for this
// mutex in the last kHoldToldEvery.
void nameChangeWaitTell(detail::InterprocessMutexState& state,
                        const std::function<std::string()>& at_the_name = nullptr)
{
    if (!tellingDue(state.name_change_told_ns)) {
        return;
    }
    if (at_the_name) {
        FileLogger::get_FileLogger()._log(
            "Waiting for the device lock '%s' (%s), whose name leads to what it cannot take: %s\n",
            state.name.c_str(), sharedObjectPath(state.name).c_str(), at_the_name().c_str());
        return;
    }
    FileLogger::get_FileLogger()._log(
        "Waiting for the device lock '%s' (%s), whose name keeps leading to another file as it is taken\n",
        state.name.c_str(), sharedObjectPath(state.name).c_str());
}

// The shared-memory object of name, opened for reading (an flock needs no
// more), or created empty for every user. Every process of every user opens
// these names in a directory all may write: the open never waits (a FIFO put
// there), never follows a link, and keeps only a regular file; creation is
// exclusive, so nothing put there between the two opens is taken for the
// new object. A file that another lock of this process has open under
// another name (a hard link, a rename) is refused too (kz_lock_registry.h).
// What the object holds and how big it is are never looked at. A name that
// another user removes and makes again between the two opens is tried again
// for as long as that goes on, with pauses (NameChangeRetry); empty only when
// the deadline came meanwhile.
//
// Without waiting, what the name leads to and is refused raises. With
// waiting, the mutex whose take found its name changed since it was opened:
// what stands there is another user's doing, which they can undo, so it is
// tried again with the same pauses, told in the log, until the name leads to
// a file it can take or the deadline comes. The file of another lock of this
// process is only compared, never locked: no wait on its own hold. Failures
// of this process's own (no descriptors or memory left) raise either way.
LockDescriptor sharedObjectOpen(const std::string& name, const Deadline& deadline,
                                detail::InterprocessMutexState* waiting = nullptr)
{
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
    const auto settled = std::chrono::steady_clock::now() + kCreationSettles;
    for (NameChangeRetry retry;;) {
        // One try, with forks held off until the descriptor is listed; what
        // failed is told once they are let go.
        enum class Failed { Nothing, Open, Create, Mode } failed = Failed::Nothing;
        int error = 0;
        LockDescriptor descriptor;
        descriptor.open([&] {
            int fd = ::shm_open(name.c_str(), flags, 0);
            if (fd == -1 && errno == ENOENT) {
                fd = ::shm_open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
                if (fd == -1) {
                    error = errno;
                    failed = Failed::Create;
                    return FileDescriptor();
                }
                // Processes of every user share the devices: the
                // file-creation mask must not narrow this.
                FileDescriptor created(fd);
                if (::fchmod(fd, 0666) != 0) {
                    error = errno;
                    failed = Failed::Mode;
                    return FileDescriptor();
                }
                return created;
            }
            if (fd == -1) {
                error = errno;
                failed = Failed::Open;
            }
            return FileDescriptor(fd);
        });
        // What stands at the name, when it is refused for what it is.
        std::function<std::string()> refused;
        switch (failed) {
            case Failed::Nothing:
                break;
            case Failed::Create:
                if (error == EEXIST) {
                    // Someone else's came first: open that one.
                    if (!retry.next(deadline)) {
                        return LockDescriptor();
                    }
                    continue;
                }
                openFailureThrow("Fail to create shared memory object", name, error);
            case Failed::Mode:
                errorThrow("Fail to set mode flags for", name, error);
            case Failed::Open:
                if (waiting == nullptr || !openRefusedForWhatIsThere(error)) {
                    if (error == EACCES && std::chrono::steady_clock::now() < settled) {
                        std::this_thread::sleep_for(kCreationRetryPause);
                        continue;
                    }
                    openFailureThrow("Fail to open shared memory object", name, error);
                }
                refused = [&name, error] { return openFailureText(sharedObjectPath(name), error); };
                break;
        }
        if (!refused) {
            struct stat status {};
            const bool looked = ::fstat(descriptor.get(), &status) == 0;
            const int look_error = errno;
            if (!looked) {
                reasonThrow("Fail to open shared memory object", name, std::system_category().message(look_error));
            }
            if (!S_ISREG(status.st_mode)) {
                if (waiting == nullptr) {
                    reasonThrow("Fail to open shared memory object", name,
                                fileStatusText(status) + ", not a regular file");
                }
                refused = [status] { return fileStatusText(status) + ", not a regular file"; };
            } else {
                // Another lock of this process on the same file: a wait on it
                // would be a wait on its own hold.
                const std::string other = descriptor.enter(status, sharedObjectPath(name));
                if (other.empty()) {
                    return descriptor;
                }
                if (waiting == nullptr) {
                    reasonThrow("Fail to open shared memory object", name, fileStatusText(status) + ", " + other);
                }
                refused = [status, other] { return fileStatusText(status) + ", " + other; };
            }
        }
        descriptor.reset();
        if (!retry.next(deadline)) {
            return LockDescriptor();
        }
        if (retry.pausing()) {
            nameChangeWaitTell(*waiting, refused);
        }
    }
}

// One try for the kernel's lock without waiting: 0 when taken, EWOULDBLOCK
// when another description holds it, else the error.
int kernelLockTry(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The kernel's table of file locks, read through a close-on-exec descriptor
// so that a program another thread execs meanwhile is handed none; empty when
// it cannot be read.
std::string kernelLocksRead()
{
    const FileDescriptor table(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!table) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(table.get(), buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Who holds the kernel's lock on the open object: "process 4242 of nobody
// (uid 65534)", as /proc/locks and /proc tell it, else "another process".
std::string holderText(int fd)
{
    struct stat object {};
    const std::string table = kernelLocksRead();
    if (::fstat(fd, &object) != 0 || table.empty()) {
        return "another process";
    }
    std::istringstream locks(table);
    char identity[64];
    std::snprintf(identity, sizeof(identity), "%02x:%02x:%lu", ::major(object.st_dev), ::minor(object.st_dev),
                  static_cast<unsigned long>(object.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF"; waiters' lines carry "->".
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid, file;
        words >> number >> kind >> advisory >> access >> pid >> file;
        if (kind != "FLOCK" || file != identity) {
            continue;
        }
        struct stat process {};
        const std::string process_path = "/proc/" + pid;
        if (pid.empty() || pid[0] < '1' || pid[0] > '9' || ::stat(process_path.c_str(), &process) != 0) {
            break;
        }
        return "process " + pid + " of " + fileOwnerText(process.st_uid);
    }
    return "another process";
}

// Logs that this process waits for another's hold, naming the holder, unless
// that was done for this mutex in the last kHoldToldEvery.
void holdWaitTell(detail::InterprocessMutexState& state, int fd)
{
    if (!tellingDue(state.hold_told_ns)) {
        return;
    }
    FileLogger::get_FileLogger()._log("Waiting for the device lock '%s' (%s), held by %s\n", state.name.c_str(),
                                      sharedObjectPath(state.name).c_str(), holderText(fd).c_str());
}

// The kernel's lock for the thread whose turn it is: 0 when taken,
// EWOULDBLOCK when busy until the deadline (or at once with once set), else
// the error.
int kernelLockTake(detail::InterprocessMutexState& state, int fd, const Deadline& deadline, bool once)
{
    int result = kernelLockTry(fd);
    if (result != EWOULDBLOCK || once) {
        return result;
    }
    // Frames hold a device for microseconds on fast devices: a waiter may
    // first try for a short while, since sleeping and being woken costs more
    // than that; not on a device that takes milliseconds a frame (KZ::HandOffSpin).
    state.spin.spin([&] { return (result = kernelLockTry(fd)) != EWOULDBLOCK; },
                    deadline.earlierOf(Deadline::Clock::now() + kSpinWaitLimit));
    if (result != EWOULDBLOCK) {
        return result;
    }
    holdWaitTell(state, fd);
    if (deadline.unlimited()) {
        // The kernel wakes this waiter when the holder lets go or ends.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }
    for (std::chrono::microseconds pause = kFirstPause;;) {
        const auto now = Deadline::Clock::now();
        if (now >= deadline.until()) {
            return EWOULDBLOCK;
        }
        std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(pause, deadline.until() - now));
        result = kernelLockTry(fd);
        if (result != EWOULDBLOCK) {
            return result;
        }
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace

// ---- InterprocessSpinlock ------------------------------------------------

InterprocessMutex::InterprocessSpinlock::InterprocessSpinlock(const std::string& name, double timeout_ms) : m_name(name)
{
    const Deadline deadline = Deadline::after(timeout_ms);
    const sockaddr_un address = abstractAddressOf(m_name);
    // Held briefly by its own kind, the name is tried again at once a few
    // times; held longer (by any process of any user: every user may bind
    // any name), at growing pauses, so that waiting costs no processor.
    constexpr int kYields = 16;
    std::chrono::microseconds pause = kFirstPause;
    for (int attempt = 0;; ++attempt) {
        const bool last_attempt = deadline.expired();
        // Made and bound with forks held off until it is listed: a forked
        // child closes it, and must not keep the name bound.
        bool made = false;
        int error = 0;
        if (m_socket.open([&] {
                FileDescriptor created(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                made = static_cast<bool>(created);
                if (!made || ::bind(created.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                    error = errno;
                    created.reset();
                }
                return created;
            })) {
            return;
        }
        if (!made) {
            systemErrorThrow("Fail to create socket for spinlock", m_name, error);
        }
        if (error != EADDRINUSE && error != EEXIST) {
            systemErrorThrow("Fail to bind socket for spinlock", m_name, error);
        }
        if (last_attempt) {
            systemErrorThrow("Timeout while acquiring spinlock", m_name, error);
        }
        if (attempt < kYields) {
            ::sched_yield();
        } else {
            const auto left = std::max(deadline.until() - Deadline::Clock::now(), Deadline::Clock::duration::zero());
            std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(pause, left));
            pause = std::min(pause * 2, kLongestPause);
        }
    }
}

InterprocessMutex::InterprocessSpinlock::~InterprocessSpinlock() = default;

// ---- InterprocessMutex ----------------------------------------------------

InterprocessMutex::InterprocessMutex(const std::string& name) : m_name(name)
{
    m_state = std::make_shared<detail::InterprocessMutexState>(name, sharedObjectOpen(name, Deadline::never()));
}

InterprocessMutex::InterprocessMutex(InterprocessMutex&& other) noexcept
    : m_name(std::move(other.m_name)), m_state(std::move(other.m_state))
{
}

InterprocessMutex& InterprocessMutex::operator=(InterprocessMutex&& other) noexcept
{
    if (this != &other) {
        teardown();
        m_name = std::move(other.m_name);
        m_state = std::move(other.m_state);
    }
    return *this;
}

InterprocessMutex::~InterprocessMutex()
{
    teardown();
}

void InterprocessMutex::teardown() noexcept
{
    if (!m_state) {
        return;  // moved from
    }
    // Released rather than left held for the life of this thread. A hold of
    // another thread keeps the state (and the lock) until that thread lets go.
    if (detail::releaseByCaller(*m_state) == 0) {
        detail::threadHoldForget(*m_state);
    }
    m_state.reset();
}

bool InterprocessMutex::lock(double timeout_ms)
{
    // A copy: the state stays while this thread waits, whatever happens to this object.
    const std::shared_ptr<detail::InterprocessMutexState> state = m_state;
    if (!state) {
        systemErrorThrow("Fail to acquire mutex", m_name, EINVAL);  // moved from
    }
    const Deadline deadline = Deadline::after(timeout_ms);
    detail::InterprocessMutexState::Turn& turn = *state->turn;
    int fd = -1;
    {
        std::unique_lock<std::mutex> guard(turn.lock);
        if (!deadline.wait(turn.freed, guard, [&turn] { return !turn.busy; })) {
            return false;  // another thread of this process holds it, or is taking it
        }
        turn.busy = true;
    }
    const auto turnGiveBack = [&turn] {
        const std::lock_guard<std::mutex> guard(turn.lock);
        turn.busy = false;
        turn.freed.notify_one();
    };
    // Opened outside the turn's lock, which other threads wait for with
    // their own deadlines: the open may wait while the name keeps changing,
    // or leads to something refused. With name_changed (the name no longer
    // leads to the file this mutex opened) what is refused there is another
    // user's doing and is waited on (sharedObjectOpen). False when the
    // deadline came first: the descriptor it had stays for the next take.
    const auto reopen = [&](bool name_changed) {
        LockDescriptor reopened = sharedObjectOpen(state->name, deadline, name_changed ? state.get() : nullptr);
        if (!reopened) {
            return false;
        }
        const std::lock_guard<std::mutex> guard(turn.lock);
        state->descriptor = std::move(reopened);
        fd = state->descriptor.get();
        return true;
    };
    try {
        if (!state->descriptor) {
            // In a forked child: a description of its own. Refused only
            // where the name still leads to the file the parent opened.
            reopen(state->descriptor.nameChanged());
        } else {
            fd = state->descriptor.get();
        }
    } catch (...) {
        turnGiveBack();
        throw;
    }
    int result = fd < 0 ? EWOULDBLOCK : 0;  // none: the deadline came while the name was another user's
    try {
        for (NameChangeRetry retry; fd >= 0;) {
            result = kernelLockTake(*state, fd, deadline, timeout_ms == 0);
            if (result != 0 || state->descriptor.stillNamed()) {
                break;
            }
            // The name leads elsewhere now (removed, renamed, another file
            // put in its place): other processes open the name, so the file
            // locked no longer excludes them. It is let go and the name
            // opened again, checked as any open is, as often as it changes:
            // another user's renames make this wait longer, never fail it,
            // nor does what they put there that the open refuses.
            static_cast<void>(::flock(fd, LOCK_UN));
            if (!retry.next(deadline)) {
                result = EWOULDBLOCK;
                break;
            }
            if (retry.pausing()) {
                nameChangeWaitTell(*state);
            }
            if (!reopen(true)) {
                result = EWOULDBLOCK;
                break;
            }
        }
    } catch (...) {
        turnGiveBack();
        throw;
    }
    if (result != 0) {
        turnGiveBack();
        if (result == EWOULDBLOCK) {
            return false;
        }
        systemErrorThrow("Fail to acquire mutex", m_name, result);
    }
    {
        const std::lock_guard<std::mutex> guard(turn.lock);
        turn.held = true;
        turn.holder = ::pthread_self();
    }
    detail::threadHoldRemember(state);
    return true;
}

void InterprocessMutex::unlock()
{
    if (!m_state) {
        systemErrorThrow("Fail to release mutex", m_name, EINVAL);  // moved from
    }
    if (const int error = detail::releaseByCaller(*m_state)) {
        systemErrorThrow("Fail to release mutex", m_name, error);
    }
    detail::threadHoldForget(*m_state);
    m_state->spin.handedOver();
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
