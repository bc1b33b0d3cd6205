#include "Utilities/kz_fork_closed_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/kz_fork_guard.h"
#include "Utilities/kz_forked_child_close.h"

namespace KZ {

struct ForkClosedDescriptor::Node {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool listed = false;
    Node* previous = nullptr;
    Node* next = nullptr;
};

struct SocketAddressWatch::Node : detail::WatchedAddress {
    bool listed = false;
    Node* previous = nullptr;
    Node* next = nullptr;
};

namespace {

using OwnedNode = ForkClosedDescriptor::Node;
using WatchNode = SocketAddressWatch::Node;

// A socket or pipe listed by its kernel object: no name leads to one, so no
// descriptor of the host program can be the same object. The entry goes once
// the object is open at no number of the process.
using Identity = detail::DescriptorAt;

// The module's lists, under one lock that the fork handlers hold across a
// fork. Constant-initialised and never destroyed, so that descriptors closed
// at any time (during static destruction, say) find them in place.
std::mutex g_lock;
OwnedNode* g_owned = nullptr;
WatchNode* g_watches = nullptr;
std::vector<Identity>* g_identities = nullptr;  // made at the first entry, never destroyed
// The entries whose objects were closed are dropped when the list reaches this size.
constexpr size_t kFirstPrune = 64;
size_t g_prune_at = kFirstPrune;

template <typename Node>
void linkLocked(Node*& head, Node& node)
{
    node.previous = nullptr;
    node.next = head;
    if (node.next != nullptr) {
        node.next->previous = &node;
    }
    head = &node;
    node.listed = true;
}

template <typename Node>
void unlinkLocked(Node*& head, Node& node)
{
    if (!node.listed) {
        return;  // never listed, or listed in a parent that has forked since
    }
    (node.previous != nullptr ? node.previous->next : head) = node.next;
    if (node.next != nullptr) {
        node.next->previous = node.previous;
    }
    node.previous = node.next = nullptr;
    node.listed = false;
}

// The kernel objects of the sockets and pipes open in this process at any
// number, by inode, sorted; none when the table cannot be read. The table's
// links ("socket:[inode]", "pipe:[inode]") are read, never the descriptors:
// a number that another thread closes or opens meanwhile is not ours to use
// (sockets and pipes draw their inodes from one counter, so the inode alone
// tells an object that is still open).
std::optional<std::vector<ino_t>> openSocketAndPipeInodes()
{
    DIR* const table = ::opendir("/proc/self/fd");
    if (table == nullptr) {
        return std::nullopt;
    }
    std::vector<ino_t> inodes;
    while (const dirent* entry = ::readdir(table)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char link[64];
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0) {
            continue;  // closed meanwhile
        }
        link[length] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(link, "socket:[%llu]", &inode) == 1 || std::sscanf(link, "pipe:[%llu]", &inode) == 1) {
            inodes.push_back(static_cast<ino_t>(inode));
        }
    }
    ::closedir(table);
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// Whether the number an entry was opened at still holds its object: what a
// prune asks where the process has no descriptor table to read. The number
// may be another thread's by now, which an answer either way leaves as it is.
bool identityAtItsNumber(const Identity& entry)
{
    struct stat status {};
    return ::fstat(entry.fd, &status) == 0 && status.st_dev == entry.dev && status.st_ino == entry.ino;
}

// Under g_lock: drops the entries whose objects this process no longer has
// open. Out of descriptors to read the table with, every entry stays until
// the next prune: an entry too many only has a child look for an object that
// no longer exists.
void identitiesPruneLocked(std::vector<Identity>& entries)
{
    const std::optional<std::vector<ino_t>> open = openSocketAndPipeInodes();
    const bool short_of_descriptors = !open && (errno == EMFILE || errno == ENFILE);
    if (!short_of_descriptors) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&open](const Identity& entry) {
                                         return open ? !std::binary_search(open->begin(), open->end(), entry.ino)
                                                     : !identityAtItsNumber(entry);
                                     }),
                      entries.end());
    }
    g_prune_at = std::max(kFirstPrune, 2 * entries.size());
}

