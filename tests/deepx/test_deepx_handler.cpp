// The DEEPX device handler in-process, over the stand-in DEEPX library: the
// test thread plays the handler thread and the stand-in's threads call back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_plugins/deepx/deepx_device_handler.h"
#include "runtime_plugins/deepx/deepx_trace.h"
#include "Utilities/kz_exception.h"
#include "tests/deepx/deepx_test_support.h"

namespace {

using kzdeepx::json;
using kzdeepx::ModelFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty error means success. The container is kept whole because its tensors point into the
// buffer it holds and would dangle without it.
struct Outcome {
    std::string error;
    KZ::RuntimeAgentIf::TensorContainer outputs;
};

// Tasks made for the handler and what their completions received.
class TaskLog {
public:
    // Tasks are numbered in the order they are made, and the number is both the frame and the key
    // of the outcome. The completion captures this log, so the log must outlive every task it
    // made.
    KZ::AsyncTaskPtr make(const std::string& model_path, KZ::BasicTensorVector inputs,
                          const json& document = json::object())
    {
        auto task = std::make_shared<KZ::AsyncTask>();
        task->model_path = model_path;
        task->device_type = "M1A";
        task->device_mask = 1;
        task->params_json = std::make_shared<const json>(document);
        task->inputs = std::move(inputs);
        const int index = m_made++;
        task->task_id = uint64_t(index) + (uint64_t(1) << 40);  // beyond 32 bits, as traced
        task->task_info.m_frame = index;
        task->setCompletion([this, index](KZ::RuntimeAgentIf::TensorContainer&& outputs,
                                          KZ::RuntimeAgentIf::TaskInfo&& info) {
            const std::lock_guard<std::mutex> guard(m_lock);
            // Stored by index, so a second completion of the same task would replace the first and
            // not raise the count: completed() counts tasks, not calls.
            m_outcomes[index] = Outcome{info.m_error, std::move(outputs)};
            m_changed.notify_all();
        });
        return task;
    }

    // Counts completions over the whole log, whichever tasks they belong to. Waiting for index + 1
    // therefore means "this task is done" only if all tasks before it complete as well.
    bool waitFor(size_t completed)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_outcomes.size() >= completed; });
    }

    // Waits (generously bounded) for the completion of the task made index-th.
    bool waitForTask(int index)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_outcomes.count(index) != 0; });
    }

    size_t completed()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_outcomes.size();
    }

    // Valid once waitFor has seen it.
    Outcome& at(int index)
    {
        // The lock covers only the lookup. The reference stays valid after it because a std::map
        // does not move its elements when others are inserted. An index without an outcome throws
        // std::out_of_range.
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_outcomes.at(index);
    }

    // The number the next task will get, so callers read it before they call make().
    int made() const { return m_made; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<int, Outcome> m_outcomes;
    int m_made = 0;
};

// A uint8 tensor whose byte i is (i * 7 + seed) mod 256.
KZ::BasicTensor byteTensor(const KZ::BasicTensor::shape_t& shape, int seed = 0, const std::string& name = "input")
{
    KZ::BasicTensor tensor(0, name, shape, KZ_UINT8);
    auto* data = static_cast<uint8_t*>(tensor.m_data);
    for (uint64_t i = 0; i < tensor.m_linear_size; ++i) {
        // With seed 5 the bytes are 5, 12, 19 and so on; byte 36 is 257 mod 256 = 1. Different
        // seeds give different frames, so a test can tell whose output it got.
        data[i] = static_cast<uint8_t>((i * 7 + uint64_t(seed)) % 256);
    }
    return tensor;
}

// Returns a copy, which callers take before they move the tensor into a task, as the expected
// output is computed from it afterwards.
std::vector<uint8_t> bytesOf(const KZ::BasicTensor& tensor)
{
    const auto* data = static_cast<const uint8_t*>(tensor.m_data);
    return std::vector<uint8_t>(data, data + tensor.m_linear_size * tensor.m_elem_size);
}

KZ::BasicTensorVector frame(const KZ::BasicTensor::shape_t& shape, int seed = 0)
{
    KZ::BasicTensorVector inputs;
    inputs.push_back(byteTensor(shape, seed));
    return inputs;
}

