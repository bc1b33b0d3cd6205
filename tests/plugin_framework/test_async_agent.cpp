// The framework's agent: what it puts into a task, its wait for the first
// configuration, and its frames after a configuration that failed.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utilities/kz_exception.h"
#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "tests/plugin_framework/framework_test_support.h"

namespace {

using kzftest::CompletionProbe;
using kzftest::deviceType;
using kzftest::HandlerLog;
using kzftest::TestRuntime;
using KZ::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how an agent turns a JSON configuration and a model file into tasks for the runtime's
// handlers. The task tests call the static taskMake through a small helper, with no runtime or
// thread involved. The fixture tests build a runtime with one device, let it create an agent and
// push frames through forwardAsync. Results come back through the completion probe, while the
// shared log records what the handlers took. A frame handed in before Configure blocks its caller,
// so such frames are sent from a second thread.
KZ::AsyncTaskPtr taskFor(const json& device)
{
    const json document = {{"DEVICE", json::array({device})}, {"Checksum", "abc"}};
    return KZ::AsyncRuntimeAgent::taskMake("/models/m.bin", KZ::BasicTensorVector(), KZ::RuntimeAgentIf::TaskInfo(),
                                           KZ::ModelParamsReadAccess(document), nullptr);
}

TEST(AsyncAgentTask, DefaultsWithoutDeviceValues)
{
    const KZ::AsyncTaskPtr task = taskFor(json::object());
    EXPECT_EQ(task->device_type, "CPU");
    // All 64 bits are set, so a task without a DeviceMask is open to every device index.
    EXPECT_EQ(task->device_mask, ~uint64_t{0});
    EXPECT_EQ(task->eager_batch_size, 8u);
    EXPECT_EQ(task->model_path, "/models/m.bin");
    ASSERT_TRUE(task->params_json);
    EXPECT_EQ(task->params_json->at("Checksum"), "abc");
}

TEST(AsyncAgentTask, EagerBatchSizeIsCappedAtEighty)
{
    EXPECT_EQ(taskFor({{"EagerBatchSize", 200}})->eager_batch_size, 80u);
    EXPECT_EQ(taskFor({{"EagerBatchSize", 80}})->eager_batch_size, 80u);
    // The cap is an upper limit only: 200 becomes 80, but 0 is passed on and not raised to the
    // default of 8.
    EXPECT_EQ(taskFor({{"EagerBatchSize", 0}})->eager_batch_size, 0u);
    // The mask 6 is 0b110, which selects the device indexes 1 and 2.
    EXPECT_EQ(taskFor({{"DeviceType", "M1A"}, {"DeviceMask", 6}})->device_mask, 6u);
}

TEST(AsyncAgentTask, ADeviceTypeThatIsNoTextIsRefusedNamingTheParameter)
{
    try {
        taskFor({{"DeviceType", 5}});
        // Reached only if taskFor threw nothing. An exception of another type is not caught here
        // and fails the test as well.
        FAIL() << "no error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_THAT(error.what(), HasSubstr("parameter 'DeviceType' in section 'DEVICE[ 0 ]' holds a value of the "
                                            "wrong kind for a string: 5"));
    }
}

class AsyncAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run side by side from sharing one
        // file.
        model = (std::filesystem::temp_directory_path() / ("kzf_agent_" + std::to_string(::getpid()) + ".model"))
                    .string();
        // The temporary stream is destroyed at the end of the statement, so the bytes are written
        // and the file is closed before an agent reads it.
        std::ofstream(model) << "model bytes";
    }
    void TearDown() override { std::remove(model.c_str()); }

    void forward(KZ::RuntimeAgentIf& agent, int frame)
    {
        KZ::RuntimeAgentIf::TaskInfo info;
        // The probe reports this number back, which lets a test match a completion to its call.
        info.m_frame = frame;
        agent.forwardAsync(KZ::BasicTensorVector(), std::move(info), KZ::ModelParamsReadAccess(document),
                           probe.completion());
    }

    std::string model;
    const json document = {{"DEVICE", json::array({{{"DeviceType", "D1"}}})}};
    CompletionProbe probe;  // outlives the runtime, whose handlers report to it
    std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
    // Each test's agent is a local of the test body, so it is gone before the fixture's members
    // are destroyed.
    std::shared_ptr<TestRuntime> runtime =
        std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 1)}, log);
};

