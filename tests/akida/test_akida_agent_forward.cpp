// The Akida agent's Forward: when it programs its device, which inputs it
// accepts, the outputs it copies, and devices that are busy or lost.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <typeinfo>

#include "tests/akida/akida_test_support.h"

namespace {

using kzakida::AgentPtr;
using kzakida::AkidaPlugin;
using kzakida::device;
using kzakida::json;

class AkidaForward : public ::testing::Test {
protected:
    AkidaForward()
    {
        // The scenario has to be in place before the plug-in exists, because the plug-in keeps the
        // device counts it takes once it has found a device.
        kzakida::scenarioSet(kzakida::threeDevices());
        plugin = std::make_unique<AkidaPlugin>();
    }

    // Returns an agent that is configured but has not yet programmed its device; that waits for
    // the first Forward. The agent is handed the path, not the model document, so callers keep the
    // ModelFile in scope for as long as the agent runs.
    AgentPtr configured(const kzakida::ModelFile& file, const json& device_members)
    {
        AgentPtr agent = kzakida::agentCreate(*plugin, file.path());
        kzakida::configure(*agent, kzakida::document(device_members));
        return agent;
    }

    static KZ::BasicTensorVector frame(KZ::BasicTensor tensor)
    {
        KZ::BasicTensorVector inputs;
        // Moving into push_back avoids the copy that a braced initializer list would make of its
        // elements.
        inputs.push_back(std::move(tensor));
        return inputs;
    }

    // The message of the system error the call raises; fails the test when
    // it raises none or another error id.
    template <typename Call>
    static std::string errorOf(Call call, KZ::KZErrorID id)
    {
        try {
            call();
        } catch (const KZException& error) {
            // A wrong id is recorded without ending the call, so the caller still compares the
            // message and a failure shows both. Exceptions of other types are not caught here and
            // fail the test through gtest.
            EXPECT_EQ(error.id(), id) << error.what();
            return kzakida::messageOf(error);
        }
        // Reached only when the call returned normally. The empty string then fails the caller's
        // comparison too, since the expected messages all have text.
        ADD_FAILURE() << "no error";
        return std::string();
    }

    // Agents are locals of the test bodies, so they are gone before the fixture destroys the
    // plug-in that made them.
    std::unique_ptr<AkidaPlugin> plugin;
    const json nsoc0 = {{"DeviceType", "NSOC_V2"}, {"DeviceMask", 1}};
    const json nsoc1 = {{"DeviceType", "NSOC_V2"}, {"DeviceMask", 2}};
    const json akd0 = {{"DeviceType", "AKD1500_V1"}};
    // The inputs are 4 * 4 * 3 = 48 elements, and the model has a single output.
    const kzakida::ModelFile small{kzakida::model({4, 4, 3})};
};

// Programming is lazy and is repeated only when the device holds some other model. Two agents
// share device 0 here: first programs (1), first again does not (1), second replaces the model
// (2), and first has to put its own back (3). All four frames run, so four inferences are counted.
TEST_F(AkidaForward, FirstForwardProgramsSecondDoesNotAnotherModelForcesAgain)
{
    const kzakida::ModelFile other(kzakida::model({2, 2, 1}));
    AgentPtr first = configured(small, nsoc0);
    AgentPtr second = configured(other, nsoc0);
    EXPECT_EQ(kz_standin_akida_program_count(0), 0) << "Configure does not program";

    first->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 1);
    EXPECT_EQ(kz_standin_akida_batch_setting(0), 1001) << "the (1, 1) call follows programming";
    first->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 1);

    second->Forward(frame(kzakida::byteTensor({2, 2, 1})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 2);
    // The first agent has already programmed once, so a flag kept in the agent alone would not be
    // enough: it has to notice that the device's model was replaced in between.
    first->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 3);
    EXPECT_EQ(kz_standin_akida_inference_count(0), 4);
}

// Two things are needed to skip programming: the device holds the model, and this agent knows the
// input dimensions. The newcomer meets only the first, so it programs once more, bringing the
// count to 2.
TEST_F(AkidaForward, AgentWhoseDeviceAlreadyHoldsItsModelStillLearnsTheInputDims)
{
    AgentPtr first = configured(small, nsoc0);
    first->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    AgentPtr newcomer = configured(small, nsoc0);
    // Without programming it would know no input dimensions and refuse every frame.
    EXPECT_EQ(newcomer->Forward(frame(kzakida::byteTensor({1, 4, 4, 3})), nullptr).size(), 1u);
    EXPECT_EQ(kz_standin_akida_program_count(0), 2);
    // From then on neither reprograms.
    first->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    newcomer->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 2);
}

