#pragma once
// How a forked child closes the engine's descriptors that
// Utilities/kz_fork_closed_descriptors.h lists: one walk over its descriptor
// table (/proc/self/fd, else every number below the limit), in the child's
// fork handler, before any code of the child's own runs. Only that source's
// handlers call it.
//
// The child of a threaded parent may use only async-signal-safe calls until
// it execs (another thread may have held the allocator's or stdio's locks at
// the fork): the walk allocates nothing, takes no lock, and uses system calls
// only (open, getdents64, fstat, readlink, read, getsockopt, getsockname,
// getpeername, close). What it needs of memory, the marks, is made in the
// parent's prepare handler (ForkedChildMarks::prepare).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KZ {
namespace detail {

// A descriptor's number and the object (device and inode) it referred to.
struct DescriptorAt {
    int fd;
    dev_t dev;
    ino_t ino;
};

// Where the sockets to close are.
struct WatchedAddress {
    enum class Kind {
        LocalTcp,          // bound at address (an unspecified address: at its port on every address of its family)
        PeerTcp,           // connected to address
        UnixPeerDirectory  // connected to a Unix socket inside directory
    };
    Kind kind = Kind::LocalTcp;
    sockaddr_storage address{};
    std::string directory;  // with its closing '/'
};

// What the lists hold, asked in the child: no answer may allocate or lock.
class ForkedChildListing {
public:
    // That number, still that object, is owned.
    virtual bool owned(int fd, const struct stat& status) const = 0;
    // A socket or pipe whose kernel object was listed.
    virtual bool objectListed(const struct stat& status) const = 0;
    // The watched addresses, in turn: first with nullptr, then with the last
    // one; nullptr at the end.
    virtual const WatchedAddress* nextAddress(const WatchedAddress* after) const = 0;

protected:
    ~ForkedChildListing() = default;
};

// One mark per descriptor number, made before the fork: the child only sets
// and reads them.
class ForkedChildMarks {
public:
    // In the prepare handler: room for every number open now (also above a
    // soft limit lowered since) and every one that may be opened until the fork.
    void prepare();
    // In the child.
    void clear();
    bool marked(int fd) const;
    void mark(int fd);
    bool isEpoll(int fd) const;
    void markEpoll(int fd);
    // The first marked (epoll) number from from on; -1 if none.
    int nextMarked(int from) const;
    int nextEpoll(int from) const;
    // One past the highest number that fits.
    int end() const { return static_cast<int>(m_marked.size() * 64); }

private:
    std::vector<uint64_t> m_marked;
    std::vector<uint64_t> m_epoll;
};

// Closes every descriptor of the calling (forked) process that the listing
// owns, that refers to a socket or pipe it lists (at any number: duplicates
// too), or that is a stream socket at one of its addresses; and every epoll
// instance that watches one of those and otherwise only event and timer
// descriptors, with the descriptors it watches. An instance that also watches
// anything else is the host program's, and is left, as is everything else.
// A descriptor at a number past marks.end() is left (none is, unless the
// limit on open descriptors rose after the prepare handler ran).
void forkedChildClose(const ForkedChildListing& listing, ForkedChildMarks& marks);

}  // namespace detail
}  // namespace KZ