template <typename T>
double valueAt(const KZ::BasicTensor& tensor, size_t j)
{
    T value;
    // Copied instead of read through a T pointer because outputs lie in the buffer without
    // padding, so a 16-bit or wider element may start at an odd address.
    std::memcpy(&value, static_cast<const uint8_t*>(tensor.m_data) + j * sizeof(T), sizeof(T));
    return double(value);
}

double elementAt(const KZ::BasicTensor& tensor, size_t j)
{
    switch (tensor.dataTypeGet()) {
    case KZ_FLT: return valueAt<float>(tensor, j);
    case KZ_UINT8: return valueAt<uint8_t>(tensor, j);
    case KZ_INT8: return valueAt<int8_t>(tensor, j);
    case KZ_UINT16: return valueAt<uint16_t>(tensor, j);
    case KZ_INT16: return valueAt<int16_t>(tensor, j);
    case KZ_INT32: return valueAt<int32_t>(tensor, j);
    case KZ_INT64: return valueAt<int64_t>(tensor, j);
    case KZ_UINT32: return valueAt<uint32_t>(tensor, j);
    case KZ_UINT64: return valueAt<uint64_t>(tensor, j);
    default: throw std::invalid_argument("unexpected tensor type");
    }
}

// True when every output of the outcome equals the stand-in's computation
// for the input bytes; the outputs' types are the given codes.
::testing::AssertionResult outputsMatch(const Outcome& outcome, const std::vector<uint8_t>& input,
                                        const std::vector<int>& types)
{
    if (!outcome.error.empty()) {
        return ::testing::AssertionFailure() << "failed: " << outcome.error;
    }
    // The count is checked before the loop, which indexes the outputs by the list of types.
    if (outcome.outputs.m_tensors.size() != types.size()) {
        return ::testing::AssertionFailure() << outcome.outputs.m_tensors.size() << " outputs";
    }
    for (size_t k = 0; k < types.size(); ++k) {
        const KZ::BasicTensor& tensor = outcome.outputs.m_tensors[k];
        for (size_t j = 0; j < tensor.m_linear_size; ++j) {
            // For input bytes 5, 12, 19, element 2 of output 1 is (19 * 2 + 2) mod 256 = 40:
            // stored as 40 for code 2, 20.0 for code 1 and -88 for code 3. The codes only steer
            // this computation; the tensor's own type is not compared here.
            const double expected = kzdeepx::standinValue(input, k, j, types[k]);
            if (elementAt(tensor, j) != expected) {
                return ::testing::AssertionFailure() << "output " << k << " element " << j << ": "
                                                     << elementAt(tensor, j) << " instead of " << expected;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Polls a condition the stand-in's threads settle; false after 20 s.
template <typename Condition>
bool eventually(Condition condition)
{
    // The condition is tried before the clock is read, so one that already holds returns at once,
    // without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The handler is a member and is therefore built before SetUp sets the scenario, which is in place
// from the first task on. A test that needs a handler made under another scenario sets that first
// and then replaces the member.
class DeepxHandler : public ::testing::Test {
protected:
    void SetUp() override { kzdeepx::scenarioSet(kzdeepx::accelerators(1)); }
    void TearDown() override { handler.reset(); }

    // Runs one task to its completion; its outcome.
    Outcome& runOne(const std::string& model_path, KZ::BasicTensorVector inputs,
                    const json& document = json::object())
    {
        // Taken in a statement of its own, before make() raises the counter.
        const int index = log.made();
        handler->forwardAsync(log.make(model_path, std::move(inputs), document));
        // Waits for this very task and not for a number of completions, because a test may have
        // tasks that are still held back or that bypass the log. After a time-out, at() below
        // throws.
        EXPECT_TRUE(log.waitForTask(index));
        return log.at(index);
    }

    TaskLog log;  // outlives the handler, whose engines call back into it
    // The 0 is the device index that appears in the time-out texts and the engine option; the 2
    // reaches the engine as its max_load.
    std::unique_ptr<DeepX_DeviceHandler> handler = std::make_unique<DeepX_DeviceHandler>("M1A", 0, 2);
};

TEST_F(DeepxHandler, OutputsAreNamedByIndexPointIntoTheAlignedBufferAndHoldTheComputation)
{
    const std::vector<int> types = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<KZType> expected_types = {KZ_FLT,   KZ_UINT8, KZ_INT8,   KZ_UINT16, KZ_INT16,
                                                KZ_INT32, KZ_INT64, KZ_UINT32, KZ_UINT64};
    json outputs = json::array();
    for (size_t k = 0; k < types.size(); ++k) {
        // The middle dimension runs 1, 2, 3 and again, so the outputs have 5, 10 or 15 elements
        // and a wrong offset or shape shows.
        outputs.push_back({{"shape", {1, int64_t(k % 3 + 1), 5}}, {"type", types[k]}});
    }
    const ModelFile model(kzdeepx::model({2, 2, 3}, outputs));
    // The tensor has a leading dimension of 1 that the model's shape lacks; both describe the same
    // 12 bytes and the handler accepts it.
    KZ::BasicTensorVector inputs = frame({1, 2, 2, 3}, 5);
    const std::vector<uint8_t> input = bytesOf(inputs.front());
    const Outcome& outcome = runOne(model.path(), std::move(inputs));
    ASSERT_TRUE(outputsMatch(outcome, input, types));

    const auto* buffer = static_cast<const uint8_t*>(outcome.outputs.m_buffer.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    const uint8_t* expected_at = buffer;
    for (size_t k = 0; k < types.size(); ++k) {
        const KZ::BasicTensor& tensor = outcome.outputs.m_tensors[k];
        EXPECT_EQ(tensor.m_id, int32_t(k));
        EXPECT_EQ(tensor.m_name, std::to_string(k));
        EXPECT_EQ(tensor.dataTypeGet(), expected_types[k]) << k;
        EXPECT_EQ(tensor.m_shape, (KZ::BasicTensor::shape_t{1, k % 3 + 1, 5}));
        // Outputs follow one another without gaps: 20 bytes of float, 10 of uint8 and 15 of int8
        // put the uint16 output at offset 45.
        EXPECT_EQ(tensor.m_data, expected_at) << "output " << k << " is not in place in the buffer";
        EXPECT_TRUE(tensor.m_external);
        EXPECT_EQ(tensor.m_quant_params.m_axis, -1);
        ASSERT_EQ(tensor.m_quant_params.m_scales.size(), 1u);
        // Scale 1, zero point 0 and axis -1 leave the values as they are: one scale for the whole
        // tensor and no conversion.
        EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_scale, 1.0);
        EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_zero, 0);
        expected_at += tensor.m_linear_size * tensor.m_elem_size;
    }
    EXPECT_EQ(kzdeepx::lastOption(), json::parse(R"({"devices":[0],"core_mask":0,"exclusive":true,"max_load":2})"));
}

TEST_F(DeepxHandler, ModelVersionsBelowEightOrNotNumbersFailAndTheNextTaskLoadsAgain)
{
    struct Case {
        const char* version;
        const char* first_line;  // of the error text; empty: success
        const char* message;
    };
    // The version is text that must parse as a number. "abc" fails in std::stoi, whose exception
    // text reaches the task as it is, with no error heading before it.
    const Case cases[] = {
        {"7", "[ERROR]Version is not supported", "DEEPX runtime error: Unsupported model version: 7"},
        {"abc", "stoi", "stoi"},
        {"12", "", ""},  // compared as a number, not as text
        {"8", "", ""},
    };
    for (const Case& c : cases) {
        json description = kzdeepx::model({8});
        description["version"] = c.version;
        const ModelFile model(description);
        // The second attempt shows what was kept of the first: a good engine is used again, so the
        // count stays 1, while a rejected one is made anew and the count equals the attempt.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const Outcome& outcome = runOne(model.path(), frame({8}));
            if (c.first_line[0] == '\0') {
                EXPECT_EQ(outcome.error, "") << c.version;
                EXPECT_EQ(kz_standin_dxrt_engines_made(model.path().c_str()), 1) << c.version;
                continue;
            }
            EXPECT_EQ(outcome.error.substr(0, outcome.error.find('\n')), c.first_line) << c.version;
            EXPECT_EQ(kztest::messageOf(outcome.error), c.message) << c.version;
            EXPECT_TRUE(outcome.outputs.m_tensors.empty());
            EXPECT_EQ(kz_standin_dxrt_engines_made(model.path().c_str()), attempt) << c.version;
        }
    }
}

TEST_F(DeepxHandler, InputsAreValidatedAgainstTheModel)
{
    // The name in the messages is the file name without its extension, "model" for the default
    // model.dxnn.
    const std::string prefix = "DEEPX runtime error: Model \"model\": ";
    struct Case {
        std::vector<std::vector<int64_t>> model_inputs;
        std::vector<std::pair<KZ::BasicTensor::shape_t, KZType>> tensors;
        std::string message;  // empty: accepted
    };
    // In the second case the dimensions at index 0 agree, and index 1 is the first to differ, 224
    // against 3. The fifth case passes the comparison of dimensions, since 224 x 224 is all the
    // tensor has, and is caught by size: 50176 bytes against 150528. In the last case the counts
    // agree, two and two, yet more than one input is refused.
    const std::vector<Case> cases = {
        {{{224, 224, 3}}, {{{1, 224, 224, 3}, KZ_UINT8}}, ""},
        {{{1, 3, 224, 224}}, {{{1, 224, 224, 3}, KZ_UINT8}},
         prefix + "Input tensor input has 1 - th dimension 224 which does not match the model input dimension 3"},
        {{{8}}, {{{8}, KZ_UINT8}, {{8}, KZ_UINT8}},
         prefix + "Number of input tensors 2 does not match the model input count 1"},
        {{{8}}, {{{8}, KZ_FLT}},
         prefix + "Input tensor input has not supported data type KZ_FLT; only UINT8 data types are supported"},
        // The shapes agree as far as both go, but the tensor is too small to read from.
        {{{224, 224, 3}}, {{{224, 224}, KZ_UINT8}},
         prefix + "Input tensor input has 50176 bytes, fewer than the model input size of 150528 bytes"},
        {{{8}, {8}}, {{{8}, KZ_UINT8}, {{8}, KZ_UINT8}}, "DEEPX runtime error: multi-input models are not supported"},
    };
    for (const Case& c : cases) {
        json inputs = json::array();
        for (const auto& shape : c.model_inputs) {
            inputs.push_back({{"shape", shape}});
        }
        const ModelFile model(json{{"inputs", inputs}, {"outputs", json::array({{{"shape", {4}}, {"type", 2}}})}});
        KZ::BasicTensorVector tensors;
        for (const auto& [shape, type] : c.tensors) {
            tensors.emplace_back(0, "input", shape, type);
        }
        const Outcome& outcome = runOne(model.path(), std::move(tensors));
        if (c.message.empty()) {
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.outputs.m_tensors.size(), 1u);
            continue;
        }
        EXPECT_THAT(outcome.error, StartsWith("[ERROR]Incorrect value of parameter\n")) << c.message;
        EXPECT_EQ(kztest::messageOf(outcome.error), c.message);
        EXPECT_TRUE(outcome.outputs.m_tensors.empty());
    }
}

TEST_F(DeepxHandler, EightModelsRotateWithoutReloadAndTheNinthParkedEvictsTheFirst)
{
    std::vector<std::unique_ptr<ModelFile>> models;
    for (int m = 0; m < 10; ++m) {
        // Model m returns m + 1 elements, so a task run on another model's engine is noticed by
        // the size of its output.
        json description = kzdeepx::model({8}, json::array({{{"shape", {m + 1}}, {"type", 2}}}));
        // Held by pointer because a ModelFile can be neither copied nor moved, which a vector of
        // the objects themselves would need.
        models.push_back(std::make_unique<ModelFile>(description, "m" + std::to_string(m) + ".dxnn"));
    }
    const auto made = [&](int m) { return kz_standin_dxrt_engines_made(models[m]->path().c_str()); };
    const auto use = [&](int m) {
        KZ::BasicTensorVector inputs = frame({8}, m);
        const std::vector<uint8_t> input = bytesOf(inputs.front());
        const Outcome& outcome = runOne(models[m]->path(), std::move(inputs));
        EXPECT_TRUE(outputsMatch(outcome, input, {2})) << "model " << m;
        EXPECT_EQ(outcome.outputs.m_tensors.at(0).m_linear_size, uint64_t(m + 1)) << "model " << m;
    };
    // The second round would load models again if the handler kept fewer than seven parked engines
    // beside the current one.
    for (int round = 0; round < 2; ++round) {
        for (int m = 0; m < 8; ++m) {
            use(m);
        }
    }
    for (int m = 0; m < 8; ++m) {
        EXPECT_EQ(made(m), 1) << "model " << m << " was loaded again within a rotation of eight";
    }
    use(8);  // parks 7: eight engines parked, 8 current
    EXPECT_EQ(kz_standin_dxrt_engines_live(), 9);
    use(9);  // parks 8: the least recently used, 0, is released
    EXPECT_EQ(kz_standin_dxrt_engines_live(), 9);
    // Model 0 was released and must load again. Parking 9 for it makes nine parked engines, so the
    // oldest, 1, goes next.
    use(0);
    EXPECT_EQ(made(0), 2);
    // Model 5 is still parked, so its engine is taken up again without a load.
    use(5);
    EXPECT_EQ(made(5), 1);
}

TEST_F(DeepxHandler, EachChecksumOfOneModelFileHasItsOwnEngine)
{
    const ModelFile model(kzdeepx::model({8}));
    const json first = {{"Checksum", "aaa"}};
    const json second = {{"Checksum", "bbb"}};
    // The two checksums alternate, so an engine kept by path alone, or replaced at each change,
    // would give a count other than 2.
    for (const json* document : {&first, &second, &first, &second}) {
        KZ::BasicTensorVector inputs = frame({8}, 3);
        const std::vector<uint8_t> input = bytesOf(inputs.front());
        EXPECT_TRUE(outputsMatch(runOne(model.path(), std::move(inputs), *document), input, {2}));
    }
    EXPECT_EQ(kz_standin_dxrt_engines_made(model.path().c_str()), 2);
    // A document without a checksum is a third key, not a failure.
    EXPECT_EQ(runOne(model.path(), frame({8})).error, "");
    EXPECT_EQ(kz_standin_dxrt_engines_made(model.path().c_str()), 3);
}

// Failures that the result callback meets on the stand-in's thread: the
// task gets the text, the in-flight count drops and the task is released.
TEST_F(DeepxHandler, CallbackFailuresReachTheTaskAndLeaveNothingInFlight)
{
    json marked = kzdeepx::model({8});
    marked["fail_input_prefix"] = "KZFAIL";
    const ModelFile marking(marked);
    // The first output is valid and only the second has the unsupported type, so the test also
    // shows that a failed task gets no partial outputs.
    const ModelFile bad_type(kzdeepx::model({8}, json::array({{{"shape", {4}}, {"type", 2}}, {{"shape", {4}}, {"type", 10}}})));
    struct Case {
        const ModelFile* model;
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {&marking, "KZFAIL00", "DEEPX runtime error: Accelerator Run returned 0-sized output."},
        {&bad_type, "abcdefgh", "DEEPX runtime error: Convert2BasicTensor: Unsupported data type."},
    };
    for (const Case& c : cases) {
        KZ::BasicTensorVector inputs;
        inputs.emplace_back(0, "input", KZ::BasicTensor::shape_t{8}, KZ_UINT8);
        std::memcpy(inputs.front().m_data, c.input.data(), 8);
        // Watches the task without keeping it alive. The block below ends the test's own hold on
        // it, so the pointer expires once the handler and the library have let go too.
        std::weak_ptr<KZ::AsyncTask> watched;
        const int index = log.made();
        {
            KZ::AsyncTaskPtr task = log.make(c.model->path(), std::move(inputs));
            watched = task;
            handler->forwardAsync(std::move(task));
        }
        ASSERT_TRUE(log.waitFor(size_t(index) + 1));
        EXPECT_THAT(log.at(index).error, StartsWith("[ERROR]Operation failed\n"));
        EXPECT_EQ(kztest::messageOf(log.at(index).error), c.message);
        EXPECT_TRUE(log.at(index).outputs.m_tensors.empty());
        // Polled, because the completion runs before the callback gives up its reference and the
        // outcome may be visible first.
        EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the user argument was not released";
        EXPECT_TRUE(eventually([] { return kz_standin_dxrt_callbacks_in_flight() == 0; }));
    }
    // Nothing is left in flight: switching models does not wait for the timeout.
    EXPECT_EQ(runOne(marking.path(), frame({8})).error, "");
}

TEST_F(DeepxHandler, ACompletionThatThrowsLeavesNothingInFlight)
{
    const ModelFile model(kzdeepx::model({8}));
    for (int kind = 0; kind < 2; ++kind) {
        std::atomic<int> calls{0};
        std::weak_ptr<KZ::AsyncTask> watched;
        {
            auto task = log.make(model.path(), frame({8}));
            // Replaces the completion set by make(), so the log gets no outcome for these tasks.
            // That is why the test waits on the weak pointer here and by task index in runOne()
            // later.
            task->setCompletion([&calls, kind](KZ::RuntimeAgentIf::TensorContainer&&, KZ::RuntimeAgentIf::TaskInfo&&) {
                ++calls;
                if (kind == 0) {
                    throw std::runtime_error("completion failed");
                }
                // An int passes a handler for std::exception, so this kind needs a catch of
                // everything on the callback's thread.
                throw 42;  // not a standard exception
            });
            watched = task;
            handler->forwardAsync(std::move(task));
        }
        EXPECT_TRUE(eventually([&] { return watched.expired(); }));
        EXPECT_TRUE(eventually([] { return kz_standin_dxrt_callbacks_in_flight() == 0; }));
        // A completion that threw is not called a second time to report its own failure.
        EXPECT_EQ(calls.load(), 1);
    }
    const ModelFile other(kzdeepx::model({8}));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(runOne(other.path(), frame({8})).error, "");
    // A task left in flight would hold the switch until its time-out, which is at least one
    // second, so 900 ms tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900)) << "the switch waited";
}

TEST_F(DeepxHandler, RefusedSubmissionsAndEnginesFailTheirTaskOnly)
{
    const ModelFile model(kzdeepx::model({8}));
    const ModelFile other(kzdeepx::model({8}));
    struct Case {
        json device;
        std::vector<const char*> messages;  // of consecutive tasks; empty: success
    };
    // Submissions count from 0, so a device lost from submission 2 still serves two tasks. The
    // texts are the library's own and arrive without a heading.
    const std::vector<Case> cases = {
        {{{"busy_on_run", true}}, {"dxrt: device 0 is busy", "dxrt: device 0 is busy"}},
        {{{"busy_on_load", true}}, {"dxrt: device 0 is busy", "dxrt: device 0 is busy"}},
        {{{"lost_from_submission", 2}}, {"", "", "dxrt: device 0 was lost", "dxrt: device 0 was lost"}},
    };
    for (const Case& c : cases) {
        kzdeepx::scenarioSet(kzdeepx::accelerators(1, c.device));
        // A new handler has no engine yet, so each case loads its model under its own scenario,
        // set just before.
        handler = std::make_unique<DeepX_DeviceHandler>("M1A", 0, 2);
        for (const char* message : c.messages) {
            std::weak_ptr<KZ::AsyncTask> watched;
            const int index = log.made();
            {
                KZ::AsyncTaskPtr task = log.make(model.path(), frame({8}));
                watched = task;
                handler->forwardAsync(std::move(task));
            }
            ASSERT_TRUE(log.waitFor(size_t(index) + 1));
            EXPECT_EQ(log.at(index).error, message) << c.device;
            EXPECT_TRUE(eventually([&] { return watched.expired(); }));
        }
        // A refused submission left nothing in flight: the switch does not wait.
        const auto begin = std::chrono::steady_clock::now();
        // Only the call is timed, since the wait of a switch takes place inside forwardAsync, on
        // the calling thread.
        handler->forwardAsync(log.make(other.path(), frame({8})));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900)) << c.device;
        // Waits for the completion without looking at its outcome: the device is still busy or
        // lost, and only the time of the switch matters here.
        ASSERT_TRUE(log.waitFor(size_t(log.made())));
    }
    kzdeepx::scenarioSet(kzdeepx::accelerators(1));
    const ModelFile broken(json{{"load_error", "dxrt: corrupt model"}});
    // The handler that met the last case's failures also survives a model that cannot be loaded,
    // and the next line runs a good model on it.
    EXPECT_EQ(runOne(broken.path(), frame({8})).error, "dxrt: corrupt model");
    EXPECT_EQ(runOne(model.path(), frame({8})).error, "");
}