// Both agents use the first device of their type, so a record of loaded models kept by position
// within the type alone would confuse them. Each of the four alternating frames would then
// reprogram, giving counts of 2 and 2 instead of 1 and 1.
TEST_F(AkidaForward, FirstDevicesOfTwoArchitecturesAreDifferentDevices)
{
    const kzakida::ModelFile other(kzakida::model({2, 2, 1}));
    AgentPtr on_nsoc = configured(small, nsoc0);
    AgentPtr on_akd = configured(other, akd0);
    on_nsoc->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    on_akd->Forward(frame(kzakida::byteTensor({2, 2, 1})), nullptr);
    on_nsoc->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    on_akd->Forward(frame(kzakida::byteTensor({2, 2, 1})), nullptr);
    EXPECT_EQ(kz_standin_akida_program_count(0), 1);
    EXPECT_EQ(kz_standin_akida_program_count(1), 0);
    EXPECT_EQ(kz_standin_akida_program_count(2), 1);
}

TEST_F(AkidaForward, ModelThatCannotBeProgrammedFailsEachTimeAndIsTriedAgain)
{
    struct Case {
        json model;
        std::string message;
    };
    // The first model is rejected as not valid after programming. The second loads but gives an
    // empty dimension list, so the agent has nothing to check frames against and fails with a
    // different message under the same error id.
    const Case cases[] = {
        {{{"valid", false}, {"input_dims", {4, 4, 3}}},
         "Akida Runtime Agent: Configure(): Failed to load the model onto the device!"},
        {{{"input_dims", json::array()}},
         "Akida Runtime Agent: ProgramDevice(): Failed to extract model input dimensions after loading model"},
    };
    for (const Case& c : cases) {
        const kzakida::ModelFile broken(c.model);
        AgentPtr agent = configured(broken, nsoc1);
        // The cases share device 1 and its counter keeps growing, so each case measures from its
        // own start: the first goes from 0 to 2, the second from 2 to 4.
        const int64_t before = kz_standin_akida_program_count(1);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(errorOf([&] { agent->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr); },
                              KZ::ERR_LOAD_MODEL_FAILED),
                      c.message);
            // The count rises on the second attempt as well, which shows that a failure is not
            // remembered and that the agent goes back to the device every time.
            EXPECT_EQ(kz_standin_akida_program_count(1), before + attempt);
        }
    }
    // A file that is not a model at all is an invalid program.
    const kzakida::ModelFile garbage(json("not a model"));
    AgentPtr agent = configured(garbage, nsoc1);
    EXPECT_EQ(errorOf([&] { agent->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr); },
                      KZ::ERR_LOAD_MODEL_FAILED),
              cases[0].message);
}

// A failed programming must also wipe the record of what the device holds. If the record still
// named the owner's model, the owner would skip programming and run on a device without it. The
// three programmings are the owner's, the intruder's failed one and the owner's second.
TEST_F(AkidaForward, FailedProgrammingByAnotherAgentMakesTheDevicesOwnerProgramAgain)
{
    AgentPtr owner = configured(small, nsoc0);
    owner->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
    const kzakida::ModelFile broken(json{{"valid", false}});
    AgentPtr intruder = configured(broken, nsoc0);
    EXPECT_THROW(intruder->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr), KZException);
    // The device lost the owner's model when the intruder programmed it.
    EXPECT_EQ(owner->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr).size(), 1u);
    EXPECT_EQ(kz_standin_akida_program_count(0), 3);
}

TEST_F(AkidaForward, ProgrammingErrorOfTheLibraryPassesThroughAndIsTriedAgain)
{
    const kzakida::ModelFile failing(json{{"input_dims", {4, 4, 3}}, {"program_error", "Akida: mesh not ready"}});
    AgentPtr agent = configured(failing, nsoc0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            agent->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Akida: mesh not ready");
        }
        EXPECT_EQ(kz_standin_akida_program_count(0), attempt);
    }
}

