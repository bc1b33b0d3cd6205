// The Akida agent's Configure: which device a document chooses, and the
// errors for documents and machines that give no device.

#include <gtest/gtest.h>

#include <string>

#include "tests/akida/akida_test_support.h"

namespace {

using kzakida::AkidaPlugin;
using kzakida::device;
using kzakida::json;

// Where Configure's own errors say they arose.
const std::string configure_location = "akida_runtime_agent.cpp: ";
// Both strings are searched for inside what(), so the rest of the location text, such as a line
// number, may vary without failing a test.
const std::string configure_function = "[KZ::DozorEraroraVezadImpl::Configure]";

// The plug-in pointer starts out null, so a test calls scenarioLoad before it creates an agent.
// Agents are locals of the test or helper and so are destroyed before the plug-in member they came
// from.
class AkidaConfigure : public ::testing::Test {
protected:
    // Configures a new agent for the model with the DEVICE members, runs one
    // frame, and answers the scenario index of the device it programmed.
    int programmedDevice(const json& device_members)
    {
        kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path());
        kzakida::configure(*agent, kzakida::document(device_members));
        // The counts are taken after Configure and just before Forward, so only programming done
        // by this frame shows up, and earlier calls under the same scenario do not disturb the
        // result.
        std::vector<int64_t> before;
        // The bound matches the three devices of threeDevices(), the scenario this helper is used
        // with.
        for (int index = 0; index < 3; ++index) {
            before.push_back(kz_standin_akida_program_count(index));
        }
        KZ::BasicTensorVector inputs;
        inputs.push_back(kzakida::byteTensor({4, 4, 3}));
        agent->Forward(std::move(inputs), nullptr);
        // Stays -1 when no count changed, which fails a caller's comparison with a device index.
        int programmed = -1;
        for (int index = 0; index < 3; ++index) {
            if (kz_standin_akida_program_count(index) != before[size_t(index)]) {
                EXPECT_EQ(programmed, -1) << "more than one device programmed";
                programmed = index;
            }
        }
        return programmed;
    }

    // Replaces the plug-in along with the scenario. The old one is dropped first and the new one
    // is loaded only once the scenario is set, so it never sees the previous devices. Agents of
    // the old plug-in must be gone before this is called.
    void scenarioLoad(const json& scenario)
    {
        plugin.reset();
        kzakida::scenarioSet(scenario);
        plugin = std::make_unique<AkidaPlugin>();
    }

    std::unique_ptr<AkidaPlugin> plugin;
    // Its input dimensions must agree with the 4 x 4 x 3 tensors that the tests pass to Forward.
    const kzakida::ModelFile model{kzakida::model({4, 4, 3})};
};

TEST_F(AkidaConfigure, DeviceMaskChoosesTheIndexAmongTheDevicesOfTheArchitecture)
{
    scenarioLoad(kzakida::threeDevices());
    const json nsoc = {{"DeviceType", "NSOC_V2"}};
    EXPECT_EQ(programmedDevice(nsoc), 0) << "absent mask";
    EXPECT_EQ(programmedDevice({{"DeviceType", "NSOC_V2"}, {"DeviceMask", 0}}), 0);
    // The lowest set bit gives the index: 6 is binary 110, so index 1. The highest bit would give
    // 2, which is beyond the two NSOC_V2 devices.
    EXPECT_EQ(programmedDevice({{"DeviceType", "NSOC_V2"}, {"DeviceMask", 6}}), 1);
    EXPECT_EQ(programmedDevice({{"DeviceType", "NSOC_V2"}, {"DeviceMask", 2}}), 1);
    // Index 0 of AKD1500_V1 is the third device of the machine.
    EXPECT_EQ(programmedDevice({{"DeviceType", "AKD1500_V1"}, {"DeviceMask", 1}}), 2);
}

struct ConfigureError {
    const char* what;
    json scenario;
    json device_members;
    KZ::KZErrorID id;
    std::string message;
};

