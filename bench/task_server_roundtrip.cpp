// Round trip of one tiny frame through a DUMMY stream of the TCP task server
// (framing, task runner, dummy processor, ordered MessagePack result), beside
// a raw loopback TCP ping-pong of the same framed bytes in the same run: the
// floor that the server is compared with (goal: at most 3 times the floor).
// Both run in this process over 127.0.0.1.
//   bench_task_server_roundtrip [--benchmark_min_time=2]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "Core/kz_task_server_asio.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tcp = asio::ip::tcp;

// Seven bytes of payload, eleven once framed.
const std::string kFrame = R"({"i":1})";

// Puts the payload's size before it as four bytes, highest first: the seven bytes of kFrame get
// the prefix 0, 0, 0, 7. Each cast keeps just the low eight bits of the shifted size.
std::string framed(const std::string& payload)
{
    const auto n = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           payload;
}

// The inverse of framed(): the prefix 0, 0, 0, 7 makes a seven-byte string, which the second read
// fills. Both reads block until their buffer is full and throw when the peer closes, which is how
// the echo thread below ends.
std::string messageRead(tcp::socket& socket)
{
    unsigned char header[4];
    asio::read(socket, asio::buffer(header));
    std::string payload((uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                            uint32_t(header[3]),
                        '\0');
    asio::read(socket, asio::buffer(payload));
    return payload;
}

// Without no_delay the kernel could hold a small frame back to merge it with later ones, and the
// wait would show up in the round trip.
tcp::socket connected(asio::io_context& io, uint16_t port)
{
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    return socket;
}

void BM_DummyStreamRoundTrip(benchmark::State& state)
{
    ::setenv("KZ_SERVER_BIND_ADDRESS", "127.0.0.1", 1);
    const fs::path zoo = fs::temp_directory_path() / ("kz_bench_zoo_" + std::to_string(::getpid()));
    fs::create_directories(zoo / "echo");
    // The temporary stream closes at the end of this statement, so the document is complete on
    // disk before the server is given the folder.
    std::ofstream(zoo / "echo" / "echo.json")
        << json{{"ConfigVersion", 13},
                {"Checksum", "c1"},
                {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
                {"PRE_PROCESS", {{{"InputType", "Tensor"}}}},
                {"MODEL_PARAMETERS", {{{"ModelPath", "net.bin"}}}},
                {"POST_PROCESS", {{{"OutputPostprocessType", "None"}}}}}
               .dump();
    // Port 0 lets the system choose a free port; the client asks server.port() for it once the
    // server is running.
    KZ::CoreTaskServerAsio server(0, false, zoo.string());
    auto running = std::async(std::launch::async, [&server] { server.start(); });
    while (!server.is_running()) {
        std::this_thread::yield();
    }
    {
        asio::io_context io;
        tcp::socket client = connected(io, static_cast<uint16_t>(server.port()));
        // Opens the stream once, ahead of the loop, so that the timing covers frames alone.
        asio::write(client, asio::buffer(framed(json{{"op", "stream"}, {"name", "echo"}, {"VERSION", 4}}.dump())));
        const std::string frame = framed(kFrame);
        for (auto _ : state) {
            // One frame is in flight at a time: the next is sent only after the result is read, so
            // this measures latency and not throughput.
            asio::write(client, asio::buffer(frame));
            benchmark::DoNotOptimize(messageRead(client));
        }
        // A zero length with no payload ends the stream. The read after it waits for the close,
        // and takes an error_code so that end of file does not throw.
        asio::write(client, asio::buffer(std::string(4, '\0')));
        char byte;
        asio::error_code ec;
        asio::read(client, asio::buffer(&byte, 1), ec);  // the server closes the stream
    }
    // Stop comes before get(), which waits for start() to return; the folder is removed only after
    // that.
    server.stop();
    running.get();
    fs::remove_all(zoo);
}

void BM_RawLoopbackPingPong(benchmark::State& state)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // This can finish before accept() is called on the same thread, because the kernel completes
    // the handshake for a listening socket.
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket served(io);
    acceptor.accept(served);
    served.set_option(tcp::no_delay(true));
    std::thread echo([&served] {
        try {
            for (;;) {
                const std::string payload = messageRead(served);
                // Framed afresh from the payload, so the floor includes parsing and building a
                // message on both sides.
                asio::write(served, asio::buffer(framed(payload)));
            }
        } catch (const std::exception&) {
            // The client closed.
        }
    });
    const std::string frame = framed(kFrame);
    for (auto _ : state) {
        asio::write(client, asio::buffer(frame));
        benchmark::DoNotOptimize(messageRead(client));
    }
    // The shutdown makes the echo thread's blocked read throw and its loop end; joining before it
    // would wait forever.
    client.shutdown(tcp::socket::shutdown_both);
    client.close();
    echo.join();
}

// Much of a round trip is spent waiting for another thread, which CPU time would leave out, so
// both benchmarks report wall time.
BENCHMARK(BM_RawLoopbackPingPong)->UseRealTime();
BENCHMARK(BM_DummyStreamRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