TEST_F(DeepxHandler, AnOutputBufferThatCannotBeAllocatedFailsTheTask)
{
    // Type 4 has two bytes per element: 9223372036854775807 * 2 = 18446744073709551614, one below
    // the largest unsigned 64-bit value. The size itself does not wrap, so it is the allocation
    // that fails.
    const ModelFile huge(kzdeepx::model({8}, json::array({{{"shape", {INT64_MAX}}, {"type", 4}}})));
    const Outcome& outcome = runOne(huge.path(), frame({8}));
    EXPECT_EQ(kztest::messageOf(outcome.error),
              "DEEPX runtime error: cannot allocate an output buffer of 18446744073709551614 bytes");
    EXPECT_EQ(kz_standin_dxrt_callbacks_in_flight(), 0);
}

TEST_F(DeepxHandler, ASwitchThatTimesOutFailsItsTaskAndTheEnginesKeepTheirOwnModels)
{
    const ModelFile first(kzdeepx::model({8}));
    const ModelFile second(kzdeepx::model({8}, json::array({{{"shape", {3}}, {"type", 2}}, {{"shape", {5}}, {"type", 1}}})));
    // Keeps both frames of the first model in flight for as long as the test needs, so the switch
    // can only time out.
    kzdeepx::CallbacksHeld held;
    handler->forwardAsync(log.make(first.path(), frame({8}, 1)));
    handler->forwardAsync(log.make(first.path(), frame({8}, 2)));
    const auto begin = std::chrono::steady_clock::now();
    // The switch waits for the first model's frames as long as the frame's device time-out.
    const json timeout_of_1200_ms = {{"DEVICE", json::array({{{"DeviceTimeout_ms", 1200}}})}};
    handler->forwardAsync(log.make(second.path(), frame({8}, 3), timeout_of_1200_ms));
    // The call blocks for the whole limit of 1200 ms; the bound leaves 50 ms for differences in
    // timing.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1150));
    // One completion is enough: the first two tasks are held back, so it can only be that of task
    // 2, the switch that failed.
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.at(2).error.substr(0, log.at(2).error.find('\n')), "[CRITICAL]Operation failed");
    EXPECT_EQ(kztest::messageOf(log.at(2).error),
              "DEEPX runtime error: Device 0: pipelineStop: Timeout while waiting for outstanding tasks: 2");
    // Must come before the wait for all three tasks, as the two held ones cannot complete earlier.
    held.release();
    ASSERT_TRUE(log.waitFor(3));
    for (int index : {0, 1}) {
        // Tasks 0 and 1 were made with seeds 1 and 2. Their late results must still be those of
        // the first model, although a switch was attempted in between.
        EXPECT_TRUE(outputsMatch(log.at(index), bytesOf(byteTensor({8}, index + 1)), {2})) << index;
    }
    // The second model runs on an engine of its own, and the first keeps its engine.
    KZ::BasicTensorVector inputs = frame({8}, 4);
    EXPECT_TRUE(outputsMatch(runOne(second.path(), std::move(inputs)), bytesOf(byteTensor({8}, 4)), {2, 1}));
    EXPECT_TRUE(outputsMatch(runOne(first.path(), frame({8}, 5)), bytesOf(byteTensor({8}, 5)), {2}));
    // The time-out did not cost the first model its engine, which serves frames before and after
    // the failed switch.
    EXPECT_EQ(kz_standin_dxrt_engines_made(first.path().c_str()), 1);
    EXPECT_EQ(kz_standin_dxrt_engines_made(second.path().c_str()), 1);
}

