// Jobs whose frames come from, and whose results go back to, a TCP client
// through the socket stream, run on the built-in dummy device (which returns
// each frame parsed as JSON).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_socket.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_task_runner.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/runtime/runtime_test_support.h"
#include "tests/streams/loopback_pair.h"

using KZ::json;

namespace {

using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;

// A job over the local end of the pair, its stream bounded as the TCP
// server bounds it. The caller holds the core system, whose pool runs the
// job's frames.
std::shared_ptr<KZ::CorePipelineProcessorIf> socketJob(KZ::CoreSystem& core, kztest::LoopbackPair& pair,
                                                       std::chrono::milliseconds write_timeout)
{
    const Params params(kzrt::dummyDocument(json{{"DeviceTimeout_ms", 30000}}));
    KZ::SocketStreamLimits limits;
    limits.frames_in_flight = 8;
    limits.write_timeout = write_timeout;
    auto stream = std::make_shared<KZ::CoreDataStreamSocket>(std::move(pair.local), limits);
    return core.taskRunner()->processorCreate(std::move(stream), params);
}

// Lets the job go once no frame task holds it any more, so that its socket
// is closed before the pair's I/O context goes away.
void releaseWhenIdle(std::shared_ptr<KZ::CorePipelineProcessorIf>& job)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (job.use_count() > 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(job.use_count(), 1);
    job.reset();
}

std::string nestedArrays(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(SocketJobs, FramesNestedTooDeeplyGiveAnErrorResultAndTheJobGoesOn)
{
    kztest::LoopbackPair pair;
    const size_t limit = KZ::JsonHelper::max_nesting_depth;
    pair.peerSendMessage(nestedArrays(100000));  // a 200 KB frame
    pair.peerSendMessage(nestedArrays(limit));
    pair.peerSendMessage(nestedArrays(limit + 1));
    pair.peerSendMessage("");

    const auto core = KZ::CoreSystem::instance();
    auto job = socketJob(*core, pair, std::chrono::seconds(30));
    core->taskRunner()->run(job);
    releaseWhenIdle(job);

    for (const bool at_limit : {false, true, false}) {
        const json result = json::from_msgpack(pair.peerReceiveMessage());
        if (at_limit) {
            EXPECT_EQ(result.dump(), nestedArrays(limit));
        } else {
            ASSERT_TRUE(result.is_object()) << result.dump().substr(0, 200);
            EXPECT_EQ(result.at("success"), false);
            EXPECT_NE(result.at("msg").get<std::string>().find("nesting deeper than " + std::to_string(limit)),
                      std::string::npos)
                << result.at("msg");
        }
    }
}

// A client that sends frames but never reads a result is given up once it
// has taken nothing for the write time-out: its connection is shut, and the
// job finishes instead of reading and running its frames for ever.
TEST(SocketJobs, AClientThatStopsReadingEndsItsJobAfterTheWriteTimeout)
{
    kztest::LoopbackPair pair;
    pair.peer.set_option(asio::socket_base::receive_buffer_size(4096));
    const auto core = KZ::CoreSystem::instance();
    auto job = socketJob(*core, pair, std::chrono::milliseconds(300));
    auto running = std::async(std::launch::async, [&] { core->taskRunner()->run(job); });

    // Results far larger than the socket buffers, so they back up at once.
    // The frames go out on a thread of their own: once the job has stopped
    // reading them, the sending blocks until the connection is shut.
    std::thread sender([&pair] {
        const std::string frame = json(std::string(256 * 1024, 'r')).dump();
        for (int i = 0; i < 40; ++i) {
            const unsigned char header[4] = {static_cast<unsigned char>(frame.size() >> 24),
                                             static_cast<unsigned char>(frame.size() >> 16),
                                             static_cast<unsigned char>(frame.size() >> 8),
                                             static_cast<unsigned char>(frame.size())};
            asio::error_code failed;  // the stream may already have ended
            asio::write(pair.peer, asio::buffer(header, sizeof(header)), failed);
            if (!failed) {
                asio::write(pair.peer, asio::buffer(frame), failed);
            }
            if (failed) {
                return;
            }
        }
        asio::error_code ignored;
        asio::write(pair.peer, asio::buffer(std::string(4, '\0')), ignored);
    });

    // Generous: the job needs about one write time-out once the buffers are full.
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Ends the peer's blocked sending (and a stuck job); not through the
    // socket object, which the sender uses.
    ::shutdown(pair.peer.native_handle(), SHUT_RDWR);
    sender.join();
    running.get();
    EXPECT_TRUE(ended) << "the job went on with a client that reads nothing";
    releaseWhenIdle(job);
}

}  // namespace
