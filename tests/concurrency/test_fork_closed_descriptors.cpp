// What a forked child keeps of the descriptors the engine lists: nothing,
// whichever way a descriptor is known (opened here, owned, at a watched
// address, served by an epoll instance), and of the host program's own:
// everything, also where a descriptor of the host looks like the engine's
// (a connection to the engine's listener, a number the engine used before).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/kz_fork_closed_descriptors.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

namespace fs = std::filesystem;

// Descriptors a case made: those the child must close, those it must keep,
// and what keeps the engine's objects alive meanwhile.
struct Made {
    // Descriptor numbers as the parent sees them. The test puts these before the kept ones, so
    // they take the low bits of the child's report.
    std::vector<int> closed;
    std::vector<int> kept;
    // shared_ptr<void> remembers how to destroy the real type, so owners and watches of different
    // types fit in one vector. They must live until the child has reported.
    std::vector<std::shared_ptr<void>> holders;
};

struct ForkCase {
    const char* name;
    std::function<void(Made&)> make;
};

int plainSocket(int family = AF_INET)
{
    // SOCK_CLOEXEC acts on exec only. A child that merely forks still inherits the socket, so the
    // flag cannot make these tests pass.
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order. If getsockname fails, the zeroed address gives
    // port 0.
    return ntohs(address.sin_port);
}

int listening(int fd)
{
    // Port 0 lets the kernel pick a free port, which portOf reads back later, so no fixed port can
    // clash with another program.
    const sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

int connectedTo(uint16_t port)
{
    const int fd = plainSocket();
    const sockaddr_in address = loopback(port);
    // The kernel completes a connection to a listening socket through its backlog, so this returns
    // before anyone calls accept.
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? fd : -1;
}

int epollWatching(const std::vector<int>& fds)
{
    const int instance = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : fds) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(instance, EPOLL_CTL_ADD, fd, &event);
    }
    return instance;
}

template <typename T>
std::shared_ptr<void> held(T&& object)
{
    // For a temporary or a moved object T is the plain type, which make_shared needs; an lvalue
    // would deduce a reference. Callers therefore give up their object to the holder.
    return std::make_shared<T>(std::forward<T>(object));
}

