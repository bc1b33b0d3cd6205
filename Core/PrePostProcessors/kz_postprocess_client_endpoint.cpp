// Where the worker processes of a pool listen.

#include "Core/PrePostProcessors/kz_postprocess_client_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_regular_file_open.h"

namespace KZ {

const char* const kWorkerProtocolIpc = "ipc";
const char* const kWorkerProtocolTcp = "tcp";

namespace {

const char* const kSocketPrefix = "pproc_";
// The longest socket name in the directory: the prefix and a port number.
constexpr size_t kLongestSocketName = 6 + 5;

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

// Nobody but this user may enter the directory at path, nor swap it: a real
// directory (not a link) of this user's, with no access for anyone else.
void directoryOwnRequire(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        directoryFailure("cannot open " + path + ": " + openFailureText(path, errno));
    }
    struct stat status {};
    const bool looked = ::fstat(fd, &status) == 0;
    const int error = errno;
    ::close(fd);
    if (!looked) {
        directoryFailure("cannot look at " + path + ": " + systemText(error));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        directoryFailure(path + " is no directory of this user's alone: " + fileStatusText(status));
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
    pattern += "/kz-pproc-XXXXXX";
    if (pattern.size() + 1 + kLongestSocketName >= sizeof(sockaddr_un{}.sun_path)) {
        directoryFailure("the socket paths in " + pattern + " would be too long for Unix sockets");
    }
    // Made by the system with a name nobody could guess or take first, mode 0700.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        directoryFailure("cannot make " + pattern + ": " + systemText(errno));
    }
    m_path = name.data();
    try {
        directoryOwnRequire(m_path);
    } catch (...) {
        ::rmdir(m_path.c_str());
        throw;
    }
}

WorkerSocketDirectory::~WorkerSocketDirectory()
{
    // Sockets of workers that were killed stay behind; nobody else can have
    // put anything here.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* const entries = ::fdopendir(fd)) {
            while (const dirent* const entry = ::readdir(entries)) {
                const std::string entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..") {
                    ::unlinkat(::dirfd(entries), entry->d_name, 0);
                }
            }
            ::closedir(entries);
        } else {
            ::close(fd);
        }
    }
    ::rmdir(m_path.c_str());
}

}  // namespace KZ
