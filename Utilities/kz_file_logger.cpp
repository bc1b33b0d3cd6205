#include "Utilities/kz_file_logger.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <cstdio>
#include <ctime>

#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_fork_guard.h"
#include "Utilities/kz_utf8.h"

namespace KZ {

namespace {
constexpr size_t kLineBufferSize = 2048;
std::atomic<FileLogger*> g_logger_alive{nullptr};
std::atomic<bool> g_logger_destroyed{false};
}  // namespace

FileLogger& FileLogger::get_FileLogger()
{
    static FileLogger logger;
    return logger;
}

FileLogger::FileLogger()
{
    m_file_name = "kz_log." + FileHelper::module_stem() + ".txt";
    m_file_path = m_file_name;
    g_logger_alive.store(this);
    forkGuardInstall();
}

FileLogger::~FileLogger()
{
    // At exit a thread that nothing stopped may still log: taking the lock
    // here orders its last line before the stream closes, and every later
    // call finds the logger gone under the same lock (which, in static
    // storage, stays).
    const std::lock_guard<std::recursive_mutex> guard(m_lock);
    g_logger_destroyed.store(true);
    g_logger_alive.store(nullptr);
    forkedRenewLocked();  // a forked child's stream and path are its parent's
    // The claim lives in this module's static storage: a plug-in unloaded
    // with it still held would leave its record unreachable.
    if (m_opened) {
        m_stream.close();
    }
    FileHelper::fileClaimRelease(m_file_path);
}

FileLogger* FileLogger::alive()
{
    return g_logger_alive.load();
}

FileLogger* FileLogger::forFork()
{
    return g_logger_destroyed.load() ? nullptr : &get_FileLogger();
}

void FileLogger::forkPrepare()
{
    m_lock.lock();
    m_stream_fd_at_fork = g_logger_destroyed.load() ? -1 : FileHelper::fileStreamDescriptor(m_stream);
}

void FileLogger::forkParent()
{
    m_lock.unlock();
}

void FileLogger::forkChild()
{
    if (g_logger_destroyed.load()) {
        // The preparation found the logger just before its destructor ran and
        // took the lock once that had closed everything: nothing to renew.
        new (&m_lock) std::recursive_mutex();
        return;
    }
    // The file and its buffered lines are the parent's: from now on they
    // reach /dev/null, and the stream itself is let go of at the first use.
    FileHelper::descriptorToNull(m_stream_fd_at_fork);
    m_forked = true;
    // The lock records the parent thread's id as its owner, which the child's
    // thread does not carry: unlocking may be refused, so start it afresh.
    m_lock.unlock();
    new (&m_lock) std::recursive_mutex();
}

void FileLogger::forkedRenewLocked()
{
    if (!m_forked) {
        return;
    }
    m_forked = false;
    FileHelper::abandonFileStream(m_stream);
    m_opened = false;
    m_file_path = m_file_name;
}

std::string FileLogger::filePath() const
{
    const std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (g_logger_destroyed.load()) {
        return {};
    }
    return m_forked ? m_file_name : m_file_path;
}

bool FileLogger::clear()
{
    const std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (g_logger_destroyed.load()) {
        return false;
    }
    forkedRenewLocked();
    return clearLocked();
}

bool FileLogger::clearLocked()
{
    if (m_opened && m_stream.is_open()) {
        m_stream.close();
    }
    m_opened = true;
    try {
        m_file_path = FileHelper::notUsedFileInDirBackupAndGet(FileHelper::appdata_kz_dir() + "traces/", m_file_path);
    } catch (...) {
        // An unwritable directory or no free name: logging is off until the next clear.
        return false;
    }
    // Through the claimed file's own descriptor: the traces directory may be
    // one others can write (no HOME: the system's temporary directory), so
    // the name is not opened again.
    FileHelper::claimedFileStreamOpen(m_stream, m_file_path);
    if (!m_stream.is_open() || !m_stream.good()) {
        return false;
    }
    FileHelper::lockFileStreamUnderlyingFileHandle(m_stream);

    const std::time_t now = std::time(nullptr);
    char time_text[64] = {};
    if (::ctime_r(&now, time_text) == nullptr) {
        time_text[0] = '\n';
    }
    return _log("Started: %s ----------------------------------------\n", time_text);
}

bool FileLogger::_log(const char* format, ...)
{
    const std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (g_logger_destroyed.load()) {
        return false;
    }
    forkedRenewLocked();
    if (!m_opened) {
        clearLocked();
    }
    if (!m_stream.is_open() || !m_stream.good()) {
        return false;
    }

    char buffer[kLineBufferSize];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (written <= 0) {
        return false;
    }
    // A text cut by the buffer loses the character the cut falls into, so
    // the log stays valid UTF-8 for whoever reads it back.
    const size_t length = static_cast<size_t>(written) < kLineBufferSize
                              ? static_cast<size_t>(written)
                              : utf8CompleteLength(std::string_view(buffer, kLineBufferSize - 1));
    m_stream.write(buffer, static_cast<std::streamsize>(length));
    m_stream.flush();
    return m_stream.good();
}

}  // namespace KZ