TEST_F(AkidaForward, InputsOfTheModelShapeAreAcceptedOthersRefused)
{
    const kzakida::ModelFile big(kzakida::model({224, 224, 3}));
    AgentPtr agent = configured(big, nsoc0);
    // The model's rank is 3, so a tensor of rank 4 passes when its first dimension is 1; that
    // batch dimension is skipped and the other three are compared. The same shape without it
    // passes as well.
    EXPECT_EQ(agent->Forward(frame(kzakida::byteTensor({1, 224, 224, 3})), nullptr).size(), 1u);
    EXPECT_EQ(agent->Forward(frame(kzakida::byteTensor({224, 224, 3})), nullptr).size(), 1u);
    // Besides unsigned bytes, signed bytes and floats are accepted, with or without the batch
    // dimension.
    EXPECT_EQ(agent->Forward(frame(KZ::BasicTensor(0, "i8", {224, 224, 3}, KZ_INT8)), nullptr).size(), 1u);
    EXPECT_EQ(agent->Forward(frame(KZ::BasicTensor(0, "f", {1, 224, 224, 3}, KZ_FLT)), nullptr).size(), 1u);

    struct Case {
        KZ::BasicTensor::shape_t shape;
        KZType type;
        std::string message;
    };
    const std::string prefix = "Akida Runtime Agent: to_akida_tensor(): ";
    // Each entry breaks one rule. Only one leading 1 may be skipped, so rank 5 is refused although
    // both extra dimensions are 1. Dimension numbers in the messages count after the batch
    // dimension is skipped: in {1, 224, 224, 4} the 4 stands at index 3 but is reported as
    // dimension 2. The type names come from typeid at run time because their spelling depends on
    // the compiler.
    const Case cases[] = {
        {{2, 224, 224, 3},
         KZ_UINT8,
         prefix + "The first dimension is 2 but only a '1' batch dimension is allowed to be skipped."},
        {{224, 224},
         KZ_UINT8,
         prefix + "Rank mismatch. KZ tensor rank is 2, but model input rank is 3 (or one larger if batch=1)."},
        {{1, 1, 224, 224, 3},
         KZ_UINT8,
         prefix + "Rank mismatch. KZ tensor rank is 5, but model input rank is 3 (or one larger if batch=1)."},
        {{224, 225, 3}, KZ_UINT8, prefix + "Dimension 1 mismatch. KZ tensor has 225, while model expects 224"},
        {{1, 224, 224, 4}, KZ_UINT8, prefix + "Dimension 2 mismatch. KZ tensor has 4, while model expects 3"},
        {{224, 224, 3},
         KZ_UINT16,
         prefix + "Unsupported KZ tensor data type: " + typeid(uint16_t).name()},
        {{224, 224, 3}, KZ_INT16, prefix + "Unsupported KZ tensor data type: " + typeid(int16_t).name()},
        {{224, 224, 3}, KZ_DBL, prefix + "Unsupported KZ tensor data type: " + typeid(double).name()},
    };
    // The accepted frames above have already run, so the check at the end compares with this count
    // and not with zero.
    const int64_t inferences = kz_standin_akida_inference_count(0);
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { agent->Forward(frame(KZ::BasicTensor(0, "in", c.shape, c.type)), nullptr); },
                          KZ::ERR_INCORRECT_VALUE),
                  c.message);
    }
    // An empty tensor has no element type at all.
    EXPECT_EQ(errorOf([&] { agent->Forward(frame(KZ::BasicTensor()), nullptr); }, KZ::ERR_INCORRECT_VALUE),
              prefix + "Unsupported KZ tensor data type: " + typeid(void).name());
    EXPECT_EQ(kz_standin_akida_inference_count(0), inferences) << "no refused frame reached the device";
}

TEST_F(AkidaForward, TensorWhoseSizeDisagreesWithItsShapeIsRefused)
{
    AgentPtr agent = configured(small, nsoc0);
    KZ::BasicTensor tensor = kzakida::byteTensor({4, 4, 3});
    // The shape stays correct and passes the rank and dimension checks, leaving only the size
    // check to refuse the tensor. Expected is 4 * 4 * 3 = 48 elements of one byte.
    tensor.m_linear_size = 47;  // bookkeeping that no longer matches the shape
    EXPECT_EQ(errorOf([&] { agent->Forward(frame(std::move(tensor)), nullptr); }, KZ::ERR_INCORRECT_VALUE),
              "Akida Runtime Agent: to_akida_tensor(): Input kztensor size mismatch. Expected 48 bytes, actual 47 "
              "bytes.");
}

