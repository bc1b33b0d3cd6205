/*
 * Closes, in a forked child, the descriptors a listing claims: one walk over the descriptor table
 * marks them, and a second loop closes what is marked. forkedChildClose asks the listing about
 * each open descriptor and notes the epoll instances the listing does not claim;
 * epollInstancesMark then adds those that serve marked descriptors and watch nothing foreign.
 * ForkedChildMarks::prepare has to run before the fork, because the child only sets and reads the
 * bitmaps sized there and skips numbers past their end. Paths, directory entries and lines of text
 * are handled in stack buffers by small local helpers.
 */
#include "Utilities/kz_forked_child_close.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace KZ {
namespace detail {

namespace {

// ------------------------------------------------------------ text without the C library's formatting

// "prefix" followed by the decimal number; returns false when it does not fit.
bool pathOf(const char* prefix, int number, char* out, size_t room)
{
    const size_t length = std::strlen(prefix);
    char digits[16];
    size_t count = 0;
    unsigned value = static_cast<unsigned>(number);
    // The digits come out lowest first, so 407 is stored as 7, 0, 4 and copied back in reverse
    // below. Testing after the first round gives the number 0 its one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    // The extra 1 is for the closing zero: "/proc/self/fd/" has 14 characters, so a three-digit
    // number needs 18 bytes.
    if (length + count + 1 > room) {
        return false;
    }
    std::memcpy(out, prefix, length);
    for (size_t i = 0; i < count; ++i) {
        out[length + i] = digits[count - 1 - i];
    }
    out[length + count] = '\0';
    return true;
}

// The number at text (decimal, or hexadecimal), after spaces and tabs; -1 if none.
long long numberAt(const char* text, const char* end, int base)
{
    while (text < end && (*text == ' ' || *text == '\t')) {
        ++text;
    }
    long long value = -1;
    for (; text < end; ++text) {
        int digit = -1;
        if (*text >= '0' && *text <= '9') {
            digit = *text - '0';
        } else if (base == 16 && *text >= 'a' && *text <= 'f') {
            digit = *text - 'a' + 10;
        } else if (base == 16 && *text >= 'A' && *text <= 'F') {
            digit = *text - 'A' + 10;
        }
        if (digit < 0) {
            break;
        }
        // The first digit replaces the -1 instead of adding to it: "1f" in base 16 goes from -1 to
        // 1 to 31. Text after the last digit is ignored.
        value = (value < 0 ? 0 : value * base) + digit;
    }
    return value;
}

// The first place where word lies wholly inside [text, end), or nullptr. The text needs no closing
// zero, which the line buffer of eachWatched does not have.
const char* find(const char* text, const char* end, const char* word)
{
    const size_t length = std::strlen(word);
    for (; text + length <= end; ++text) {
        if (std::memcmp(text, word, length) == 0) {
            return text;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ the descriptor table

// Calls visit(fd) for every open descriptor (but the listing's own). Without
// /proc every number below end is asked, and the answer is false.
template <typename Visit>
bool eachDescriptor(int end, Visit visit)
{
    // This descriptor belongs to the process too and appears in its own listing, hence the
    // comparison with fd below.
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        for (int fd = 0; fd < end; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) {
                visit(fd);
            }
        }
        return false;
    }
    // The system call fills a stack buffer directly, where opendir would allocate its stream. The
    // alignment suits the 64-bit fields at the start of a record.
    alignas(8) char entries[4096];
    for (;;) {
        const long count = ::syscall(SYS_getdents64, listing, entries, sizeof(entries));
        // 0 is the end of the directory and a negative count an error; both end the walk, and the
        // answer is true either way.
        if (count <= 0) {
            break;
        }
        for (long offset = 0; offset < count;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short record = 0;
            std::memcpy(&record, entries + offset + 16, sizeof(record));
            const char* const name = entries + offset + 19;
            // Passes over "." and "..", the entries that are not numbers.
            if (name[0] >= '0' && name[0] <= '9') {
                const long long fd = numberAt(name, name + std::strlen(name), 10);
                if (fd >= 0 && fd != listing) {
                    visit(static_cast<int>(fd));
                }
            }
            offset += record;
        }
    }
    ::close(listing);
    return true;
}

// What /proc/self/fd/<fd> leads to, into target; its length, or 0.
size_t linkOf(int fd, char* target, size_t room)
{
    char path[48];
    if (!pathOf("/proc/self/fd/", fd, path, sizeof(path))) {
        return 0;
    }
    // readlink writes no closing zero, so one byte is kept back for it. A longer target is cut
    // short.
    const ssize_t length = ::readlink(path, target, room - 1);
    if (length <= 0) {
        return 0;
    }
    target[length] = '\0';
    return static_cast<size_t>(length);
}

// A target cut to the buffer still compares correctly, because the prefixes asked for are much
// shorter than 64 bytes ("anon_inode:[eventpoll]" has 22 characters).
bool linkStarts(int fd, const char* prefix)
{
    char target[64];
    return linkOf(fd, target, sizeof(target)) > 0 && std::strncmp(target, prefix, std::strlen(prefix)) == 0;
}

// Calls visit(fd, inode) for each descriptor the epoll instance at fd
// watches (the "tfd:" lines of its fdinfo), read in pieces into the stack.
template <typename Visit>
void eachWatched(int fd, Visit visit)
{
    char path[48];
    if (!pathOf("/proc/self/fdinfo/", fd, path, sizeof(path))) {
        return;
    }
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return;
    }
    char line[512];
    size_t filled = 0;
    bool overlong = false;  // the line so far did not fit: it is no "tfd:" line
    // Judges the line gathered so far, which may have begun in an earlier piece, and empties it
    // for the next. For example "tfd: 7 events: 19 data: 7 pos:0 ino:2a3" calls visit(7, 675),
    // since the inode is read as hexadecimal.
    const auto lineEnds = [&] {
        if (!overlong && filled >= 4 && std::memcmp(line, "tfd:", 4) == 0) {
            const char* const end = line + filled;
            const long long watched = numberAt(line + 4, end, 10);
            const char* const inode = find(line, end, "ino:");
            // Without an "ino:" field nothing could tell whether the number still means the
            // watched object, so such a line is not reported.
            if (watched >= 0 && inode != nullptr) {
                visit(static_cast<int>(watched), static_cast<unsigned long long>(numberAt(inode + 4, end, 16)));
            }
        }
        filled = 0;
        overlong = false;
    };
    char piece[1024];
    ssize_t count = 0;
    while ((count = ::read(info, piece, sizeof(piece))) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (piece[i] == '\n') {
                lineEnds();
            } else if (filled < sizeof(line)) {
                line[filled++] = piece[i];
            } else {
                overlong = true;
            }
        }
    }
    // Takes a last line that ended with the file instead of a newline.
    if (filled > 0) {
        lineEnds();
    }
    ::close(info);
}

// ------------------------------------------------------------ socket addresses

struct SocketNames {
    // The two are known separately: a listening socket has a local name but no peer.
    bool local_known = false;
    bool peer_known = false;
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

// The port stays in network byte order, which is enough to compare two of them. Every family but
// AF_INET is read as IPv6, so a caller must have settled the family first.
uint16_t portOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

bool addressUnspecified(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    }
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// Compares addresses without ports. The families must agree first, so an IPv4 address never equals
// its IPv6-mapped form, and families other than these two never match.
bool sameHost(const sockaddr_storage& one, const sockaddr_storage& other)
{
    if (one.ss_family != other.ss_family) {
        return false;
    }
    if (one.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(one).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(other).sin_addr.s_addr;
    }
    if (one.ss_family != AF_INET6) {
        return false;
    }
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(one).sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(other).sin6_addr);
}

// -1 stands for a failed call; it equals none of the types, domains and protocols the callers
// compare it with.
int socketOption(int fd, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// The names of a stream socket (TCP, or Unix); none of any other.
SocketNames namesOf(int fd)
{
    SocketNames names;
    if (socketOption(fd, SO_TYPE) != SOCK_STREAM) {
        return names;
    }
    const int domain = socketOption(fd, SO_DOMAIN);
    // An internet stream socket may speak another protocol than TCP, so the protocol is asked as
    // well; a Unix stream socket passes without this question.
    if ((domain == AF_INET || domain == AF_INET6) && socketOption(fd, SO_PROTOCOL) != IPPROTO_TCP) {
        return names;
    }
    socklen_t length = sizeof(names.local);
    names.local_known = ::getsockname(fd, reinterpret_cast<sockaddr*>(&names.local), &length) == 0;
    // getsockname has overwritten length with the size of the local address, so it is set again
    // before the second call.
    length = sizeof(names.peer);
    names.peer_known = ::getpeername(fd, reinterpret_cast<sockaddr*>(&names.peer), &length) == 0;
    return names;
}

bool watchedAt(const WatchedAddress& watch, const SocketNames& names)
{
    switch (watch.kind) {
        case WatchedAddress::Kind::LocalTcp:
            return names.local_known && names.local.ss_family == watch.address.ss_family &&
                   portOf(names.local) == portOf(watch.address) &&
                   (addressUnspecified(watch.address) || sameHost(names.local, watch.address));
        case WatchedAddress::Kind::PeerTcp:
            // sameHost comes before portOf because it turns away a Unix peer, whose bytes portOf
            // would misread as a port.
            return names.peer_known && sameHost(names.peer, watch.address) && portOf(names.peer) == portOf(watch.address);
        case WatchedAddress::Kind::UnixPeerDirectory: {
            if (!names.peer_known || names.peer.ss_family != AF_UNIX) {
                return false;
            }
            const auto& peer = reinterpret_cast<const sockaddr_un&>(names.peer);
            const size_t length = watch.directory.size();
            // The closing '/' of the directory makes the prefix exact: "/run/a/" matches
            // "/run/a/s" but not "/run/ab/s". The length test keeps the comparison inside
            // sun_path.
            return length < sizeof(peer.sun_path) && std::strncmp(peer.sun_path, watch.directory.c_str(), length) == 0;
        }
    }
    return false;
}

// Goes from cheap to costly: ownership by number for any kind of descriptor, then the kernel
// object for sockets and pipes, and last the addresses, which take several system calls per
// socket.
bool listedDirectly(const ForkedChildListing& listing, int fd, const struct stat& status)
{
    if (listing.owned(fd, status)) {
        return true;
    }
    if (!(S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode))) {
        return false;
    }
    if (listing.objectListed(status)) {
        return true;
    }
    // Fetched before the socket is asked for its names, so that with no watched address those
    // calls are not made at all.
    const WatchedAddress* address = listing.nextAddress(nullptr);
    if (!S_ISSOCK(status.st_mode) || address == nullptr) {
        return false;
    }
    const SocketNames names = namesOf(fd);
    if (!names.local_known && !names.peer_known) {
        return false;
    }
    for (; address != nullptr; address = listing.nextAddress(address)) {
        if (watchedAt(*address, names)) {
            return true;
        }
    }
    return false;
}

// Marks the epoll instances that serve marked descriptors, with what they
// watch: only those that watch nothing else but event and timer descriptors
// (anonymous ones), so that an instance of the host program is never taken.
void epollInstancesMark(ForkedChildMarks& marks)
{
    // Whether a watched descriptor allows its instance to be taken. An epoll registration can
    // outlive its number when a duplicate keeps the object open, so the number may mean something
    // else by now; the inode tells.
    const auto member = [&marks](int fd, unsigned long long inode, bool& serves_marked) {
        struct stat status {};
        if (fd < 0 || fd >= marks.end() || ::fstat(fd, &status) != 0 ||
            static_cast<unsigned long long>(status.st_ino) != inode) {
            return false;  // not this process's descriptor of that object any more
        }
        if (marks.marked(fd)) {
            serves_marked = true;
            return true;
        }
        // An anonymous descriptor is tolerated, but it does not set serves_marked: an instance
        // that watches nothing else stays open.
        return linkStarts(fd, "anon_inode:");
    };
    // Repeats until a round marks nothing, because instances can watch each other. If 5 watches 9
    // and 9 watches the marked socket 7, the first round passes over 5 and marks 9, and the second
    // finds 9 marked and takes 5. It ends because every further round needs a newly marked
    // instance.
    for (bool changed = true; changed;) {
        changed = false;
        for (int instance = marks.nextEpoll(0); instance >= 0; instance = marks.nextEpoll(instance + 1)) {
            if (marks.marked(instance)) {
                continue;
            }
            bool serves_marked = false;
            bool only_engine = true;
            eachWatched(instance, [&](int fd, unsigned long long inode) {
                // After one foreign descriptor the rest are not examined; serves_marked may then
                // be incomplete, which does not matter since both flags are needed.
                only_engine = only_engine && member(fd, inode, serves_marked);
            });
            if (serves_marked && only_engine) {
                marks.mark(instance);
                // A second reading, as the watched descriptors may be marked only once the whole
                // list has been judged; marking during the first would also hit those of an
                // instance that is then left.
                eachWatched(instance, [&marks](int fd, unsigned long long) {
                    if (fd >= 0 && fd < marks.end()) {
                        marks.mark(fd);
                    }
                });
                changed = true;
            }
        }
    }
}

}  // namespace

