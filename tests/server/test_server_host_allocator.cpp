// A task server lives inside someone else's program: starting one, serving
// large frames with it and stopping it leave the program's own allocations
// as they were. A process-wide allocator setting (a fixed threshold for
// mapping large blocks, say) would make every block of a few MiB the program
// allocates and frees cost a page fault per page, a hundred times its cost.
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "Core/kz_task_server_http.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::json;

// The C library allocator's own behaviour is what is looked at: a
// sanitizer's allocator replaces it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLibraryAllocator = false;
#else
constexpr bool kLibraryAllocator = true;
#endif

constexpr size_t kFrame = 4 << 20;

long threadMinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// One block of the host program: allocated, every page written, freed.
void blockUse(size_t size)
{
    void* const block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    volatile char* const pages = static_cast<char*>(block);
    for (size_t offset = 0; offset < size; offset += 4096) {
        pages[offset] = 1;
    }
    std::free(block);
}

// Minor page faults per block of size bytes, on this thread, once the
// allocator has seen the size. Each look takes blocks larger than any
// before, for which the program's heap has no room yet: only the
// allocator's own adaptation (a block of a new size mapped once, then that
// size served from the heap) keeps them cheap, and a threshold fixed for the
// process has each of them mapped and unmapped anew.
long faultsPerBlock(size_t size)
{
    constexpr int kRounds = 32;
    blockUse(size);
    const long before = threadMinorFaults();
    for (int round = 0; round < kRounds; ++round) {
        blockUse(size);
    }
    return (threadMinorFaults() - before) / kRounds;
}

enum class Protocol { Tcp, WebSocket };

void PrintTo(Protocol protocol, std::ostream* os)
{
    *os << (protocol == Protocol::Tcp ? "Tcp" : "WebSocket");
}

// A few large frames echoed by a server of the protocol, so that its frame
// path has run.
void framesServe(Protocol protocol, int port)
{
    const std::string frame = json(std::string(kFrame, 'f')).dump();
    if (protocol == Protocol::Tcp) {
        kzsrv::Client client(port);
        client.sendJson(kzsrv::versioned({{"op", "stream"}, {"name", "echo"}}));
        for (int i = 0; i < 3; ++i) {
            client.sendMessage(frame);
            EXPECT_EQ(client.receiveMsgpack().get<std::string>().size(), kFrame);
        }
        client.sendEnd();
        return;
    }
    kzsrv::WebSocketClient client(port);
    ASSERT_EQ(client.configure("echo").at("success"), true);
    for (int i = 0; i < 3; ++i) {
        client.sendBinary(frame);
        EXPECT_EQ(client.receiveMsgpack().get<std::string>().size(), kFrame);
    }
}

class HostAllocator : public kzsrv::ServerTest, public ::testing::WithParamInterface<Protocol> {
protected:
    template <typename Server>
    void expectBlocksCheapWhileAndAfterServing()
    {
        if (!kLibraryAllocator) {
            GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
        }
        const long alone = faultsPerBlock(2 << 20);
        ASSERT_LT(alone, 64) << "blocks fault on every page before any server ran";
        {
            kzsrv::RunningServer<Server> running(zooDir());
            framesServe(GetParam(), running.port());
            EXPECT_LT(faultsPerBlock(3 << 20), 64)
                << "page faults per block of 3 MiB while the server runs (" << alone << " per block before)";
        }
        EXPECT_LT(faultsPerBlock(4 << 20), 64)
            << "page faults per block of 4 MiB after the server stopped (" << alone << " per block before)";
    }
};

TEST_P(HostAllocator, TheHostProgramsBlocksCostAsFewPageFaultsWhileAndAfterAServerRuns)
{
    if (GetParam() == Protocol::Tcp) {
        expectBlocksCheapWhileAndAfterServing<KZ::CoreTaskServerAsio>();
    } else {
        expectBlocksCheapWhileAndAfterServing<KZ::CoreTaskServerHttp>();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostAllocator, ::testing::Values(Protocol::Tcp, Protocol::WebSocket),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                             return info.param == Protocol::Tcp ? "Tcp" : "WebSocket";
                         });

}  // namespace
