#pragma once
// What a pool leaves on disk when its program dies without its exit hooks
// (SIGKILL, a crash, os._exit, the out-of-memory killer): its worker socket
// directory. The next pool of the same user removes such directories.
//
// A pool keeps an exclusive flock on its own directory for as long as its
// process lives (a child forked from it closes its copy at once: it holds
// none of its parent's locks); the kernel drops it when the process ends,
// whatever its end. So "nobody holds the lock" is what tells a left-over
// directory from a live one: unlike a process id in the name, it cannot be
// fooled by a reused id or by a process in another pid namespace.

#include <string>

namespace KZ {

// The name a pool's directory is made from (mkdtemp fills the X's):
// kz-pproc-<process id>-XXXXXX. The id only tells a person whose it was.
std::string workerSocketDirectoryPattern();

// True for a name a pool could have made: kz-pproc-<1 to 10 digits>-<6 of
// [A-Za-z0-9]>, nothing more.
bool workerSocketDirectoryNameMatches(const char* name);

// Removes, from the directory base_directory, every entry whose name matches
// that is a directory (never through a link) of this user's, mode exactly
// 0700, that nobody holds the lock of: its entries first, then itself. Any
// other entry (another user's, a link, a file, a directory in use) is left
// alone. Never raises; returns how many directories it removed. Safe while
// other pools sweep or make directories in the same place: a directory is
// removed only under its lock, and only while its name still leads to the
// directory that was locked.
int workerSocketDirectoriesSweep(const std::string& base_directory);

// Removes what the directory open as fd holds (sockets, links themselves),
// never following a link and leaving any directory inside.
void workerSocketDirectoryEmpty(int fd);

}  // namespace KZ