// The other model's frames in flight longer than a second delay the switch
// but fail nothing, with the frame's device time-out or without one.
TEST_F(DeepxHandler, ASwitchWaitsForTheOtherModelsFramesWithinTheDeviceTimeout)
{
    json slow = kzdeepx::model({8});
    // Longer than the one-second minimum of the switch limit, so a wait that ignored the document
    // and used the minimum would fail the second task.
    slow["latency_ms"] = 1300;
    const ModelFile first(slow);
    const ModelFile second(kzdeepx::model({8}));
    const json documents[] = {{{"DEVICE", json::array({{{"DeviceTimeout_ms", 20000}}})}}, json::object()};
    for (const json& document : documents) {
        SCOPED_TRACE(document.dump());
        const int index = log.made();
        handler->forwardAsync(log.make(first.path(), frame({8}, 1), document));
        handler->forwardAsync(log.make(second.path(), frame({8}, 2), document));
        ASSERT_TRUE(log.waitFor(static_cast<size_t>(index) + 2));
        EXPECT_TRUE(outputsMatch(log.at(index), bytesOf(byteTensor({8}, 1)), {2}));
        EXPECT_TRUE(outputsMatch(log.at(index + 1), bytesOf(byteTensor({8}, 2)), {2}));
    }
}

// Without a time-out, or with -1, the limit is 100 seconds. A value of 250 is raised to the
// minimum of 1000, and 4500.5 is rounded up to 4501, so the wait does not end before the time
// asked for.
TEST(DeepxSwitchLimit, FollowsTheDeviceTimeoutAndIsNeverBelowOneSecond)
{
    const struct {
        json document;
        int64_t limit_ms;
    } cases[] = {
        {json::object(), 100000},
        {{{"DEVICE", json::array({{{"DeviceTimeout_ms", -1}}})}}, 100000},
        {{{"DEVICE", json::array({{{"DeviceTimeout_ms", 250}}})}}, 1000},
        {{{"DEVICE", json::array({{{"DeviceTimeout_ms", 4500.5}}})}}, 4501},
    };
    for (const auto& c : cases) {
        KZ::AsyncTask task;
        task.params_json = std::make_shared<const json>(c.document);
        EXPECT_EQ(DeepX_DeviceHandler::switchWaitLimit(task).count(), c.limit_ms) << c.document.dump();
    }
}