// Each message is compared whole, while the location and function are only searched for.
TEST_F(AkidaConfigure, DocumentsAndMachinesWithoutAUsableDeviceFailWithTheirIds)
{
    // The AKD1500_V1 devices sit at machine indices 1 and 2. Mask 4 asks for index 2, which exists
    // on the machine but not among the two of that architecture, so the range check has to count
    // matching devices only.
    const json two_akd1500 = {{"devices", {device("NSOC_V2", "n0"), device("AKD1500_V1", "a0"),
                                           device("AKD1500_V1", "a1")}}};
    // A missing DeviceType is reported as CPU, which no device here has. The mask of the last bit
    // is built from uint64_t because shifting a plain int by 63 is undefined; it must come out as
    // index 63.
    const ConfigureError cases[] = {
        {"no drivers", {{"devices", json::array()}}, {{"DeviceType", "NSOC_V2"}}, KZ::ERR_OPERATION_FAILED,
         "Akida Runtime Agent: Configure(): No hardware drivers available."},
        {"document without DeviceType", kzakida::threeDevices(), json::object(), KZ::ERR_DEVICE_NOT_FOUND,
         "Akida Runtime Agent: No devices found matching requested architecture: CPU"},
        {"architecture no device has", kzakida::threeDevices(), {{"DeviceType", "FPGA_V2"}},
         KZ::ERR_DEVICE_NOT_FOUND, "Akida Runtime Agent: No devices found matching requested architecture: FPGA_V2"},
        {"index beyond the architecture", two_akd1500, {{"DeviceType", "AKD1500_V1"}, {"DeviceMask", 4}},
         KZ::ERR_CONSTRAINTS_NOT_MET,
         "Akida Runtime Agent: Requested device index 2 is out of range (only 2 device(s) found)"},
        {"highest mask bit", two_akd1500, {{"DeviceType", "AKD1500_V1"}, {"DeviceMask", uint64_t(1) << 63}},
         KZ::ERR_CONSTRAINTS_NOT_MET,
         "Akida Runtime Agent: Requested device index 63 is out of range (only 2 device(s) found)"},
        {"device that cannot be opened",
         {{"devices", {device("NSOC_V2", "n0", {{"create_fails", true}})}}},
         {{"DeviceType", "NSOC_V2"}},
         KZ::ERR_OPERATION_FAILED,
         "Akida Runtime Agent: Configure(): Failed to create HardwareDevice."},
    };
    for (const ConfigureError& c : cases) {
        scenarioLoad(c.scenario);
        // Declared inside the loop body so that the agent is destroyed before the next
        // scenarioLoad replaces its plug-in.
        kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path());
        try {
            kzakida::configure(*agent, kzakida::document(c.device_members));
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), c.id) << c.what;
            EXPECT_EQ(error.type(), KZ::ERROR) << c.what;
            EXPECT_EQ(kzakida::messageOf(error), c.message) << c.what;
            EXPECT_NE(std::string(error.what()).find(configure_location), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(configure_function), std::string::npos) << error.what();
        }
    }
}

TEST_F(AkidaConfigure, UnreadableModelFileAndNonStringDeviceTypeRaise)
{
    scenarioLoad(kzakida::threeDevices());
    {
        // Creation stands outside the try block: a missing model file must not raise here, only
        // once Configure is called.
        kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path() + ".missing");
        try {
            kzakida::configure(*agent, kzakida::document({{"DeviceType", "NSOC_V2"}}));
            ADD_FAILURE() << "no error";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_FILE_READ);
            EXPECT_EQ(kzakida::messageOf(error), "Error reading file " + model.path() + ".missing");
        }
    }
    // This agent has a readable model, so the file error cannot hide the one about DeviceType.
    kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path());
    try {
        kzakida::configure(*agent, kzakida::document({{"DeviceType", 5}}));
        ADD_FAILURE() << "no error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(error.what())
                      .find("parameter 'DeviceType' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a "
                            "string: 5"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(AkidaConfigure, FailedConfigureKeepsTheEarlierDevice)
{
    scenarioLoad(kzakida::threeDevices());
    kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path());
    kzakida::configure(*agent, kzakida::document({{"DeviceType", "NSOC_V2"}, {"DeviceMask", 2}}));
    // Fails because no device of the scenario has this architecture, after the first call has
    // already chosen index 1 through mask 2.
    EXPECT_THROW(kzakida::configure(*agent, kzakida::document({{"DeviceType", "FPGA_V2"}})), KZException);
    KZ::BasicTensorVector inputs;
    inputs.push_back(kzakida::byteTensor({4, 4, 3}));
    EXPECT_EQ(agent->Forward(std::move(inputs), nullptr).size(), 1u);
    // Shows that the frame ran on the device of the first Configure, and that it was programmed
    // once.
    EXPECT_EQ(kz_standin_akida_program_count(1), 1);
}

TEST_F(AkidaConfigure, ForwardBeforeConfigureRaisesInsteadOfUsingNoDevice)
{
    scenarioLoad(kzakida::threeDevices());
    kzakida::AgentPtr agent = kzakida::agentCreate(*plugin, model.path());
    KZ::BasicTensorVector inputs;
    inputs.push_back(kzakida::byteTensor({4, 4, 3}));
    try {
        agent->Forward(std::move(inputs), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        // rfind from position 0 tests for a prefix, leaving the rest of the message open.
        EXPECT_EQ(kzakida::messageOf(error).rfind("Akida Runtime Agent: Forward(): ", 0), 0u) << error.what();
    }
}

}  // namespace
