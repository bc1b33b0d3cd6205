#pragma once
// File and directory helpers shared by every deliverable: the application-data
// directory, module paths, per-process file names, whole-file reads, the memory limit.

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace KZ {

class FileHelper {
public:
    // Application-data directory (created when missing), ending in "/". In
    // the temporary directory (no home directory) it is made with mode 0700,
    // and refused (KZException id 20, naming the path and what is there)
    // unless it is a directory of this user's that no one else may write.
    static std::string appdata_kz_dir();

    // Directory (ending in "/") and file stem of this module, or of the
    // executable when of_executable is true. Either out-pointer may be null.
    static void module_path(std::string* directory, std::string* stem, bool of_executable = false);

    // This module's file stem ("module" if it cannot be found), found once,
    // when the module loads: asking the dynamic loader later waits for its
    // lock, which a plug-in being loaded or unloaded holds, and a fork's
    // preparation must never wait for that.
    static std::string module_stem();

    // The path in generic form ending in exactly one "/" (empty stays empty).
    static std::string path_with_slash(const std::string& path);

    // Full path of a file in directory that no other live process holds. A
    // stale file of the chosen name is kept as one ".bak" backup; a name that
    // is not a regular file (a FIFO, say) is skipped, never opened blocking.
    // Names are claimed exclusively. It raises KZException, without adding
    // to the error collection, when every candidate is taken (id 20) or when
    // a file cannot be created there (id 18, with the system's reason).
    static std::string notUsedFileInDirBackupAndGet(const std::string& directory, const std::string& file_name);
    // Gives up this process's claim of a name the function above returned,
    // so that a module being unloaded (a plug-in) leaves no claim behind;
    // any other path is ignored.
    static void fileClaimRelease(const std::string& path);

    // The whole content of a regular file. Anything else (a directory, FIFO,
    // socket or device) is refused at once, never opened blocking, and so is
    // a missing or unreadable file or a short read: error id 19, "Error
    // reading file " and the path.
    static std::string file2string(const std::string& path, bool binary = false);

    template <typename Byte>
    static std::vector<Byte> file2vector(const std::string& path);

    // Raises the error of file2vector unless path (after symbolic links) is a
    // regular file: for a path handed to a library that opens it itself.
    static void regularFileRequire(const std::string& path);

    static bool dir_exist(const std::string& path);
    // True when path (after symbolic links) is a regular file. Settings and
    // configuration files are read only then: opening a FIFO for reading
    // would block until some writer appears, and a device may never end.
    static bool regular_file_exist(const std::string& path);
    static bool dir_create_if_not_exist(const std::string& path);
    // Bytes of the regular files below path, links not counted. A folder
    // that vanishes or cannot be entered during the walk is passed over with
    // a warning; a missing path raises std::filesystem::filesystem_error.
    static uint64_t dir_size(const std::string& path);
    // Entries below directory (any depth) that are not directories, following
    // symbolic links to tell, whose whole name matches wildcard: "*" stands
    // for any text, "?" for one character, and every other character is a
    // regular-expression character (so "." is any one character too).
    // Symbolic links to directories are not entered and unreadable
    // subdirectories are skipped; one that vanishes or cannot be entered for
    // another reason is passed over with a warning. A missing directory
    // raises std::filesystem::filesystem_error. Neither walk holds more
    // descriptors for a deeper tree.
    static int count_files_matching_wildcard(const std::string& directory, const std::string& wildcard);
    static void move_dir(const std::string& source, const std::string& destination);

    // Physical RAM, or KZ_MEMORY_LIMIT_BYTES clamped to [1 GiB, RAM].
    static uint64_t systemRAMLimitGet();

    // Opens stream for writing on the file this process claimed at path with
    // notUsedFileInDirBackupAndGet, through the claim's own descriptor: the
    // name is never opened again, so nothing put there meanwhile (a FIFO, a
    // link) is opened instead, and the claim's lock covers the stream. False,
    // with the stream failed, when this process holds no claim of path.
    static bool claimedFileStreamOpen(std::ofstream& stream, const std::string& path);

    // Exclusive, non-blocking flock on the stream's file; lasts until it closes.
    static void lockFileStreamUnderlyingFileHandle(std::ofstream& stream);

    // Opens stream for writing path (created with mode 0666 less the umask,
    // truncated or appended to), close-on-exec: no program that another
    // thread execs meanwhile gets the file. False, with errno and the stream
    // failed, when it cannot.
    static bool outputStreamOpen(std::ofstream& stream, const std::string& path, bool append);

    // Closes the stream without writing what it still buffers: in a forked
    // child, the stream's file and buffered lines belong to the parent. The
    // parent's file lock stays with the parent's descriptor.
    static void abandonFileStream(std::ofstream& stream);

    // The descriptor under an open stream, -1 when it is closed. A fork's
    // preparation reads it, so that the child can point it at /dev/null
    // (descriptorToNull) with system calls only, and abandon the stream at
    // its next use, where it may allocate.
    static int fileStreamDescriptor(std::ofstream& stream);
    // fd leads to /dev/null from now on (async-signal-safe; nothing if fd < 0).
    static void descriptorToNull(int fd);
};

namespace detail {
// Fork handlers of the claimed file names (see kz_fork_guard).
void claimsForkPrepare();
void claimsForkParent();
void claimsForkChild();

// Reads exactly size bytes into destination; a short read raises (id 19).
void readExactly(std::istream& in, char* destination, std::streamsize size, const std::string& path);
}  // namespace detail

extern template std::vector<char> FileHelper::file2vector<char>(const std::string&);
extern template std::vector<unsigned char> FileHelper::file2vector<unsigned char>(const std::string&);

}  // namespace KZ
