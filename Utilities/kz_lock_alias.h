#pragma once
// Two names the engine treats as two locks must be two files. Another user
// may hard-link one lock object of the engine to the name of another (in
// /dev/shm, before either was made, or later to a name not made yet): a
// process that opened both would then wait on its own hold, through a second
// descriptor, for good. So every lock object is checked at open against the
// files this process already has open under other names.
//
// The process's descriptor table is the registry: it is one for the core and
// for every plug-in (each carries its own copy of these utilities), and a
// forked child sees exactly the descriptors it kept. A descriptor's name is the
// kernel's (/proc/self/fd): one name opened twice is no alias, and extra links
// to the file under names the process never opened change nothing.

#include <string>

namespace KZ {

// Empty when no other descriptor of this process is open on fd's file under
// another name (or when the process's descriptors cannot be listed); else
// "the same file as <path>, which this process has open already".
std::string lockAliasText(int fd);

}  // namespace KZ