TEST_F(AsyncAgent, FramesBeforeTheFirstConfigureWaitForIt)
{
    std::unique_ptr<KZ::RuntimeAgentIf> agent(runtime->asyncAgentInstanceCreate(model));
    std::atomic<bool> returned{false};
    std::thread early([&] {
        forward(*agent, 0);
        // Set only after forward has returned, so false means that the call is still waiting or
        // has not begun.
        returned = true;
    });
    // Gives the thread time to reach the wait. A thread that starts late leaves the flag false
    // too, so a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    agent->Configure(KZ::ModelParamsReadAccess(document));
    // Must follow Configure: the thread is blocked until then, and joining it earlier would hang
    // the test.
    early.join();
    ASSERT_TRUE(probe.waitFor(1));
    EXPECT_EQ(probe.done()[0].error, "");
    ASSERT_EQ(log->taken.size(), 1u);
    ASSERT_TRUE(log->taken[0].task->model_data);
    EXPECT_EQ(std::string(log->taken[0].task->model_data->begin(), log->taken[0].task->model_data->end()),
              "model bytes");
}

TEST_F(AsyncAgent, AFailedConfigureReleasesTheWaitAndItsFramesCompleteWithItsError)
{
    // Creating the agent succeeds although the file does not exist; the path is first found to be
    // bad in Configure.
    std::unique_ptr<KZ::RuntimeAgentIf> agent(runtime->asyncAgentInstanceCreate(model + ".missing"));
    // Frame 0 may arrive before or after the failing Configure. The expected error is the same
    // either way.
    std::thread early([&] { forward(*agent, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string configure_error;
    try {
        agent->Configure(KZ::ModelParamsReadAccess(document));
    } catch (const std::exception& error) {
        configure_error = error.what();
    }
    early.join();
    ASSERT_FALSE(configure_error.empty());
    forward(*agent, 1);
    // No wait is needed: both forward calls have returned, and a frame of a failed configuration
    // completes before its call returns.
    const auto done = probe.done();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& entry : done) {
        EXPECT_EQ(entry.error, "Model configuration failed: " + configure_error);
    }
    EXPECT_TRUE(log->taken.empty());
}

TEST_F(AsyncAgent, ForwardReturnsNothingAndRunsNothing)
{
    std::unique_ptr<KZ::RuntimeAgentIf> agent(runtime->asyncAgentInstanceCreate(model));
    KZ::BasicTensorVector inputs;
    inputs.push_back(kzftest::namedTensor("x"));
    // The agent was never configured, so this also shows that Forward does not wait for a
    // configuration as forwardAsync does.
    EXPECT_TRUE(agent->Forward(std::move(inputs), nullptr).empty());
    EXPECT_TRUE(log->taken.empty());
}

TEST_F(AsyncAgent, TasksOutliveTheirAgent)
{
    // Set before the first frame is pushed, so that the handler stops at the gate with it.
    log->gated = true;
    std::unique_ptr<KZ::RuntimeAgentIf> agent(runtime->asyncAgentInstanceCreate(model));
    agent->Configure(KZ::ModelParamsReadAccess(document));
    for (int frame = 0; frame < 3; ++frame) {
        forward(*agent, frame);
    }
    // The only handler now holds one frame and the other two are still queued, so the agent goes
    // away with tasks in both states.
    ASSERT_TRUE(log->waitTaken(1));
    agent.reset();
    for (int i = 0; i < 3; ++i) {
        log->gate.give();
    }
    ASSERT_TRUE(probe.waitFor(3));
    for (const auto& entry : probe.done()) {
        EXPECT_EQ(entry.error, "") << entry.frame;
    }
}

}  // namespace
