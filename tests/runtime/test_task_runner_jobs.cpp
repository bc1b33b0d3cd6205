// The task runner's jobs: device checks and mask narrowing when a processor is
// made, the stream-driven run, and running a model over files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_memory.h"
#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_task_runner.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/runtime/runtime_test_support.h"

using KZ::json;
using kzrt::dummyDocument;

namespace {

using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;

json syncDocument(const json& device)
{
    // The S1 type is filled in only when the caller names none, which lets a test ask for another
    // type such as S0 under the same agent.
    json document = dummyDocument(device);
    document["DEVICE"][0]["RuntimeAgent"] = "KZTSYNC";
    if (!device.contains("DeviceType")) {
        document["DEVICE"][0]["DeviceType"] = "S1";
    }
    return document;
}

std::shared_ptr<KZ::CorePipelineProcessorIf> processorFor(const json& document)
{
    const Params params(document);
    // The callback drops every result, as callers of this helper only look at the processor or at
    // the error raised while making it.
    const auto stream = std::make_shared<KZ::CoreDataStreamMemory>([](json&&, int) {});
    return KZ::CoreSystem::instance()->taskRunner()->processorCreate(stream, params);
}

// The text of the error that making a processor for the document raises.
std::string creationError(const json& document)
{
    try {
        processorFor(document);
    } catch (const KZException& error) {
        // A wrong id is recorded without ending the function, so the caller still gets the text to
        // compare. An exception of another type passes through and fails the calling test.
        EXPECT_EQ(error.id(), KZ::ERR_DEVICE_NOT_FOUND);
        return error.what();
    }
    // This text contains none of the expected messages, so a creation that wrongly succeeds fails
    // the caller's check.
    return "no error";
}

// A named function of two arguments, so that EXPECT_PRED2 can print both strings when the search
// fails.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Frames of JSON text for a number of reads, then a failing read.
class FailingStream : public KZ::CoreDataStreamIf {
public:
    explicit FailingStream(int good_reads) : m_good_reads(good_reads) {}

    bool frameRead(KZ::BasicTensorVector& frame, int* frame_number) override
    {
        // The check comes before the frame is touched, so a failing read delivers nothing. With
        // m_good_reads at 2, the first two calls deliver frames 0 and 1 and the third throws. The
        // stream never reports a normal end by returning false.
        if (m_reads == m_good_reads) {
            throw std::runtime_error("stream broke");
        }
        frame = kzrt::jsonFrame({{"read", m_reads}});
        *frame_number = m_reads++;
        return true;
    }
    // Results are kept in order of arrival together with their frame numbers, so a test can check
    // both.
    void resultWrite(json&& result, int frame_number) override { m_written.push_back({frame_number, result}); }
    void errorReport(json&& error) override { m_errors.push_back(error); }