// ------------------------------------------------------------ marks

void ForkedChildMarks::prepare()
{
    // Until the fork, a new descriptor gets a number below the soft limit;
    // those open now may be numbered far above it (the limit was lowered
    // after they were opened). So the marks reach past both.
    rlimit limit{};
    // Caps what a limit can ask for at 1048576 numbers, which is 128 KiB for each bitmap. A
    // descriptor open above that is still covered through highest.
    constexpr rlim_t kMost = rlim_t(1) << 20;
    const bool limit_known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
    rlim_t numbers = limit_known && limit.rlim_cur != RLIM_INFINITY ? std::min(limit.rlim_cur, kMost) : kMost;
    int highest = -1;
    // The end of 0 matters only without /proc: the fallback then visits nothing and just returns
    // false.
    if (eachDescriptor(0, [&highest](int fd) { highest = std::max(highest, fd); })) {
        numbers = std::max(numbers, static_cast<rlim_t>(highest) + 1);
    } else {
        // Nothing tells which are open: any number the hard limit allows may be.
        numbers = limit_known && limit.rlim_max != RLIM_INFINITY ? std::max(numbers, std::min(limit.rlim_max, kMost)) : kMost;
    }
    // Rounds up to whole words: 1025 numbers take 17 words, and end() becomes 1088.
    const size_t words = static_cast<size_t>((numbers + 63) / 64);
    // The bitmaps only grow. Both are allocated before either is swapped in, so if an allocation
    // throws the two keep equal sizes; end() is taken from m_marked but bounds m_epoll too.
    if (m_marked.size() < words) {
        std::vector<uint64_t> marked(words);
        std::vector<uint64_t> epoll(words);
        m_marked.swap(marked);
        m_epoll.swap(epoll);
    }
}

