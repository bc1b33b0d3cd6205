#pragma once
// Opening a file at a name where someone else may have put something else: a
// FIFO, a device, a directory, a symbolic link or another user's file. Every
// open here never waits for the other end of a FIFO or device (O_NONBLOCK),
// and keeps the descriptor only when the descriptor itself is a regular file
// (fstat), so nothing swapped in between a look at the name and the open
// counts. Nothing here raises: the caller reports the reason in its own way.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace KZ {

// An open file descriptor, closed when it goes. Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Whether a symbolic link as the path's last component is followed. In a
// directory others may write (/dev/shm, a cache any process of the user's
// shares) a link may be someone else's, pointing at a file of the caller's:
// Refuse. A user's own directory (a zoo) may hold links the user made: Follow.
enum class FinalLink { Follow, Refuse };

// A descriptor of a regular file, or why there is none.
struct RegularFileOpened {
    FileDescriptor descriptor;
    struct stat status {};  // of the descriptor, when there is one
    int error = 0;          // the failed open's errno; 0 when it opened, or was refused for what it is
    // Empty when open; else why not, without the path, naming what is there
    // and who owns it: "it is a FIFO owned by nobody (uid 65534) with mode
    // 0600, not a regular file", "Permission denied; it is a regular file ...".
    std::string reason;
    // What failed, for the reason: something else was there (status tells
    // what), the descriptor could not be looked at, the open failed, or (an
    // open that creates) the name was gone, then there again, at each try:
    // someone removes and makes it again meanwhile, and a later try may get it.
    enum class Failure { None, NotRegular, Unlooked, Unopened, Changing } failure = Failure::None;
};

// Opens path with access (O_RDONLY, O_WRONLY or O_RDWR) without blocking,
// without becoming a controlling terminal, close-on-exec, and keeps it only
// when it is a regular file. What the name shows before the open is looked at
// first, so that a device is not even opened when it is in place already.
RegularFileOpened regularFileOpen(const std::string& path, int access, FinalLink links);

// As regularFileOpen with FinalLink::Refuse, for a file that any user may be
// the first to need: when nothing is at path it is created exclusively
// (O_CREAT | O_EXCL, never through a link nor into anything put there
// meanwhile) and given create_mode whatever the umask. A few tries at once
// when the name comes and goes between the two opens, then Failure::Changing.
RegularFileOpened regularFileOpenOrCreate(const std::string& path, int access, mode_t create_mode);

// As regularFileOpenOrCreate, but leaving reason empty: only system calls,
// no user lookup nor system text (which may take locks of the C library's
// or the process's), for an opener that runs while forks are held off
// (kz_lock_descriptor.h). regularFileOpenTell fills the reason in after.
RegularFileOpened regularFileOpenOrCreateQuiet(const std::string& path, int access, mode_t create_mode);
void regularFileOpenTell(const std::string& path, RegularFileOpened& opened);

// Reads up to count bytes from offset of the open file (fewer at its end),
// appending them to text. False when a read fails.
bool descriptorReadRange(int fd, uint64_t offset, uint64_t count, std::string& text);

// Whether an open that failed with errno error was refused for what lies at
// the name (a file the caller may not open, a link not followed, a device
// without its driver, a directory), which whoever put it there can change,
// rather than for the calling process or the system (no descriptors or
// memory left, no room to create it).
bool openRefusedForWhatIsThere(int error);

// Whether opened was refused for what lies at its path: something other than
// a regular file, or an open refused as openRefusedForWhatIsThere tells.
bool openRefusedForWhatIsThere(const RegularFileOpened& opened);

// "a FIFO", "a directory", ... "a regular file", for messages.
std::string fileKindText(mode_t mode);

// "nobody (uid 65534)"; the number alone when no user of that id is known.
std::string fileOwnerText(uid_t uid);

// "it is a FIFO owned by nobody (uid 65534) with mode 0600".
std::string fileStatusText(const struct stat& status);

// Why opening path failed with errno error: what is at path (not following
// a link) when that is no regular file (a link only when it was refused as
// one); else the system's text, then the file's kind, owner and mode when
// something is there.
std::string openFailureText(const std::string& path, int error);

}  // namespace KZ