const ForkCase kCases[] = {
    {"a socket opened here and a duplicate of it; a socket of the host",
     [](Made& made) {
         const int engine = KZ::forkClosedOpen([] { return plainSocket(); });
         // The duplicate is made by plain fcntl, so the engine never sees its number. The child
         // has to recognise it by the socket it shares with the listed one.
         made.closed = {engine, ::fcntl(engine, F_DUPFD_CLOEXEC, 0)};
         made.kept = {plainSocket()};
     }},
    {"both ends of a pipe opened here; a pipe of the host",
     [](Made& made) {
         int engine[2];
         int host[2];
         ASSERT_EQ(KZ::forkClosedPipe(engine), 0);
         ASSERT_EQ(::pipe2(host, O_CLOEXEC), 0);
         made.closed = {engine[0], engine[1]};
         made.kept = {host[0], host[1]};
     }},
    {"an owned event descriptor; one of the host",
     [](Made& made) {
         auto owned = KZ::ForkClosedDescriptor::open([] { return ::eventfd(0, EFD_CLOEXEC); });
         // The number is read before the move below empties the local owner.
         made.closed = {owned.get()};
         made.holders.push_back(held(std::move(owned)));
         made.kept = {::eventfd(0, EFD_CLOEXEC)};
     }},
    {"a watched listener and the connection it accepted; the host's connection to it",
     [](Made& made) {
         auto watch = std::make_shared<KZ::SocketAddressWatch>();
         const int listener = KZ::SocketAddressWatch::bound([] { return listening(plainSocket()); }, *watch);
         ASSERT_GE(listener, 0);
         // Both ends of this connection carry the listener's port: the accepted socket as its
         // local address, the host's client as its peer address. Only a match on the local side
         // may close a descriptor here.
         const int host_client = connectedTo(portOf(listener));
         const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         made.closed = {listener, accepted};
         made.kept = {host_client};
         made.holders.push_back(watch);
     }},
    {"connections to a watched peer, over TCP and to a Unix socket in a watched directory; the host's listeners",
     [](Made& made) {
         const int tcp_listener = listening(plainSocket());
         const sockaddr_in peer = loopback(portOf(tcp_listener));
         // The mirror image of the case before: the watched address is now the remote one. The
         // host's listener has that same address as its local one and must survive.
         made.holders.push_back(held(KZ::SocketAddressWatch::peer(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer))));
         const auto directory = fs::temp_directory_path() / kztest::uniqueName("kz_fork_closed");
         fs::create_directories(directory);
         sockaddr_un unix_address{};
         unix_address.sun_family = AF_UNIX;
         std::strcpy(unix_address.sun_path, (directory / "worker").c_str());
         const int unix_listener = plainSocket(AF_UNIX);
         ::bind(unix_listener, reinterpret_cast<const sockaddr*>(&unix_address), sizeof(unix_address));
         ::listen(unix_listener, 8);
         made.holders.push_back(held(KZ::SocketAddressWatch::unixPeersIn(directory.string())));
         const int unix_client = plainSocket(AF_UNIX);
         ::connect(unix_client, reinterpret_cast<const sockaddr*>(&unix_address), sizeof(unix_address));
         made.closed = {connectedTo(portOf(tcp_listener)), unix_client};
         made.kept = {tcp_listener, unix_listener};
         // This removes only the socket's name from the file system; the listener and the
         // connection stay open for the fork.
         fs::remove_all(directory);
     }},
    {"an epoll instance serving a listed socket, and its event descriptor; the host's epoll instances",
     [](Made& made) {
         const int engine = KZ::forkClosedOpen([] { return plainSocket(); });
         // No engine call ever sees this descriptor. What ties it to the engine is the epoll
         // instance that serves it beside a listed socket; host_wake sits in an instance without
         // one and is kept.
         const int wake = ::eventfd(0, EFD_CLOEXEC);
         const int host = plainSocket();
         const int host_wake = ::eventfd(0, EFD_CLOEXEC);
         made.closed = {epollWatching({engine, wake}), wake, engine};
         // One that also watches a socket of the host, and one of the host's own.
         made.kept = {epollWatching({engine, host}), epollWatching({host_wake}), host, host_wake};
     }},
    {"numbers the engine used before: a host socket and descriptor opened after the engine's were closed",
     [](Made& made) {
         const int socket_number = KZ::forkClosedOpen([] { return plainSocket(); });
         ::close(socket_number);
         auto owned = KZ::ForkClosedDescriptor::open([] { return ::eventfd(0, EFD_CLOEXEC); });
         const int owned_number = owned.get();
         owned.reset();
         // The host's at those very numbers.
         const auto placed = [](int fd, int number) {
             // dup3 fails when both numbers are equal, and the close would then drop the
             // descriptor. Equality is likely, since the kernel hands out the lowest free number.
             if (fd != number) {
                 ::dup3(fd, number, O_CLOEXEC);
                 ::close(fd);
             }
             return number;
         };
         made.kept = {placed(plainSocket(), socket_number), placed(::eventfd(0, EFD_CLOEXEC), owned_number)};
     }},
    {"a socket opened here that lives on only in a duplicate, after enough listed sockets came and went to "
     "drop the entries of closed ones",
     [](Made& made) {
         const int engine = KZ::forkClosedOpen([] { return plainSocket(); });
         // The duplicate keeps the socket open after the listed number is closed, so the entry
         // must outlast the cleanup that the rounds below provoke.
         const int duplicate = ::fcntl(engine, F_DUPFD_CLOEXEC, 0);
         ::close(engine);
         for (int i = 0; i < 300; ++i) {
             ::close(KZ::forkClosedOpen([] { return plainSocket(); }));
         }
         made.closed = {duplicate};
         made.kept = {plainSocket()};
     }},
};

void PrintTo(const ForkCase& fork_case, std::ostream* out)
{
    *out << fork_case.name;
}

class ForkClosedDescriptors : public ::testing::TestWithParam<ForkCase> {};

// What a child forked now reports, one bit per descriptor of all: which still
// refer to what they did before (the objects in before).
int heldInChild(const std::vector<int>& all, const std::vector<struct stat>& before)
{
    kztest::ChildProcess child([&] {
        int held_bits = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            struct stat now {};
            // That the number is open proves little, as the child may have reused it. Device and
            // inode tell whether it is still the same object, for instance the same socket or
            // pipe.
            if (::fstat(all[i], &now) == 0 && now.st_dev == before[i].st_dev && now.st_ino == before[i].st_ino) {
                held_bits |= 1 << i;
            }
        }
        return held_bits;
    });
    EXPECT_TRUE(child.started());
    return child.waitFor(60000);
}

struct stat statusOf(int fd)
{
    struct stat status {};
    ::fstat(fd, &status);
    return status;
}

