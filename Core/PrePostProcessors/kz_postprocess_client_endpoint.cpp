// Where the worker processes of a pool listen.

#include "Core/PrePostProcessors/kz_postprocess_client_endpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_client_sweep.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_regular_file_open.h"

namespace KZ {

const char* const kWorkerProtocolIpc = "ipc";
const char* const kWorkerProtocolTcp = "tcp";

namespace {

const char* const kSocketPrefix = "pproc_";
// The longest socket name in the directory: the prefix and a port number.
constexpr size_t kLongestSocketName = 6 + 5;
// A directory swept away between its making and its locking (by a pool
// that took it for a dead one's) is made afresh; this often at most.
constexpr int kDirectoryAttempts = 8;

std::string systemText(int error)
{
    return std::system_category().message(error);
}

[[noreturn]] void directoryFailure(const std::string& text)
{
    KZ_ERROR_ADD(ERROR, ERR_FILE_WRITE, "Python postprocessor: worker socket directory: " + text);
}

// The directory in which the pool's own one is made.
std::string baseDirectoryGet(const std::string& base)
{
    if (!base.empty() && base != "tmp") {
        return base;
    }
    // A temporary directory whose sockets' paths would be too long: /tmp.
    constexpr size_t kLongestTemporary = 64;
    std::error_code error;
    const std::string temporary = std::filesystem::temp_directory_path(error).string();
    return error || temporary.empty() || temporary.size() > kLongestTemporary ? std::string("/tmp") : temporary;
}

// Nobody but this user may enter the directory open as fd (at path), nor
// swap it: a real directory (not a link) of this user's, with no access for
// anyone else.
void directoryOwnRequire(const std::string& path, int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        directoryFailure("cannot look at " + path + ": " + systemText(errno));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        directoryFailure(path + " is no directory of this user's alone: " + fileStatusText(status));
    }
}

// Opens and locks the directory just made at path into directory; left empty
// when a sweeping pool took it away first (or holds it to do so), and it must
// be made afresh.
void directoryLockedOpen(const std::string& path, LockDescriptor& directory)
{
    // Listed as it is opened, so that a forked child closes it before it is
    // ever locked.
    if (!directory.open(
            [&] { return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); })) {
        const int error = errno;
        if (error == ENOENT) {
            return;
        }
        directoryFailure("cannot open " + path + ": " + openFailureText(path, error));
    }
    const int fd = directory.get();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            directory.reset();
            return;
        }
        // A file system without locks: the directory is used unlocked, and
        // no sweep removes it (none can lock it either).
    }
    struct stat opened_status {};
    struct stat by_name {};
    if (::fstat(fd, &opened_status) != 0 || ::lstat(path.c_str(), &by_name) != 0 ||
        opened_status.st_dev != by_name.st_dev || opened_status.st_ino != by_name.st_ino) {
        directory.reset();
    }
}

// Others may make entries in the base (/tmp), but must not be able to move
// this user's away: a directory others may write must be sticky.
void baseDirectoryCheck(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        directoryFailure("cannot use " + path + ": " + systemText(errno));
    }
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(status.st_mode) || (others_write && (status.st_mode & S_ISVTX) == 0)) {
        directoryFailure("cannot use " + path + ": " + fileStatusText(status) +
                         ", not a directory, or one where others may remove what this user makes");
    }
}

}  // namespace

std::string workerEndpointGet(const std::string& protocol, const std::string& ipc_dir, int port)
{
    if (protocol == kWorkerProtocolIpc) {
        return protocol + "://" + ipc_dir + "/" + kSocketPrefix + std::to_string(port);
    }
    if (protocol == kWorkerProtocolTcp) {
        // The address the worker binds, not a name that may lead elsewhere.
        return protocol + "://127.0.0.1:" + std::to_string(port);
    }
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                 "Python postprocessor: unknown worker protocol '" + protocol + "' (ipc or tcp)");
}

WorkerSocketDirectory::WorkerSocketDirectory(const std::string& base)
{
    const std::string base_directory = baseDirectoryGet(base);
    baseDirectoryCheck(base_directory);
    std::string pattern = base_directory;
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    pattern += "/" + workerSocketDirectoryPattern();
    if (pattern.size() + 1 + kLongestSocketName >= sizeof(sockaddr_un{}.sun_path)) {
        directoryFailure("the socket paths in " + pattern + " would be too long for Unix sockets");
    }
    for (int attempt = 0; attempt < kDirectoryAttempts && !m_directory; ++attempt) {
        // Made by the system with a name nobody could guess or take first, mode 0700.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            directoryFailure("cannot make " + pattern + ": " + systemText(errno));
        }
        m_path = name.data();
        directoryLockedOpen(m_path, m_directory);
    }
    if (!m_directory) {
        directoryFailure("cannot keep a directory made as " + pattern + ": other pools kept removing it");
    }
    try {
        directoryOwnRequire(m_path, m_directory.get());
    } catch (...) {
        ::rmdir(m_path.c_str());
        throw;
    }
    // Now that this pool's own directory is locked, what killed programs
    // left beside it goes.
    workerSocketDirectoriesSweep(base_directory);
}

WorkerSocketDirectory::~WorkerSocketDirectory()
{
    // Sockets of workers that were killed stay behind; nobody else can have
    // put anything here. Emptied and removed under the lock, which the close
    // then drops.
    if (m_directory.closedByFork()) {
        return;  // in a forked child: the directory and its workers are the parent's
    }
    workerSocketDirectoryEmpty(m_directory.get());
    ::rmdir(m_path.c_str());
    m_directory.reset();
}

}  // namespace KZ