TEST_F(DeepxHandler, CleanupWaitsForTwoSubmissionsOrRaisesTheTimeout)
{
    json slow = kzdeepx::model({8});
    slow["latency_ms"] = 200;
    const ModelFile model(slow);
    handler->forwardAsync(log.make(model.path(), frame({8})));
    handler->forwardAsync(log.make(model.path(), frame({8})));
    handler->inferenceLoopCleanup();
    // Checked without waiting: cleanup may return only after both completions have run.
    EXPECT_EQ(log.completed(), 2u);

    // With callbacks held back the same call must end by an exception, which carries the text that
    // a failed switch gives its task.
    kzdeepx::CallbacksHeld held;
    handler->forwardAsync(log.make(model.path(), frame({8})));
    handler->forwardAsync(log.make(model.path(), frame({8})));
    try {
        handler->inferenceLoopCleanup();
        ADD_FAILURE() << "no timeout";
    } catch (const KZException& error) {
        EXPECT_EQ(error.type(), KZ::CRITICAL);
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        EXPECT_EQ(kztest::messageOf(error.what()),
                  "DEEPX runtime error: Device 0: pipelineStop: Timeout while waiting for outstanding tasks: 2");
    }
    // The two held tasks are neither completed nor failed by the time-out. They complete normally
    // once released, which brings the count to four.
    EXPECT_EQ(log.completed(), 2u);
    held.release();
    EXPECT_TRUE(log.waitFor(4));
}

