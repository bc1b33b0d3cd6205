#include "Utilities/kz_lock_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "Utilities/kz_fork_guard.h"
#include "Utilities/kz_lock_registry.h"
#include "Utilities/kz_path_kept.h"

namespace KZ {

struct LockDescriptor::Node {
    int fd = -1;
    bool closed_by_fork = false;
    std::string path;                  // the lock's name; empty for a kept descriptor
    bool path_kept = false;            // no other user can make path lead elsewhere (kz_path_kept.h)
    dev_t device = 0;                  // the file entered, kept after a fork closed it
    ino_t inode = 0;
    LockRegistry* registry = nullptr;  // where it is entered; null when it is not
    uint64_t ticket = 0;
    Node* previous = nullptr;
    Node* next = nullptr;
};

namespace {

using Node = LockDescriptor::Node;

// Every open lock descriptor of the module, for the fork handlers: a list
// through the nodes under one lock, both constant-initialised and never
// destroyed, so that descriptors closed at any time (during static
// destruction, say) find them in place.
std::mutex g_nodes_lock;
Node* g_nodes = nullptr;

// Under g_nodes_lock.
void listAddLocked(Node& node, int fd)
{
    node.fd = fd;
    node.next = g_nodes;
    if (node.next != nullptr) {
        node.next->previous = &node;
    }
    g_nodes = &node;
}

// Unlisted and closed under the list's lock: a fork never finds it open but
// unlisted, which would leave the lock held in the child.
void listRemoveAndClose(Node& node) noexcept
{
    const std::lock_guard<std::mutex> guard(g_nodes_lock);
    (node.previous != nullptr ? node.previous->next : g_nodes) = node.next;
    if (node.next != nullptr) {
        node.next->previous = node.previous;
    }
    node.previous = node.next = nullptr;
    if (node.fd >= 0) {
        ::close(node.fd);
        node.fd = -1;
    }
}

}  // namespace

LockDescriptor::LockDescriptor() = default;

LockDescriptor::~LockDescriptor()
{
    reset();
}

LockDescriptor::LockDescriptor(LockDescriptor&& other) noexcept : m_node(std::move(other.m_node)) {}

LockDescriptor& LockDescriptor::operator=(LockDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        m_node = std::move(other.m_node);
    }
    return *this;
}

bool LockDescriptor::open(const std::function<FileDescriptor()>& opener)
{
    reset();
    forkGuardInstall();
    auto node = std::make_unique<Node>();
    int error = 0;
    {
        // A fork waits here (lockDescriptorsForkPrepare) until the new
        // descriptor is listed: no child gets an unlisted copy.
        const std::lock_guard<std::mutex> guard(g_nodes_lock);
        FileDescriptor opened = opener();
        error = errno;
        if (opened) {
            listAddLocked(*node, opened.release());
            m_node = std::move(node);
        }
    }
    node.reset();
    errno = error;
    return static_cast<bool>(m_node);
}

std::string LockDescriptor::enter(const struct stat& status, const std::string& path)
{
    if (!m_node || m_node->fd < 0 || m_node->registry != nullptr) {
        return std::string();
    }
    // Outside the list's lock: the registry has a lock of its own, and may
    // be another module's.
    LockRegistry& registry = lockRegistry();
    const std::string other = registry.enter(status.st_dev, status.st_ino, path, m_node->ticket);
    if (!other.empty()) {
        reset();
        return "the same file as " + other + ", which this process has open already";
    }
    m_node->registry = &registry;
    m_node->path = path;
    m_node->device = status.st_dev;
    m_node->inode = status.st_ino;
    // Looked at once here, so that a take of a lock that only this user
    // could move looks at no name.
    m_node->path_kept = pathKeptFromOtherUsers(path, status);
    return std::string();
}

void LockDescriptor::reset() noexcept
{
    if (!m_node) {
        return;
    }
    listRemoveAndClose(*m_node);
    // Left only once closed: never two names of one file entered at once.
    if (m_node->registry != nullptr) {
        m_node->registry->leave(m_node->ticket);
    }
    m_node.reset();
}

int LockDescriptor::get() const
{
    return m_node ? m_node->fd : -1;
}

bool LockDescriptor::closedByFork() const
{
    return m_node && m_node->closed_by_fork;
}

bool LockDescriptor::stillNamed() const
{
    if (!m_node || m_node->fd < 0) {
        return false;
    }
    if (m_node->path.empty() || m_node->path_kept) {
        return true;
    }
    struct stat by_name {};
    struct stat opened {};
    return ::lstat(m_node->path.c_str(), &by_name) == 0 && ::fstat(m_node->fd, &opened) == 0 &&
           by_name.st_dev == opened.st_dev && by_name.st_ino == opened.st_ino;
}

bool LockDescriptor::nameChanged() const
{
    if (!m_node || m_node->path.empty() || m_node->path_kept) {
        return false;
    }
    struct stat by_name {};
    return ::lstat(m_node->path.c_str(), &by_name) != 0 || by_name.st_dev != m_node->device ||
           by_name.st_ino != m_node->inode;
}

void detail::lockDescriptorsForkPrepare()
{
    g_nodes_lock.lock();
}

void detail::lockDescriptorsForkParent()
{
    g_nodes_lock.unlock();
}

void detail::lockDescriptorsForkChild()
{
    // The child's copies of the parent's descriptions: closing them leaves
    // the parent's locks alone. The registries start empty in the child.
    for (Node* node = g_nodes; node != nullptr; node = node->next) {
        if (node->fd >= 0) {
            ::close(node->fd);
            node->fd = -1;
            node->closed_by_fork = true;
        }
        node->registry = nullptr;
        node->ticket = 0;
    }
    g_nodes_lock.unlock();
}

}  // namespace KZ
