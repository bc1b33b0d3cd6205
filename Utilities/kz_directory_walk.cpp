#include "Utilities/kz_directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/kz_regular_file_open.h"

namespace fs = std::filesystem;

namespace KZ {
namespace {

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct ListedEntry {
    std::string name;
    fs::file_type type;
};

// A directory whose listing is read, and the entries still to visit.
struct WalkFrame {
    fs::path relative;  // below the root; empty for the root
    std::vector<ListedEntry> entries;
    size_t next = 0;
};

using DirectoryIdentity = std::pair<dev_t, ino_t>;

fs::file_type listedType(unsigned char d_type)
{
    switch (d_type) {
        case DT_REG: return fs::file_type::regular;
        case DT_DIR: return fs::file_type::directory;
        case DT_LNK: return fs::file_type::symlink;
        case DT_FIFO: return fs::file_type::fifo;
        case DT_SOCK: return fs::file_type::socket;
        case DT_CHR: return fs::file_type::character;
        case DT_BLK: return fs::file_type::block;
        default: return fs::file_type::unknown;
    }
}

fs::file_type statusType(mode_t mode)
{
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISCHR(mode)) return fs::file_type::character;
    if (S_ISBLK(mode)) return fs::file_type::block;
    return fs::file_type::unknown;
}

// Opens the directory at relative below the root's descriptor without
// following a symbolic link anywhere on the way, so a folder swapped for a
// link after it was listed is not entered; -1 with errno set on failure.
int subdirectoryOpen(int root_fd, const fs::path& relative)
{
    open_how how{};
    how.flags = kDirectoryOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    // A kernel without openat2: one component at a time, each refused when
    // it is a link, with at most one descriptor open besides the root.
    FileDescriptor current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    for (const fs::path& component : relative) {
        if (!current) {
            return -1;
        }
        current.reset(::openat(current.get(), component.c_str(), kDirectoryOpenFlags));
    }
    return current.release();
}

// The entries of the open directory, read whole; consumes fd. An error text
// when it cannot be read.
std::optional<std::vector<ListedEntry>> listingRead(int fd, int& failure)
{
    DIR* const listing = ::fdopendir(fd);
    if (listing == nullptr) {
        failure = errno;
        ::close(fd);
        return std::nullopt;
    }
    std::vector<ListedEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* const entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        fs::file_type type = listedType(entry->d_type);
        if (type == fs::file_type::unknown) {
            struct stat status {};
            if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone since it was listed
            }
            type = statusType(status.st_mode);
        }
        entries.push_back(ListedEntry{name, type});
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
        failure = read_error;
        return std::nullopt;
    }
    return entries;
}

std::string errorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// The listing of an open directory not entered before, or why there is none.
std::optional<std::vector<ListedEntry>> directoryList(FileDescriptor fd, std::set<DirectoryIdentity>& entered,
                                                      DirectoryPassedOver& failure)
{
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        failure.error = errno;
        failure.reason = errorText(errno);
        return std::nullopt;
    }
    if (!entered.insert({status.st_dev, status.st_ino}).second) {
        failure.error = 0;
        failure.reason = "it is a directory the walk has entered already";
        return std::nullopt;
    }
    std::optional<std::vector<ListedEntry>> listing = listingRead(fd.release(), failure.error);
    if (!listing) {
        failure.reason = errorText(failure.error);
    }
    return listing;
}

}  // namespace

void directoryTreeWalk(const fs::path& root, const DirectoryWalkVisit& visit, const DirectoryWalkPassedOver& passed_over)
{
    const FileDescriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!root_fd) {
        if (errno == EACCES) {
            return;
        }
        throw fs::filesystem_error("cannot open directory", root, std::error_code(errno, std::generic_category()));
    }
    std::set<DirectoryIdentity> entered;
    DirectoryPassedOver failure{root, 0, std::string()};
    // The root's descriptor stays open for the walk; the listing takes a copy.
    std::optional<std::vector<ListedEntry>> root_listing =
        directoryList(FileDescriptor(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0)), entered, failure);
    if (!root_listing) {
        throw fs::filesystem_error("cannot read directory", root, std::error_code(failure.error, std::generic_category()));
    }
    std::vector<WalkFrame> stack;
    stack.push_back(WalkFrame{fs::path(), std::move(*root_listing)});
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const ListedEntry entry = std::move(frame.entries[frame.next++]);
        const fs::path relative = frame.relative / entry.name;
        visit(DirectoryWalkEntry{root / relative, entry.type});
        if (entry.type != fs::file_type::directory) {
            continue;
        }
        failure.path = root / relative;
        std::optional<std::vector<ListedEntry>> listing =
            directoryList(FileDescriptor(subdirectoryOpen(root_fd.get(), relative)), entered, failure);
        if (listing) {
            stack.push_back(WalkFrame{relative, std::move(*listing)});
        } else {
            passed_over(failure);
        }
    }
}

}  // namespace KZ
