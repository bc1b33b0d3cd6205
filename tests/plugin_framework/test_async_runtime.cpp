// The runtime base: handler threads per device index, the task numbering,
// and one completion for every task handed to it, also for those no handler
// runs.

#include <ostream>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utilities/kz_exception.h"
#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "tests/plugin_framework/framework_test_support.h"
#include "tests/support/kz_thread_count.h"

namespace {

using kzftest::CompletionProbe;
using kzftest::deviceType;
using kzftest::HandlerLog;
using kzftest::task;
using kzftest::TestRuntime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a test runtime directly with hand-made tasks, and then through the singleton accessor and
// a real agent. Tasks enter through forwardAsync, handlers note what they take in a shared log,
// and the probe collects the completions with their error texts. A gate in the log can hold a
// handler inside a task, which lets a test stop the runtime with tasks both running and queued.
// The singleton tests share a static log and an instance counter, and follow who holds the last
// reference and on which thread the runtime is destroyed.
constexpr uint64_t all_devices = ~uint64_t{0};

using kztest::threadCount;

TEST(AsyncRuntime, OneHandlerThreadPerDeviceIndexNoneForACountOfZero)
{
    auto log = std::make_shared<HandlerLog>();
    const size_t before = threadCount();
    {
        TestRuntime runtime({deviceType("D1", 2), deviceType("D0", 0), deviceType("D3", 3)}, log);
        // The counts add up to 2 + 0 + 3 = 5, and the threads exist as soon as the constructor
        // returns.
        EXPECT_EQ(runtime.handlerCount(), 5u);
        EXPECT_EQ(threadCount(), before + 5);
    }
    EXPECT_EQ(kztest::threadCountSettledAt(before), before);  // a joined thread may be listed a moment longer
    // A runtime without any device is valid; it simply has no handlers.
    TestRuntime empty({deviceType("D0", 0)}, log);
    EXPECT_EQ(empty.handlerCount(), 0u);
}

TEST(AsyncRuntime, TaskIdsNumberEveryPushFromZero)
{
    auto log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    auto runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 1)}, log);
    std::vector<KZ::AsyncTaskPtr> tasks;
    for (int frame = 0; frame < 4; ++frame) {
        // Two alternating names show that one count runs over all tasks: frames 0 to 3 get the ids
        // 0, 1, 2, 3 and not 0, 0, 1, 1.
        tasks.push_back(task("D1", all_devices, frame % 2 == 0 ? "agent-a" : "agent-b", frame, 0, 8,
                             probe.completion()));
        runtime->forwardAsync(tasks.back());
    }
    ASSERT_TRUE(probe.waitFor(4));
    for (size_t i = 0; i < tasks.size(); ++i) {
        // The id is written into the task object itself, so the pointers kept here show it.
        EXPECT_EQ(tasks[i]->task_id, i);
    }
}

// The tasks no handler can run complete at once with a text saying why.
struct UnservedCase {
    const char* device;
    uint64_t mask;
    const char* error;
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const UnservedCase& value, std::ostream* os)
{
    *os << value.device << " mask 0x" << std::hex << value.mask << std::dec;
}

class UnservedTasks : public ::testing::TestWithParam<UnservedCase> {};

TEST_P(UnservedTasks, CompleteAtOnceWithTheReason)
{
    auto log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    // D0 is a known type with no devices. It therefore gets past the check of the type and fails
    // at the mask, unlike a type that was not listed at all.
    TestRuntime runtime({deviceType("D1", 2), deviceType("D0", 0)}, log);
    runtime.forwardAsync(task(GetParam().device, GetParam().mask, "A", 5, 0, 8, probe.completion()));
    const auto done = probe.done();  // no wait: the completion came inside forwardAsync
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].frame, 5);
    EXPECT_EQ(done[0].error, GetParam().error);
    EXPECT_TRUE(log->taken.empty());
}