    std::vector<std::pair<int, json>> m_written;
    std::vector<json> m_errors;

private:
    const int m_good_reads;
    int m_reads = 0;
};

std::string writeFile(const std::string& name, const std::string& text)
{
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. A file left under the same name by an earlier run is overwritten.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

TEST(CoreTaskRunnerJobs, DeviceMaskIsNarrowedToTheDevicesThatExist)
{
    // The narrowed mask is the requested mask ANDed with the existing devices. Two devices are
    // bits 0 and 1, so 6 (binary 110) AND 3 (binary 011) leaves 2.
    const struct {
        json device;
        uint64_t narrowed;
    } cases[] = {
        {{{"DeviceMask", 6}}, 2},           // KZTSYNC/S1 has two devices
        {{{"DeviceMask", 3}}, 3},
        {json::object(), 3},                // absent: every device of the type
        {{{"DeviceMask", ~uint64_t(0)}}, 3},
    };
    for (const auto& c : cases) {
        const auto processor = processorFor(syncDocument(c.device));
        EXPECT_EQ(processor->modelParams().DeviceMask_get(0), c.narrowed) << c.device.dump();
        // The narrowed value must also be written into the processor's document, even where the
        // request had no DeviceMask at all.
        EXPECT_EQ(processor->modelParams().documentGet().at("DEVICE").at(0).at("DeviceMask"), json(c.narrowed));
    }
    EXPECT_EQ(processorFor(dummyDocument())->modelParams().DeviceMask_get(0), 7u);
}

TEST(CoreTaskRunnerJobs, MasksAndTypesWithoutDevicesAreRefused)
{
    // Mask 4 is bit 2 alone, while this type has only bits 0 and 1. Nothing is left after
    // narrowing, and that raises an error instead of making a processor with an empty mask.
    EXPECT_PRED2(contains, creationError(syncDocument({{"DeviceMask", 4}})),
                 "Requested inference device mask 4 does not refer to any device(s) found in the system");
    const json no_devices = syncDocument({{"DeviceType", "S0"}});
    EXPECT_PRED2(contains, creationError(no_devices),
                 "Requested inference device type 'KZTSYNC/S0' is not found in the system");
}

TEST(CoreTaskRunnerJobs, StreamsGetOneOrderingStreamInFront)
{
    const Params params(dummyDocument());
    // Held for the whole test, because runner is only a reference to an object reached through it.
    const auto core = KZ::CoreSystem::instance();
    KZ::CoreTaskRunner& runner = *core->taskRunner();
    const auto memory = std::make_shared<KZ::CoreDataStreamMemory>([](json&&, int) {});
    const auto wrapped = runner.processorCreate(memory, params);
    EXPECT_NE(dynamic_cast<KZ::CoreDataStreamOrdered*>(wrapped->dataStreamGet().get()), nullptr);

    const auto ordered = std::make_shared<KZ::CoreDataStreamOrdered>(memory);
    // Compares pointers: the processor must hold the very stream it was given, not a new ordering
    // stream around it.
    EXPECT_EQ(runner.processorCreate(ordered, params)->dataStreamGet(), ordered) << "not wrapped a second time";
    // std::bad_typeid is what typeid raises for a dereferenced null pointer of a polymorphic type,
    // so a null stream does not surface as a KZException.
    EXPECT_THROW(runner.processorCreate(nullptr, params), std::bad_typeid);
}

TEST(CoreTaskRunnerJobs, JobsGetDistinctIncreasingIds)
{
    const int32_t first = processorFor(dummyDocument())->jobIdGet();
    const int32_t second = processorFor(dummyDocument())->jobIdGet();
    EXPECT_GE(first, 1);
    // Only growth is checked, not a step of one, because the counter is shared by all jobs of the
    // process.
    EXPECT_GT(second, first);
}

TEST(CoreTaskRunnerJobs, RunReportsAFailingReadAndFinishesTheFramesBefore)
{
    const auto stream = std::make_shared<FailingStream>(2);
    const auto core = KZ::CoreSystem::instance();
    KZ::CoreTaskRunner& runner = *core->taskRunner();
    // The third read throws, possibly while frames 0 and 1 are still in work. The run must return
    // normally, deliver both results and hand the failure to errorReport instead of letting it
    // escape.
    runner.run(runner.processorCreate(stream, Params(dummyDocument({{"SimulateTime_ms", 20}}))));
    // Fatal on a wrong count, since the next lines index into the vector.
    ASSERT_EQ(stream->m_written.size(), 2u);
    EXPECT_EQ(stream->m_written[0], std::make_pair(0, json{{"read", 0}}));
    EXPECT_EQ(stream->m_written[1], std::make_pair(1, json{{"read", 1}}));
    ASSERT_EQ(stream->m_errors.size(), 1u);
    EXPECT_EQ(stream->m_errors[0].at("success"), false);
    // The message is the stream's own exception text, then a line naming the model, compared in
    // full.
    EXPECT_EQ(stream->m_errors[0].at("msg"), "stream broke\nWhen running model 'dummy_model'");
}

TEST(CoreTaskRunnerJobs, RunInferenceReturnsTheResultsInFrameOrder)
{
    const std::vector<std::string> files = {writeFile("kz_run_a.json", R"({"file": "a"})"),
                                            writeFile("kz_run_b.json", R"({"file": "b"})")};
    // The third argument repeats the whole list: two passes over a and b give a, b, a, b, not a,
    // a, b, b.
    const auto results = KZ::CoreTaskRunner::runInference(dummyDocument().dump(), files, 2, 1);
    const std::vector<json> expected = {{{"file", "a"}}, {{"file", "b"}}, {{"file", "a"}}, {{"file", "b"}}};
    EXPECT_EQ(results, expected);
}

TEST(CoreTaskRunnerJobs, RunInferenceRaisesTheFirstErrorResultWithItsPrefix)
{
    // The first file is valid JSON and the second is not, so the error arises only after a good
    // frame.
    const std::vector<std::string> files = {writeFile("kz_run_good.json", "[1]"),
                                            writeFile("kz_run_bad.json", "not json")};
    try {
        KZ::CoreTaskRunner::runInference(dummyDocument().dump(), files, 1, 1);
        // Without this line, a call that returned normally would let the test pass unnoticed.
        FAIL() << "the second frame's error result must raise";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        const std::string text = error.what();
        // Only parts of the text are searched for, because the message also carries the text of
        // the error underneath.
        EXPECT_NE(text.find("KZ Core: error detected during inference. Error text:\n: "), std::string::npos) << text;
        EXPECT_NE(text.find("When running model 'dummy_model'"), std::string::npos) << text;
    }
    // The document text is cut off after its opening brace. The failure must arrive as a
    // KZException, not as the JSON library's own exception type.
    EXPECT_THROW(KZ::CoreTaskRunner::runInference("{", files, 1, 1), KZException) << "a parse error raises";
}
