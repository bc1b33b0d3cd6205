#include "Utilities/kz_regular_file_open.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace KZ {

namespace {

constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string notRegularText(const struct stat& status)
{
    if (S_ISLNK(status.st_mode)) {
        return fileStatusText(status) + ", which is not followed";
    }
    return fileStatusText(status) + ", not a regular file";
}

// The type as the name shows it before opening: false, with opened's status
// and failure set, when it is something other than a regular file; true when
// the open may go ahead (a regular file, nothing there yet, nothing to tell).
bool nameCheck(const std::string& path, FinalLink links, RegularFileOpened& opened)
{
    struct stat status {};
    const int looked = links == FinalLink::Refuse ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
    if (looked != 0 || S_ISREG(status.st_mode)) {
        return true;
    }
    opened.status = status;
    opened.failure = RegularFileOpened::Failure::NotRegular;
    return false;
}

// Keeps the descriptor in opened only when it is a regular file.
void descriptorCheck(int fd, RegularFileOpened& opened)
{
    FileDescriptor descriptor(fd);
    if (::fstat(fd, &opened.status) != 0) {
        opened.error = errno;
        opened.failure = RegularFileOpened::Failure::Unlooked;
        return;
    }
    if (!S_ISREG(opened.status.st_mode)) {
        opened.failure = RegularFileOpened::Failure::NotRegular;
        return;
    }
    opened.descriptor = std::move(descriptor);
}

void openFailed(int error, RegularFileOpened& opened)
{
    opened.error = error;
    opened.failure = RegularFileOpened::Failure::Unopened;
}

RegularFileOpened regularFileOpenQuiet(const std::string& path, int access, FinalLink links)
{
    RegularFileOpened opened;
    if (!nameCheck(path, links, opened)) {
        return opened;
    }
    const int flags = access | kOpenFlags | (links == FinalLink::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        openFailed(errno, opened);
        return opened;
    }
    descriptorCheck(fd, opened);
    return opened;
}

}  // namespace

std::string fileOwnerText(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void FileDescriptor::reset(int fd)
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

bool descriptorReadRange(int fd, uint64_t offset, uint64_t count, std::string& text)
{
    char chunk[1 << 14];
    while (count > 0) {
        const size_t wanted = count < sizeof(chunk) ? static_cast<size_t>(count) : sizeof(chunk);
        const ssize_t got = ::pread(fd, chunk, wanted, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(chunk, static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

std::string fileKindText(mode_t mode)
{
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    return "not a regular file";
}

std::string fileStatusText(const struct stat& status)
{
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "it is " + fileKindText(status.st_mode) + " owned by " + fileOwnerText(status.st_uid) + " with mode " + mode;
}

std::string openFailureText(const std::string& path, int error)
{
    const std::string system_text = std::system_category().message(error);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return system_text;
    }
    const bool refused_link = S_ISLNK(status.st_mode) && error == ELOOP;
    if (refused_link || (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))) {
        return notRegularText(status);  // what it is says more than the error (EISDIR, EINVAL, ELOOP)
    }
    return system_text + "; " + fileStatusText(status);
}

void regularFileOpenTell(const std::string& path, RegularFileOpened& opened)
{
    switch (opened.failure) {
        case RegularFileOpened::Failure::None:
            return;
        case RegularFileOpened::Failure::NotRegular:
            opened.reason = notRegularText(opened.status);
            return;
        case RegularFileOpened::Failure::Unlooked:
            opened.reason = std::system_category().message(opened.error);
            return;
        case RegularFileOpened::Failure::Unopened:
            opened.reason = openFailureText(path, opened.error);
            return;
        case RegularFileOpened::Failure::Changing:
            opened.reason = "the name was removed and made again at each try";
            return;
    }
}

bool openRefusedForWhatIsThere(int error)
{
    switch (error) {
        case EACCES:
        case EPERM:
        case ELOOP:
        case EMLINK:  // O_NOFOLLOW's refusal of a link on some systems
        case ENXIO:
        case ENODEV:
        case EISDIR:
        case ENOTDIR:
        case ETXTBSY:
        case EOVERFLOW:
            return true;
        default:
            return false;
    }
}

bool openRefusedForWhatIsThere(const RegularFileOpened& opened)
{
    return opened.failure == RegularFileOpened::Failure::NotRegular ||
           (opened.failure == RegularFileOpened::Failure::Unopened && openRefusedForWhatIsThere(opened.error));
}

RegularFileOpened regularFileOpen(const std::string& path, int access, FinalLink links)
{
    RegularFileOpened opened = regularFileOpenQuiet(path, access, links);
    regularFileOpenTell(path, opened);
    return opened;
}

RegularFileOpened regularFileOpenOrCreateQuiet(const std::string& path, int access, mode_t create_mode)
{
    // A file removed between the two opens is simply looked for again.
    constexpr int kAttempts = 16;
    for (int attempt = 0;; ++attempt) {
        RegularFileOpened existing = regularFileOpenQuiet(path, access, FinalLink::Refuse);
        if (existing.descriptor || existing.error != ENOENT) {
            return existing;
        }
        if (attempt == kAttempts) {
            existing.failure = RegularFileOpened::Failure::Changing;
            return existing;
        }
        const int created = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenFlags, create_mode);
        if (created >= 0) {
            (void)::fchmod(created, create_mode);  // the umask took bits away
            RegularFileOpened opened;
            descriptorCheck(created, opened);
            return opened;
        }
        if (errno != EEXIST) {
            RegularFileOpened failed;
            openFailed(errno, failed);
            return failed;
        }
    }
}

RegularFileOpened regularFileOpenOrCreate(const std::string& path, int access, mode_t create_mode)
{
    RegularFileOpened opened = regularFileOpenOrCreateQuiet(path, access, create_mode);
    regularFileOpenTell(path, opened);
    return opened;
}

}  // namespace KZ
