/*
 * Walks the process's open descriptors, compares their device and inode with those of fd, and only
 * on a match compares the names the kernel keeps for both. The first regular file found under a
 * different name ends the walk and supplies the text. A failed look at fd itself gives the same
 * empty answer as finding no alias.
 */
#include "Utilities/kz_lock_alias.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace KZ {

namespace {

// The name fd was opened by, as the kernel keeps it; empty when unknown.
std::string descriptorName(int fd)
{
    // The longest result for a non-negative int is 14 characters of prefix, 10 digits and the
    // terminator: 25 bytes.
    char link[48];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::string name(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link, name.data(), name.size());
    if (length <= 0) {
        return std::string();
    }
    // readlink writes no terminator and returns the length, so the unused zeros are cut off here;
    // left in, they would make every comparison with a plain path fail.
    name.resize(static_cast<size_t>(length));
    return name;
}

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool sameFile(const struct stat& one, const struct stat& other)
{
    // An inode number is unique only within its device, so both must agree.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

std::string lockAliasText(int fd)
{
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        return std::string();
    }
    const std::string own_name = descriptorName(fd);
    const std::unique_ptr<DIR, DirectoryClose> descriptors(::opendir("/proc/self/fd"));
    if (own_name.empty() || !descriptors) {
        return std::string();
    }
    const int listing = ::dirfd(descriptors.get());
    while (const dirent* entry = ::readdir(descriptors.get())) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // "." and ".." contain no digits, so strtol stops at their start and they are skipped; the
        // walk's own directory descriptor is listed too.
        if (end == entry->d_name || *end != '\0' || number == fd || number == listing || number < 0 ||
            number > INT_MAX) {
            continue;
        }
        // Another thread may close or reuse the number meanwhile: what it
        // then shows is looked at like any other descriptor.
        struct stat other {};
        if (::fstat(static_cast<int>(number), &other) != 0 || !S_ISREG(other.st_mode) || !sameFile(own, other)) {
            continue;
        }
        const std::string other_name = descriptorName(static_cast<int>(number));
        if (!other_name.empty() && other_name != own_name) {
            return "the same file as " + other_name + ", which this process has open already";
        }
    }
    return std::string();
}

}  // namespace KZ