// D1 has the indexes 0 and 1, so its devices cover 0b11. The mask 0b100 asks for index 2 and
// shares no bit with them. The name d1 fails already at the type, since letter case counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnservedTasks,
    ::testing::Values(UnservedCase{"CPU", all_devices, "Device type CPU is not served by this plug-in"},
                      UnservedCase{"d1", all_devices, "Device type d1 is not served by this plug-in"},
                      UnservedCase{"D1", 0b100, "Device mask 0x4 selects none of the devices of type D1"},
                      UnservedCase{"D1", 0, "Device mask 0x0 selects none of the devices of type D1"},
                      UnservedCase{"D0", all_devices,
                                   "Device mask 0xffffffffffffffff selects none of the devices of type D0"}));

TEST(AsyncRuntime, TasksQueuedAtStopAndPushedAfterItCompleteWithTheStopText)
{
    auto log = std::make_shared<HandlerLog>();
    // Must be set before the first push, or frame 0 could finish before the others are queued
    // behind it.
    log->gated = true;
    CompletionProbe probe;
    TestRuntime runtime({deviceType("D1", 1)}, log);
    runtime.forwardAsync(task("D1", all_devices, "A", 0, 0, 8, probe.completion()));
    ASSERT_TRUE(log->waitTaken(1));  // held in the handler
    // The only handler is busy with frame 0, so frames 1 and 2 stay in the queue until the stop.
    runtime.forwardAsync(task("D1", all_devices, "A", 1, 0, 8, probe.completion()));
    runtime.forwardAsync(task("D1", all_devices, "A", 2, 0, 8, probe.completion()));
    // terminate waits for the held handler, so the gate has to be opened from another thread. This
    // one opens it only after two completions, which proves that the queued tasks are failed
    // before the running one ends.
    std::thread releaser([&] {
        ASSERT_TRUE(probe.waitFor(2));  // the queued ones fail first, then the held one may finish
        log->gate.give();
    });
    runtime.terminate();
    releaser.join();
    // After the stop a push completes within the call, which is why the results are read below
    // without a wait.
    runtime.forwardAsync(task("D1", all_devices, "A", 3, 0, 8, probe.completion()));

    const auto done = probe.done();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0].frame, 1);
    EXPECT_EQ(done[0].error, KZ::AsyncRuntimeBase::STOPPED_TEXT);
    EXPECT_EQ(done[1].frame, 2);
    EXPECT_EQ(done[1].error, KZ::AsyncRuntimeBase::STOPPED_TEXT);
    EXPECT_EQ(done[2].frame, 0);
    // A task that has already started is not broken off by the stop; it ends normally and without
    // an error.
    EXPECT_EQ(done[2].error, "");
    EXPECT_EQ(done[3].frame, 3);
    EXPECT_EQ(done[3].error, KZ::AsyncRuntimeBase::STOPPED_TEXT);
    runtime.terminate();  // a second run finds nothing to do
}

TEST(AsyncRuntime, FindIsExactAboutLetterCase)
{
    const KZ::AsyncRuntimeBase::RuntimeDeviceTypeVector types{deviceType("M1A", 1)};
    EXPECT_EQ(types.find("M1A").m_device_name, "M1A");
    try {
        types.find("m1a");
        FAIL() << "found a name that differs in case";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_EQ(error.type(), KZ::ERROR);
        // The text is compared from its start: the kind of error, the general text of its id, then
        // the detail with the refused name.
        EXPECT_THAT(error.what(), StartsWith("[ERROR]Incorrect value of parameter\nUnrecognized device type m1a\n"));
    }
}

TEST(AsyncRuntime, AHandlerThatCannotBeMadeStopsTheOnesStarted)
{
    auto log = std::make_shared<HandlerLog>();
    const size_t before = threadCount();
    // D1 is listed first, so its two handlers are already running when the one for BROKEN throws.
    // The constructor has to end them before the exception leaves it, since no destructor of the
    // runtime will run.
    EXPECT_THROW(TestRuntime({deviceType("D1", 2), deviceType("BROKEN", 1)}, log), std::runtime_error);
    EXPECT_EQ(kztest::threadCountSettledAt(before), before);  // a joined thread may be listed a moment longer
    // Both started handlers ran their cleanup; the one that could not be made adds none.
    EXPECT_EQ(log->cleanup_threads.size(), 2u);
}

