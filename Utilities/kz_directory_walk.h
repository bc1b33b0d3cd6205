#pragma once
// A walk over a directory tree that other programs may change while it runs
// (a zoo kept by a sync tool, a cache shared with other processes, /dev).

#include <filesystem>
#include <functional>
#include <string>

namespace KZ {

struct DirectoryWalkEntry {
    std::filesystem::path path;         // the root joined with the entry's path below it
    std::filesystem::file_type type;    // as listed: a symbolic link is a symlink here
};

// A subdirectory the walk did not enter, and why.
struct DirectoryPassedOver {
    std::filesystem::path path;
    int error;           // the failed call's errno; 0 when the walk itself declined
    std::string reason;  // the system's text, or the walk's
};

using DirectoryWalkVisit = std::function<void(const DirectoryWalkEntry& entry)>;
using DirectoryWalkPassedOver = std::function<void(const DirectoryPassedOver& directory)>;

// Visits every entry below root, subdirectories included, depth first: each
// directory's entries in the order the file system lists them, a
// subdirectory's own entries right after it. Each directory's listing is read
// whole and closed before the walk goes on, so the walk holds two descriptors
// (the root and the directory being read) whatever the depth of the tree.
// Symbolic links are visited but never entered, nor followed on the way down
// to a subdirectory, and a directory already entered (a bind mount of an
// ancestor) is not entered again. A subdirectory that vanishes, cannot be
// opened or read, or is no longer a directory when the walk comes to it is
// handed to passed_over and the walk goes on. The root itself is followed
// when it is a link; a root that cannot be opened raises
// std::filesystem::filesystem_error, except that a root this user may not
// read gives an empty walk.
void directoryTreeWalk(const std::filesystem::path& root, const DirectoryWalkVisit& visit,
                       const DirectoryWalkPassedOver& passed_over);

}  // namespace KZ