TEST_F(AkidaForward, OutputsAreNamedCopiesOfTheLibrarysComputation)
{
    // One output for each element type the agent is shown to convert, with ranks 3, 3 and 1, so
    // that a mix-up of shapes or types between outputs would show.
    const json outputs = {{{"dims", {1, 1, 10}}, {"type", "float32"}},
                          {{"dims", {2, 3, 5}}, {"type", "uint8"}},
                          {{"dims", {300}}, {"type", "int8"}}};
    const kzakida::ModelFile file(kzakida::model({4, 4, 3}, outputs));
    AgentPtr agent = configured(file, nsoc1);
    KZ::BasicTensor input = kzakida::byteTensor({1, 4, 4, 3}, 11);
    // The values have to be taken now, because the input is moved into the frame below and must
    // not be read afterwards.
    const std::vector<int64_t> x = kzakida::valuesOf(input);

    KZ::BasicTensorVector result = agent->Forward(frame(std::move(input)), nullptr);
    // Checked while the result is still alive: the tensors read below cannot be leaning on buffers
    // of the library.
    EXPECT_EQ(kz_standin_akida_live_outputs(), 0) << "the library's output buffers are gone";
    ASSERT_EQ(result.size(), 3u);
    const KZType types[] = {KZ_FLT, KZ_UINT8, KZ_INT8};
    for (size_t k = 0; k < 3; ++k) {
        const KZ::BasicTensor& tensor = result[k];
        EXPECT_EQ(tensor.m_id, int32_t(k));
        EXPECT_EQ(tensor.m_name, "output_" + std::to_string(k));
        EXPECT_EQ(tensor.m_shape, outputs[k]["dims"].get<KZ::BasicTensor::shape_t>());
        EXPECT_EQ(tensor.dataTypeGet(), types[k]);
        // The tensor owns its data, so it stays readable for as long as the caller keeps it.
        EXPECT_FALSE(tensor.m_external);
        // No axis, a single scale of 1.0 and a zero point of 0 describe values that need no
        // rescaling.
        EXPECT_EQ(tensor.m_quant_params.m_axis, -1);
        ASSERT_EQ(tensor.m_quant_params.m_scales.size(), 1u);
        EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_scale, 1.0);
        EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_zero, 0);
        const std::string type = outputs[k].value("type", "");
        for (size_t j = 0; j < tensor.m_linear_size; ++j) {
            // A double holds every float, uint8 and int8 value exactly, so one exact comparison
            // serves all three types.
            double value = 0;
            if (k == 0) {
                value = tensor.data<float>()[j];
            } else if (k == 1) {
                value = tensor.data<uint8_t>()[j];
            } else {
                value = tensor.data<int8_t>()[j];
            }
            ASSERT_EQ(value, kzakida::standinValue(x, k, j, type)) << "output " << k << " element " << j;
        }
    }
}

TEST_F(AkidaForward, OutputsTheSystemCannotHoldFailWithTheirMessages)
{
    struct Case {
        json outputs;
        KZ::KZErrorID id;
        std::string message;
    };
    // In the first case output 0 is fine and output 1 is not dense, so the message has to name
    // index 1 and the whole frame fails. The other two are integer types that the agent does not
    // convert.
    const Case cases[] = {
        {{{{"dims", {10}}}, {{"dims", {4}}, {"dense", false}}},
         KZ::ERR_OPERATION_FAILED,
         "Akida Runtime Agent: Forward(): Failed to convert Akida output tensor at index 1 to Dense."},
        {{{{"dims", {10}}, {"type", "int16"}}},
         KZ::ERR_INCORRECT_VALUE,
         "Akida Runtime Agent: to_kz_tensor(): Unsupported Akida tensor data type: int16"},
        {{{{"dims", {10}}, {"type", "int32"}}},
         KZ::ERR_INCORRECT_VALUE,
         "Akida Runtime Agent: to_kz_tensor(): Unsupported Akida tensor data type: int32"},
    };
    for (const Case& c : cases) {
        const kzakida::ModelFile file(kzakida::model({4, 4, 3}, c.outputs));
        AgentPtr agent = configured(file, nsoc0);
        EXPECT_EQ(errorOf([&] { agent->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr); }, c.id), c.message);
        // The library's buffers must be released on the error path too, including those of outputs
        // that came before the failing one.
        EXPECT_EQ(kz_standin_akida_live_outputs(), 0);
    }
}