// The plug-in traces into its group "DeepX_Runtime"; a task id beyond 32
// bits is written whole.
TEST_F(DeepxHandler, TracesCarryTheWholeTaskId)
{
    const ModelFile model(kzdeepx::model({8}));
    // The level is raised for one task only and set back before the file is read, so other tests
    // do not trace.
    __kz_trace_DeepX_Runtime.store(KZTrace::lvlFull);
    const int index = log.made();
    EXPECT_EQ(runOne(model.path(), frame({8})).error, "");
    __kz_trace_DeepX_Runtime.store(0);
    KZTrace::TracingFacility* const facility = KZTrace::effectiveFacility();
    ASSERT_NE(facility, nullptr);
    // The trace file is read only after the flush, since lines may still be waiting to be written.
    facility->flushAndWait();
    std::ifstream file(facility->ownFileName(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The id is 1099511627776 plus the index; cut to 32 bits it would be the index alone. The
    // space after the id in the first two expected texts makes the number match to its end.
    const std::string task_id = std::to_string((uint64_t(1) << 40) + uint64_t(index));
    for (const std::string& expected :
         {"DeepX_Runtime::DeepX_Runtime::forwardAsync: job=-1, frame=" + std::to_string(index) + ", task_id=" + task_id + " ",
          "DeepX_Runtime::DeepX_Runtime::Callback: job=-1, frame=" + std::to_string(index) + ", task_id=" + task_id + " ",
          "DeepX_Runtime::DeepX_Runtime::Callback : task_callback: task_id=" + task_id,
          std::string("DeepX_Runtime::DeepX_DeviceHandler::modelLoad: model -> [0]"),
          std::string("DeepX_Runtime::DeepX_Runtime::modelLoad::creating_new_accl")}) {
        EXPECT_THAT(text, HasSubstr(expected));
    }
}

}  // namespace