// Under g_lock. Only sockets and pipes: others may share any other file.
void identityAddLocked(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode))) {
        return;
    }
    if (g_identities == nullptr) {
        g_identities = new std::vector<Identity>();
    }
    std::vector<Identity>& entries = *g_identities;
    if (entries.size() >= g_prune_at) {
        identitiesPruneLocked(entries);
    }
    entries.push_back(Identity{fd, status.st_dev, status.st_ino});
}

// Runs opener under g_lock and lists its socket or pipe; on a failure to
// list (no memory), closes it and raises.
int listedOpen(const std::function<int()>& opener, const std::function<void(int)>& alsoLocked = {})
{
    forkGuardInstall();
    const std::lock_guard<std::mutex> lock(g_lock);
    const int fd = opener();
    const int error = errno;
    if (fd >= 0) {
        try {
            identityAddLocked(fd);
            if (alsoLocked) {
                alsoLocked(fd);
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    errno = error;
    return fd;
}

// The lists as the child's walk asks them: it reads them in place, without
// allocating (kz_forked_child_close.h).
class ListsInPlace final : public detail::ForkedChildListing {
public:
    bool owned(int fd, const struct stat& status) const override
    {
        for (const OwnedNode* node = g_owned; node != nullptr; node = node->next) {
            if (node->fd == fd && node->dev == status.st_dev && node->ino == status.st_ino) {
                return true;
            }
        }
        return false;
    }

    bool objectListed(const struct stat& status) const override
    {
        if (g_identities == nullptr) {
            return false;
        }
        for (const Identity& entry : *g_identities) {
            if (entry.dev == status.st_dev && entry.ino == status.st_ino) {
                return true;
            }
        }
        return false;
    }

    const detail::WatchedAddress* nextAddress(const detail::WatchedAddress* after) const override
    {
        return after == nullptr ? g_watches : static_cast<const WatchNode*>(after)->next;
    }
};

// The marks the child's walk sets, made by the prepare handler; never
// destroyed, like the lists.
detail::ForkedChildMarks* g_child_marks = nullptr;

// Closes, in a forked child, what the lists hold.
void childClose()
{
    if (g_owned == nullptr && g_watches == nullptr && (g_identities == nullptr || g_identities->empty())) {
        return;
    }
    if (g_child_marks != nullptr) {
        detail::forkedChildClose(ListsInPlace(), *g_child_marks);
    }
}

// Everything listed was the parent's: the child starts with empty lists, and
// leaves the nodes to their owners, which the child never destroys (and
// which would find them unlisted if it did).
void listsForget()
{
    for (OwnedNode* node = g_owned; node != nullptr;) {
        OwnedNode* const next = node->next;
        node->fd = -1;
        node->listed = false;
        node->previous = node->next = nullptr;
        node = next;
    }
    g_owned = nullptr;
    for (WatchNode* node = g_watches; node != nullptr;) {
        WatchNode* const next = node->next;
        node->listed = false;
        node->previous = node->next = nullptr;
        node = next;
    }
    g_watches = nullptr;
    if (g_identities != nullptr) {
        g_identities->clear();
    }
    g_prune_at = kFirstPrune;
}

}  // namespace

int forkClosedOpen(const std::function<int()>& opener)
{
    return listedOpen(opener);
}

int forkClosedPipe(int ends[2], int flags)
{
    forkGuardInstall();
    const std::lock_guard<std::mutex> lock(g_lock);
    if (::pipe2(ends, flags | O_CLOEXEC) != 0) {
        return -1;
    }
    try {
        identityAddLocked(ends[0]);
        identityAddLocked(ends[1]);
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    return 0;
}

// ---------------------------------------------------------------- ForkClosedDescriptor

ForkClosedDescriptor::ForkClosedDescriptor() = default;

ForkClosedDescriptor::~ForkClosedDescriptor()
{
    reset();
}

ForkClosedDescriptor::ForkClosedDescriptor(ForkClosedDescriptor&& other) noexcept : m_node(std::move(other.m_node)) {}

ForkClosedDescriptor& ForkClosedDescriptor::operator=(ForkClosedDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        m_node = std::move(other.m_node);
    }
    return *this;
}

ForkClosedDescriptor ForkClosedDescriptor::open(const std::function<int()>& opener)
{
    auto node = std::make_unique<Node>();
    forkGuardInstall();
    int error = 0;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        const int fd = opener();
        error = errno;
        if (fd >= 0) {
            struct stat status {};
            if (::fstat(fd, &status) == 0) {
                node->dev = status.st_dev;
                node->ino = status.st_ino;
            }
            node->fd = fd;
            linkLocked(g_owned, *node);
        }
    }
    ForkClosedDescriptor opened;
    if (node->fd >= 0) {
        opened.m_node = std::move(node);
    }
    errno = error;
    return opened;
}

int ForkClosedDescriptor::get() const
{
    return m_node ? m_node->fd : -1;
}

void ForkClosedDescriptor::reset() noexcept
{
    if (!m_node) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        if (m_node->fd >= 0) {
            ::close(m_node->fd);
            m_node->fd = -1;
        }
        unlinkLocked(g_owned, *m_node);
    }
    m_node.reset();
}