void ForkedChildMarks::clear()
{
    std::fill(m_marked.begin(), m_marked.end(), 0);
    std::fill(m_epoll.begin(), m_epoll.end(), 0);
}

bool ForkedChildMarks::marked(int fd) const
{
    // Number 70 is bit 6 of word 1. A number outside the bitmap counts as unmarked.
    return fd >= 0 && fd < end() && (m_marked[static_cast<size_t>(fd) / 64] >> (fd % 64) & 1) != 0;
}

void ForkedChildMarks::mark(int fd)
{
    if (fd >= 0 && fd < end()) {
        m_marked[static_cast<size_t>(fd) / 64] |= uint64_t(1) << (fd % 64);
    }
}

bool ForkedChildMarks::isEpoll(int fd) const
{
    return fd >= 0 && fd < end() && (m_epoll[static_cast<size_t>(fd) / 64] >> (fd % 64) & 1) != 0;
}

void ForkedChildMarks::markEpoll(int fd)
{
    if (fd >= 0 && fd < end()) {
        m_epoll[static_cast<size_t>(fd) / 64] |= uint64_t(1) << (fd % 64);
    }
}

namespace {

// Skips empty words whole and drops the bits below from in the first one: from 70 starts in word 1
// with its bits 0 to 5 cleared. The count of trailing zeros is taken only of a non-zero word, as
// it is undefined for 0.
int nextSet(const std::vector<uint64_t>& bits, int from)
{
    for (size_t word = static_cast<size_t>(std::max(from, 0)) / 64; word < bits.size(); ++word) {
        uint64_t remaining = bits[word];
        if (word == static_cast<size_t>(std::max(from, 0)) / 64) {
            remaining &= ~uint64_t(0) << (std::max(from, 0) % 64);
        }
        if (remaining != 0) {
            return static_cast<int>(word * 64) + __builtin_ctzll(remaining);
        }
    }
    return -1;
}

}  // namespace