TEST_P(ForkClosedDescriptors, AChildClosesTheEnginesCopiesAndKeepsTheHosts)
{
    Made made;
    GetParam().make(made);
    std::vector<int> all = made.closed;
    all.insert(all.end(), made.kept.begin(), made.kept.end());
    // The report comes back as the child's exit status, which has room for eight bits.
    ASSERT_LE(all.size(), 8u);
    std::vector<struct stat> before;
    for (const int fd : all) {
        ASSERT_GE(fd, 0);
        before.push_back(statusOf(fd));
    }
    int expected = 0;
    // With two descriptors to close and one to keep, only i = 2 is set, so the child must report
    // 4.
    for (size_t i = made.closed.size(); i < all.size(); ++i) {
        expected |= 1 << i;
    }
    EXPECT_EQ(heldInChild(all, before), expected) << "bits 0.." << made.closed.size() - 1 << " must be closed";
    // The parent's descriptors are its own still.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(statusOf(all[i]).st_ino, before[i].st_ino);
    }
    // The holders go before the loop: an owner destroyed after it could close a number that
    // something else had been given by then.
    made.holders.clear();
    for (const int fd : all) {
        ::close(fd);
    }
}

// The soft limit on open descriptors, lowered while it lives.
class LoweredSoftLimit {
public:
    explicit LoweredSoftLimit(rlim_t soft)
    {
        m_known = ::getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        rlimit lowered = m_saved;
        // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise
        // the soft one again without privileges.
        lowered.rlim_cur = soft;
        m_lowered = m_known && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredSoftLimit()
    {
        if (m_lowered) {
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    LoweredSoftLimit(const LoweredSoftLimit&) = delete;
    LoweredSoftLimit& operator=(const LoweredSoftLimit&) = delete;
    bool lowered() const { return m_lowered; }

private:
    rlimit m_saved{};
    bool m_known = false;
    bool m_lowered = false;
};

// fd moved to number (the original closed); number.
int movedTo(int fd, int number)
{
    // dup3 silently replaces whatever is open at number, so callers must pick a free one. A failed
    // open passes through as -1.
    if (fd < 0 || ::dup3(fd, number, O_CLOEXEC) != number) {
        return -1;
    }
    ::close(fd);
    return number;
}

// A program may lower its soft limit after the engine opened descriptors
// numbered above the new limit: they stay open, and a child must close them
// as any others (the port of a stopped server would go on listening else).
TEST(ForkClosedDescriptorsAboveTheLimit, AChildClosesTheEnginesDescriptorsNumberedAboveALoweredSoftLimit)
{
    constexpr int kHigh = 900;
    constexpr rlim_t kLowered = 128;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // dup3 refuses numbers at or above the soft limit, so 900 to 903 must fit before anything is
    // opened. A limit of 1024 is enough; one of 907 skips the test.
    if (limit.rlim_cur < kHigh + 8) {
        GTEST_SKIP() << "the soft limit is below " << kHigh + 8;
    }
    auto watch = std::make_shared<KZ::SocketAddressWatch>();
    // The move happens inside the opener, so the number the engine gets is 901 and not the low one
    // eventfd returned.
    auto owned = KZ::ForkClosedDescriptor::open([] { return movedTo(::eventfd(0, EFD_CLOEXEC), kHigh + 1); });
    const int listener =
        KZ::SocketAddressWatch::bound([] { return listening(movedTo(plainSocket(), kHigh + 2)); }, *watch);
    const std::vector<int> all = {KZ::forkClosedOpen([] { return movedTo(plainSocket(), kHigh); }), owned.get(),
                                  listener, movedTo(plainSocket(), kHigh + 3)};  // the last is the host's
    std::vector<struct stat> before;
    for (const int fd : all) {
        ASSERT_GE(fd, kHigh);
        before.push_back(statusOf(fd));
    }
    {
        const LoweredSoftLimit soft(kLowered);
        ASSERT_TRUE(soft.lowered());
        // The child inherits the limit of 128, so a search for descriptors that stopped there
        // would miss 900 to 902. Only the host's socket at index 3 may remain, which makes the
        // report 8.
        EXPECT_EQ(heldInChild(all, before), 1 << 3) << "bits 0..2 must be closed";
    }
    owned.reset();
    watch.reset();
    // all[1] is left out because owned.reset() has already closed it.
    for (const int fd : {all[0], all[2], all[3]}) {
        ::close(fd);
    }
}

// Test names allow no spaces or punctuation, so cases are named by position, such as Case0, and
// PrintTo supplies the readable text. Inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(Descriptors, ForkClosedDescriptors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