// ---------------------------------------------------------------- SocketAddressWatch

SocketAddressWatch::SocketAddressWatch() = default;

SocketAddressWatch::~SocketAddressWatch()
{
    if (m_node) {
        const std::lock_guard<std::mutex> lock(g_lock);
        unlinkLocked(g_watches, *m_node);
    }
}

SocketAddressWatch::SocketAddressWatch(SocketAddressWatch&& other) noexcept : m_node(std::move(other.m_node)) {}

SocketAddressWatch& SocketAddressWatch::operator=(SocketAddressWatch&& other) noexcept
{
    if (this != &other) {
        SocketAddressWatch gone(std::move(*this));
        m_node = std::move(other.m_node);
    }
    return *this;
}

int SocketAddressWatch::bound(const std::function<int()>& opener, SocketAddressWatch& watch)
{
    auto node = std::make_unique<Node>();
    const int fd = listedOpen(opener, [&node](int opened) {
        socklen_t length = sizeof(node->address);
        if (::getsockname(opened, reinterpret_cast<sockaddr*>(&node->address), &length) == 0 &&
            (node->address.ss_family == AF_INET || node->address.ss_family == AF_INET6)) {
            linkLocked(g_watches, *node);
        }
    });
    if (node->listed) {
        SocketAddressWatch made;
        made.m_node = std::move(node);
        watch = std::move(made);
    }
    return fd;
}

SocketAddressWatch SocketAddressWatch::unixPeersIn(const std::string& directory)
{
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::UnixPeerDirectory;
    node->directory = directory.empty() || directory.back() != '/' ? directory + "/" : directory;
    return listed(std::move(node));
}

SocketAddressWatch SocketAddressWatch::peer(const sockaddr* peer, socklen_t length)
{
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::PeerTcp;
    std::memcpy(&node->address, peer, std::min<size_t>(length, sizeof(node->address)));
    return listed(std::move(node));
}

SocketAddressWatch SocketAddressWatch::listed(std::unique_ptr<Node> node)
{
    forkGuardInstall();
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        linkLocked(g_watches, *node);
    }
    SocketAddressWatch watch;
    watch.m_node = std::move(node);
    return watch;
}

// ---------------------------------------------------------------- fork handlers

void detail::forkClosedDescriptorsForkPrepare()
{
    g_lock.lock();
    // The lists cannot change until the child's handler has run: the lock is held.
    if (g_owned == nullptr && g_watches == nullptr && (g_identities == nullptr || g_identities->empty())) {
        return;
    }
    try {
        if (g_child_marks == nullptr) {
            g_child_marks = new detail::ForkedChildMarks();
        }
        g_child_marks->prepare();
    } catch (const std::bad_alloc&) {
        // Marks made at an earlier fork serve; with none, the child closes nothing.
    }
}

void detail::forkClosedDescriptorsForkParent()
{
    g_lock.unlock();
}

void detail::forkClosedDescriptorsForkChild()
{
    childClose();
    listsForget();
    g_lock.unlock();
}

}  // namespace KZ
