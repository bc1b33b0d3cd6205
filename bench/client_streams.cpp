// Streams through the TCP client: several AIModelAsync sessions on one
// in-process task server over a DUMMY model that echoes each frame. Reports
// frames per second for all sessions together and checks that every session
// got all of its results in order.
//
//   bench_client_streams [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_task_server_asio.h"
#include "client/kz_client_functions.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A task server on 127.0.0.1 serving "echo" from a temporary zoo.
class EchoServer {
public:
    // The environment is set before the server object and its threads exist, since setenv must not
    // run while another thread may be reading the environment.
    EchoServer()
    {
        ::setenv("KZ_SERVER_BIND_ADDRESS", "127.0.0.1", 1);
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "kz_bench_client_XXXXXX").string();
        m_base = ::mkdtemp(pattern.data());
        ::setenv("HOME", m_base.c_str(), 1);
        fs::create_directories(m_base / "zoo" / "echo");
        std::ofstream(m_base / "zoo" / "echo" / "echo.json")
            << json{{"ConfigVersion", 13},
                    {"Checksum", "c1"},
                    {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}})},
                    {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
                    {"MODEL_PARAMETERS", json::array({{{"ModelPath", "net.bin"}}})},
                    {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})}}
                   .dump();
        m_server = std::make_unique<KZ::CoreTaskServerAsio>(0, false, (m_base / "zoo").string());
        // start() gets its own thread so that the constructor can go on to poll is_running(); no
        // session can ask for the address before that turns true.
        m_running = std::async(std::launch::async, [this] { m_server->start(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~EchoServer()
    {
        // The order matters: stop() lets start() return, get() waits until it has, and only then
        // is the zoo directory deleted from under the server.
        m_server->stop();
        m_running.get();
        fs::remove_all(m_base);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_server->port()); }

private:
    fs::path m_base;
    std::unique_ptr<KZ::CoreTaskServerAsio> m_server;
    // Kept as a member because the future of std::async blocks in its destructor: dropping it in
    // the constructor would wait there for start() to return.
    std::future<void> m_running;
};

void ClientStreams(benchmark::State& state)
{
    // Built on the first call and shared by every later run and argument set, so server start-up
    // is not repeated per run.
    static EchoServer server;
    const int sessions = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    for (auto _ : state) {
        std::vector<std::thread> senders;
        std::atomic<int> misordered{0};
        for (int s = 0; s < sessions; ++s) {
            senders.emplace_back([&] {
                int expected = 0;
                // Frame i is the text of i and is echoed as that number, so expected is both the
                // next value due and the count of results so far. Results 0, 2, 1 count two
                // mismatches: 2 against 1, then 1 against 2.
                const KZ::Client::callback_t observer = [&](const json& result, const std::string&) {
                    if (result != json(expected++)) {
                        ++misordered;
                    }
                };
                KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
                // Declared after expected and observer, so it is destroyed before the objects its
                // callback uses.
                KZ::AIModelAsync model(server.address(), "echo", observer, none, 8, 10000, 180000);
                for (int i = 0; i < frames; ++i) {
                    const std::string text = std::to_string(i);
                    model.predict({std::vector<char>(text.begin(), text.end())}, "");
                }
                model.waitCompletion();
                // Catches what the observer cannot: if only the last frame is lost, every
                // comparison matched but expected stops at frames - 1.
                if (expected != frames) {
                    ++misordered;
                }
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        if (misordered != 0) {
            state.SkipWithError("a session lost results or got them out of order");
        }
    }
    state.SetItemsProcessed(state.iterations() * sessions * frames);
}

// Wall-clock time is the basis because the work happens in other threads while this one mostly
// waits in join(). With 8 sessions an iteration counts 80000 items.
BENCHMARK(ClientStreams)->Args({1, 10000})->Args({8, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