int ForkedChildMarks::nextMarked(int from) const
{
    return nextSet(m_marked, from);
}

int ForkedChildMarks::nextEpoll(int from) const
{
    return nextSet(m_epoll, from);
}

// ------------------------------------------------------------ the walk

void forkedChildClose(const ForkedChildListing& listing, ForkedChildMarks& marks)
{
    marks.clear();
    bool any_epoll = false;
    eachDescriptor(marks.end(), [&](int fd) {
        struct stat status {};
        if (fd >= marks.end() || ::fstat(fd, &status) != 0) {
            return;
        }
        if (listedDirectly(listing, fd, status)) {
            // An epoll instance the listing claims itself is marked here and not noted as epoll,
            // since nothing is left to decide about it.
            marks.mark(fd);
        } else if (linkStarts(fd, "anon_inode:[eventpoll]")) {
            marks.markEpoll(fd);
            any_epoll = true;
        }
    });
    if (any_epoll) {
        epollInstancesMark(marks);
    }
    // Closing waits until everything is marked: it would change the directory while the walk reads
    // it, and epollInstancesMark needs the watched descriptors still open to check their inodes.
    for (int fd = marks.nextMarked(0); fd >= 0; fd = marks.nextMarked(fd + 1)) {
        ::close(fd);
    }
}

}  // namespace detail
}  // namespace KZ