TEST_F(AkidaForward, FailingFrameFailsAloneWithTheLibrarysText)
{
    const kzakida::ModelFile marked(json{{"input_dims", {8}}, {"outputs", {{{"dims", {8}}, {"type", "uint8"}}}},
                                         {"fail_input_prefix", "KZFAIL"}});
    AgentPtr agent = configured(marked, nsoc0);
    // Returns the output bytes or the error text, so both kinds of outcome compare as strings. The
    // text must have at least 8 characters, since 8 bytes are copied from it. A missing output
    // makes at(0) throw std::out_of_range, which is no runtime_error and so fails the test instead
    // of passing for a library error.
    const auto run = [&](const std::string& text) -> std::string {
        KZ::BasicTensor input(0, "in", {8}, KZ_UINT8);
        std::memcpy(input.m_data, text.data(), 8);
        try {
            const KZ::BasicTensorVector outputs = agent->Forward(frame(std::move(input)), nullptr);
            std::string bytes(8, '\0');
            std::memcpy(&bytes[0], outputs.at(0).m_data, 8);
            return bytes;
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    };
    // Each output byte is its input byte plus its index.
    EXPECT_EQ(run("abcdefgh"), "acegikmo");
    EXPECT_EQ(run("KZFAIL00"), "Akida: inference failed on a marked input");
    // The same agent goes on working after the failed frame: 'A' plus 0 to 7 gives A to H.
    EXPECT_EQ(run("AAAAAAAA"), "ABCDEFGH");
}

TEST_F(AkidaForward, InferenceTakesTheModelsLatencyOnTheCallingThread)
{
    const kzakida::ModelFile slow(json{{"input_dims", {4, 4, 3}}, {"outputs", {{{"dims", {2}}}}}, {"latency_ms", 200}});
    AgentPtr agent = configured(slow, nsoc0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(agent->Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr).size(), 1u);
    // The limit lies below the 200 ms of the model to leave room for timer inaccuracy. There is no
    // upper limit, since a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
}

// One agent on each NSOC_V2 device; every fault is set on one device and the other agent is used
// to show that it is not affected. The order of the calls matters because the loss of device 1 is
// tied to its inference number.
TEST_F(AkidaForward, BusyAndLostDevicesFailTheFramesTheyTouchWithTheLibrarysText)
{
    AgentPtr on0 = configured(small, nsoc0);
    AgentPtr on1 = configured(small, nsoc1);
    const auto run = [&](KZ::RuntimeAgentIf& agent) -> std::string {
        try {
            agent.Forward(frame(kzakida::byteTensor({4, 4, 3})), nullptr);
            return "ok";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    };
    kzakida::deviceSet(0, {{"busy", true}});
    EXPECT_EQ(run(*on0), "Akida device 0 is busy");
    EXPECT_EQ(run(*on1), "ok");
    kzakida::deviceSet(0, {{"busy", false}});
    // The agent recovers once the device is free again, without a new Configure.
    EXPECT_EQ(run(*on0), "ok");

    // Lost from its inference number 3 on.
    kzakida::deviceSet(1, {{"fail_from_inference", 3}});
    EXPECT_EQ(run(*on1), "ok");  // inference 1 (0 ran above)
    EXPECT_EQ(run(*on1), "ok");
    // Numbers start at 0: one inference ran during the busy phase and two just now, so this is
    // number 3, the first to fail. The next call shows that the device stays lost.
    EXPECT_EQ(run(*on1), "Akida device 1 was lost");
    EXPECT_EQ(run(*on1), "Akida device 1 was lost");
    EXPECT_EQ(run(*on0), "ok");

    // Gone altogether: inference fails, and the device can no longer be opened.
    kzakida::deviceSet(0, {{"present", false}});
    // An agent configured earlier learns of the loss only when it runs a frame. A new one can
    // still be created, and fails in Configure, where the device is opened.
    EXPECT_EQ(run(*on0), "Akida device 0 was lost");
    AgentPtr late = kzakida::agentCreate(*plugin, small.path());
    EXPECT_EQ(errorOf([&] { kzakida::configure(*late, kzakida::document(nsoc0)); }, KZ::ERR_OPERATION_FAILED),
              "Akida Runtime Agent: Configure(): Failed to create HardwareDevice.");
}

}  // namespace