// The runtime of the singleton tests: one device, handlers that complete at once.
class SingletonRuntime : public TestRuntime {
public:
    // handlerLog is static, so it can be called here before the object and its base exist.
    SingletonRuntime() : TestRuntime({kzftest::deviceType("D1", 1)}, handlerLog()) { ++alive; }
    ~SingletonRuntime() override
    {
        // This body runs before the base destructor, on the thread that destroys the runtime, so
        // the id is that of the destroying thread.
        destroyed_on = std::this_thread::get_id();
        // The counter drops before the base class is torn down, so 0 does not yet mean that the
        // handler threads have ended.
        --alive;
    }
    static std::shared_ptr<HandlerLog> handlerLog()
    {
        // Made on first use and shared by all instances, so it can still be read when the runtime
        // is gone.
        static const auto log = std::make_shared<HandlerLog>();
        return log;
    }
    static std::atomic<int> alive;
    // Not atomic, so the test reads it only after pluginReapersJoin has returned.
    static std::thread::id destroyed_on;
};
std::atomic<int> SingletonRuntime::alive{0};
std::thread::id SingletonRuntime::destroyed_on;

TEST(AsyncRuntimeSingleton, AgentsKeepTheRuntimeAndItIsNeverDestroyedOnItsOwnThread)
{
    const std::string model = (std::filesystem::temp_directory_path() /
                               ("kzf_singleton_" + std::to_string(::getpid()) + ".model")).string();
    { std::ofstream(model) << "model bytes"; }
    // With false the call returns the shared runtime and makes it if there is none; with true it
    // gives up the stored reference.
    auto runtime = KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(false);
    EXPECT_EQ(KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(false), runtime);
    KZ::RuntimeAgentIf* agent = runtime->asyncAgentInstanceCreate(model);
    runtime.reset();
    // The local reference and the stored one are both gone now, so the agent is the only holder
    // left.
    KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(true);
    EXPECT_EQ(SingletonRuntime::alive.load(), 1) << "the agent holds the runtime";

    // The completion, on the handler thread, deletes the agent and with it the
    // last reference to the runtime, whose destruction joins that thread.
    const KZ::json document = {{"DEVICE", KZ::json::array({{{"DeviceType", "D1"}}})}};
    agent->Configure(KZ::ModelParamsReadAccess(document));
    CompletionProbe probe;
    KZ::RuntimeAgentIf::Completion report = probe.completion();
    agent->forwardAsync(KZ::BasicTensorVector(), KZ::RuntimeAgentIf::TaskInfo(), KZ::ModelParamsReadAccess(document),
                        [agent, report](KZ::RuntimeAgentIf::TensorContainer&& outputs,
                                        KZ::RuntimeAgentIf::TaskInfo&& info) {
                            delete agent;
                            report(std::move(outputs), std::move(info));
                        });
    ASSERT_TRUE(probe.waitFor(1));
    EXPECT_EQ(probe.done().at(0).error, "");
    // The completion may be reported while the runtime is still being destroyed elsewhere, so this
    // has to come before the counter and the thread id are read.
    KZ::pluginReapersJoin();
    EXPECT_EQ(SingletonRuntime::alive.load(), 0);
    ASSERT_EQ(SingletonRuntime::handlerLog()->handler_threads.size(), 1u);
    EXPECT_NE(SingletonRuntime::destroyed_on, SingletonRuntime::handlerLog()->handler_threads[0]);
    std::remove(model.c_str());
}

TEST(AsyncRuntimeSingleton, ReleaseWithoutARuntimeDoesNothingAndTheNextUseMakesANewOne)
{
    KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(true);
    // The first release clears a runtime if one is left, so this one is certain to find none.
    KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(true);
    EXPECT_EQ(SingletonRuntime::alive.load(), 0);
    auto first = KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(false);
    const SingletonRuntime* first_address = first.get();
    // The local reference has to go first. Otherwise the release below would not drop the last one
    // and the counter would stay at 1.
    first.reset();
    KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(true);
    // Released from the test's own thread, the runtime is destroyed within the call, so no join is
    // needed before this check.
    EXPECT_EQ(SingletonRuntime::alive.load(), 0);
    auto second = KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(false);
    EXPECT_EQ(SingletonRuntime::alive.load(), 1);
    (void)first_address;
    second.reset();
    KZ::asyncRuntimeInstanceImpl<SingletonRuntime>(true);
    EXPECT_EQ(SingletonRuntime::alive.load(), 0);
}

}  // namespace
