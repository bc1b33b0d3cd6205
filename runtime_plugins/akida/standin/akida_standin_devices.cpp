// The simulated machine of the stand-in library: the scenario's devices,
// their drivers, programming and inference, and the test controls.

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime_plugins/akida/standin/akida.h"
#include "runtime_plugins/akida/standin/akida_standin_controls.h"
#include "runtime_plugins/akida/standin/akida_standin_model.h"
#include "runtime_plugins/akida/standin/akida_standin_tensors.h"

namespace akida {

// Defining the destructors here rather than inline gives each of these classes one home for its
// virtual table.
Device::~Device() = default;
HardwareDriver::~HardwareDriver() = default;

namespace standin {
namespace {

using nlohmann::json;

// The state of one simulated device, shared by the drivers and opened devices that carry its index
// and generation. It is read and changed under Machine::mutex.
struct DeviceRecord {
    HwVersion hw;
    std::string desc;
    bool create_fails = false;
    bool busy = false;
    bool present = true;
    // Negative switches this failure off; 0 makes the very first inference fail.
    int64_t fail_from_inference = -1;
    // Null while the device holds no program. Shared ownership lets predict keep using a model
    // after another program call has replaced it.
    std::shared_ptr<const Model> programmed;
    int64_t programs = 0;
    // Its value before an increment is the number of the inference being started, counted from 0.
    int64_t inferences = 0;
    int64_t batch_setting = -1;
};

// The mutex guards the other members. Functions that take a Machine expect the caller to hold it,
// except while the machine is being built and no one else can reach it.
struct Machine {
    std::mutex mutex;
    // Grows with every new scenario: drivers and devices of an older one are dead.
    uint64_t generation = 0;
    // Version texts are kept for good: callers hold the pointer version() gave.
    std::set<std::string> versions{"2.0.0-standin"};
    // Nodes of a std::set do not move when others are inserted, so this pointer and the texts
    // handed out stay valid.
    const std::string* version = &*versions.begin();
    std::vector<DeviceRecord> devices;
};

// A missing key keeps the device's current value, so this serves both a new record with its
// defaults and a partial update. A value of the wrong type throws, possibly after earlier fields
// have changed; callers therefore pass a record that is not yet in the machine.
void attributesApply(DeviceRecord& device, const json& attributes)
{
    device.create_fails = attributes.value("create_fails", device.create_fails);
    device.busy = attributes.value("busy", device.busy);
    device.present = attributes.value("present", device.present);
    device.fail_from_inference = attributes.value("fail_from_inference", device.fail_from_inference);
}

// Replaces the machine's devices; raises (changing nothing) for an invalid scenario.
void scenarioApply(Machine& machine, const std::string& text)
{
    const json scenario = json::parse(text);
    // Filled aside, so a bad third entry does not leave the machine with the first two devices of
    // a new scenario.
    std::vector<DeviceRecord> devices;
    for (const json& entry : scenario.value("devices", json::array())) {
        DeviceRecord device;
        const auto bytes = entry.at("hw_version").get<std::vector<uint8_t>>();
        if (bytes.size() != 4) {
            throw std::invalid_argument("hw_version takes four bytes");
        }
        device.hw = HwVersion{bytes[0], bytes[1], bytes[2], bytes[3]};
        if (entry.contains("desc_bytes")) {
            // Allows descriptions that a JSON string cannot carry, such as bytes that are not
            // valid UTF-8.
            const auto bytes_of_desc = entry.at("desc_bytes").get<std::vector<uint8_t>>();
            device.desc.assign(bytes_of_desc.begin(), bytes_of_desc.end());
        } else {
            device.desc = entry.at("desc").get<std::string>();
        }
        attributesApply(device, entry);
        devices.push_back(std::move(device));
    }
    // insert answers the existing element for a text already known. This is the last step that can
    // throw, so version, devices and generation change together or not at all.
    machine.version = &*machine.versions.insert(scenario.value("version", std::string("2.0.0-standin"))).first;
    machine.devices = std::move(devices);
    // Handles given out earlier keep the old number, so recordFind rejects them even if their
    // index exists again.
    ++machine.generation;
}

Machine& machine()
{
    // The static's initialisation runs once, also when first calls coincide, so the environment
    // variable is read a single time and needs no lock.
    static Machine* const instance = [] {
        auto* made = new Machine();  // never destroyed: devices may be used during process exit
        if (const char* text = std::getenv("KZ_STANDIN_AKIDA_SCENARIO")) {
            try {
                scenarioApply(*made, text);
            } catch (const std::exception&) {
                // An unusable scenario leaves the machine without devices.
            }
        }
        return made;
    }();
    return *instance;
}

// The record of a device handed out in generation; null when it is gone.
DeviceRecord* recordFind(Machine& state, size_t index, uint64_t generation)
{
    // The generation is tested too because an index means something only within its own scenario.
    // The pointer returned leads into the vector, so it may be used only while the mutex is held.
    if (generation != state.generation || index >= state.devices.size() || !state.devices[index].present) {
        return nullptr;
    }
    return &state.devices[index];
}

// A snapshot of version and description: it stays readable without the lock after the scenario
// changes, and carries no index by which to find its record.
class ListedDevice : public Device {
public:
    ListedDevice(HwVersion hw, std::string desc) : m_hw(hw), m_desc(std::move(desc)) {}
    HwVersion version() const override { return m_hw; }
    const char* desc() const override { return m_desc.c_str(); }

private:
    HwVersion m_hw;
    std::string m_desc;
};

// Carries the index and generation with which create finds the record later, plus copies of the
// version and description that need no lock to read.
class Driver : public HardwareDriver {
public:
    Driver(size_t index, uint64_t generation, HwVersion hw, std::string desc)
        : m_index(index), m_generation(generation), m_hw(hw), m_desc(std::move(desc))
    {
    }
    const char* desc() const override { return m_desc.c_str(); }

    const size_t m_index;
    const uint64_t m_generation;
    const HwVersion m_hw;

private:
    std::string m_desc;
};

// Copies what it needs from the driver, so the driver may be destroyed first. Each operation finds
// the record anew under the mutex, so a dropped device or a new scenario shows up as "was lost" at
// the next call.
class OpenedDevice : public HardwareDevice {
public:
    explicit OpenedDevice(const Driver& driver)
        : m_index(driver.m_index), m_generation(driver.m_generation), m_hw(driver.m_hw), m_desc(driver.desc())
    {
    }
    HwVersion version() const override { return m_hw; }
    const char* desc() const override { return m_desc.c_str(); }

    ProgramInfo program(const uint8_t* data, size_t size) override
    {
        // Parsed before the lock is taken, so a large model does not hold up calls on other
        // devices.
        auto model = std::make_shared<const Model>(modelParse(data, size));
        Machine& state = machine();
        const std::lock_guard<std::mutex> guard(state.mutex);
        DeviceRecord& device = record(state);
        // Count and reset come before the checks: a programming that fails still counts, and
        // leaves the device empty instead of holding the previous model.
        ++device.programs;
        device.programmed.reset();
        if (!model->program_error.empty()) {
            throw std::runtime_error(model->program_error);
        }
        // An invalid model raises nothing here; the returned info tells the caller, and a later
        // predict raises "holds no program".
        if (model->valid) {
            device.programmed = model;
        }
        return programInfo(*model, m_hw);
    }

    void set_batch_size(uint32_t batch_size, uint32_t queues) override
    {
        Machine& state = machine();
        const std::lock_guard<std::mutex> guard(state.mutex);
        // A call with (1, 1) is stored as 1001. The cast makes the multiplication run in 64 bits,
        // beyond the range of uint32_t.
        record(state).batch_setting = int64_t(batch_size) * 1000 + queues;
    }

    std::vector<TensorConstPtr> predict(const std::vector<TensorConstPtr>& inputs) override
    {
        std::shared_ptr<const Model> model;
        {
            Machine& state = machine();
            const std::lock_guard<std::mutex> guard(state.mutex);
            DeviceRecord& device = record(state);
            // Taken before the checks below, so their failures count as well. With
            // fail_from_inference 2, the inferences 0 and 1 go on and number 2 raises the error.
            const int64_t number = device.inferences++;
            if (device.busy) {
                throw std::runtime_error("Akida device " + std::to_string(m_index) + " is busy");
            }
            if (device.fail_from_inference >= 0 && number >= device.fail_from_inference) {
                throw std::runtime_error(lostText());
            }
            if (!device.programmed) {
                throw std::runtime_error("Akida device " + std::to_string(m_index) + " holds no program");
            }
            model = device.programmed;
        }
        // Runs after the mutex is released, on the shared model, so a slow inference blocks
        // neither other devices nor the test controls.
        return modelRun(*model, inputs);
    }

private:
    std::string lostText() const { return "Akida device " + std::to_string(m_index) + " was lost"; }

    // Turns a missing record into an exception. The reference is valid only while the caller holds
    // the mutex.
    DeviceRecord& record(Machine& state) const
    {
        DeviceRecord* device = recordFind(state, m_index, m_generation);
        if (device == nullptr) {
            throw std::runtime_error(lostText());
        }
        return *device;
    }

    const size_t m_index;
    const uint64_t m_generation;
    const HwVersion m_hw;
    const std::string m_desc;
};

// Goes by the plain index without asking for present, so the counters of a dropped device can
// still be read. An index out of range gives -1.
template <typename Read>
int64_t counterRead(int index, Read read)
{
    Machine& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    if (index < 0 || size_t(index) >= state.devices.size()) {
        return -1;
    }
    return read(state.devices[size_t(index)]);
}

}  // namespace
}  // namespace standin

std::vector<std::shared_ptr<HardwareDriver>> get_drivers()
{
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    std::vector<std::shared_ptr<HardwareDriver>> drivers;
    for (size_t index = 0; index < state.devices.size(); ++index) {
        const standin::DeviceRecord& device = state.devices[index];
        if (device.present) {
            // The index is the place in the scenario, not in this list: if device 0 is absent, the
            // first driver listed carries index 1.
            drivers.push_back(std::make_shared<standin::Driver>(index, state.generation, device.hw, device.desc));
        }
    }
    return drivers;
}

HwVersion read_hw_version(const HardwareDriver& driver)
{
    // The pointer form of dynamic_cast yields null for a foreign driver, which allows an error
    // text of its own.
    const auto* known = dynamic_cast<const standin::Driver*>(&driver);
    if (known == nullptr) {
        throw std::invalid_argument("Akida: not a driver of this library");
    }
    return known->m_hw;
}

std::vector<std::shared_ptr<Device>> get_devices()
{
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    std::vector<std::shared_ptr<Device>> devices;
    for (const standin::DeviceRecord& device : state.devices) {
        if (device.present) {
            devices.push_back(std::make_shared<standin::ListedDevice>(device.hw, device.desc));
        }
    }
    return devices;
}

std::shared_ptr<HardwareDevice> HardwareDevice::create(const HardwareDriver* driver)
{
    // A null driver also casts to null, so it gets the same answer as a driver of another class.
    const auto* known = dynamic_cast<const standin::Driver*>(driver);
    if (known == nullptr) {
        return nullptr;
    }
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    const standin::DeviceRecord* device = standin::recordFind(state, known->m_index, known->m_generation);
    if (device == nullptr || device->create_fails) {
        return nullptr;
    }
    // Opening changes nothing in the record: a program loaded through an earlier opened device is
    // still there, and devices opened from one driver share it.
    return std::make_shared<standin::OpenedDevice>(*known);
}

const char* version()
{
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    return state.version->c_str();
}

}  // namespace akida

KZ_STANDIN_API int kz_standin_akida_scenario_set(const char* scenario_json)
{
    if (scenario_json == nullptr) {
        return -1;
    }
    akida::standin::Machine& state = akida::standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    // Exceptions stop here, since callers of this C interface learn of a failure only from the
    // return code.
    try {
        akida::standin::scenarioApply(state, scenario_json);
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

KZ_STANDIN_API int kz_standin_akida_device_set(int index, const char* attributes_json)
{
    if (attributes_json == nullptr) {
        return -1;
    }
    akida::standin::Machine& state = akida::standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    if (index < 0 || size_t(index) >= state.devices.size()) {
        return -1;
    }
    try {
        // Changed as a copy, so a parse error or a wrongly typed value leaves the record as it
        // was. Program and counters carry over, and the generation stays, so devices already
        // opened keep working.
        akida::standin::DeviceRecord changed = state.devices[size_t(index)];
        akida::standin::attributesApply(changed, nlohmann::json::parse(attributes_json));
        state.devices[size_t(index)] = std::move(changed);
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

KZ_STANDIN_API int64_t kz_standin_akida_program_count(int index)
{
    return akida::standin::counterRead(index, [](const auto& device) { return device.programs; });
}

KZ_STANDIN_API int64_t kz_standin_akida_inference_count(int index)
{
    return akida::standin::counterRead(index, [](const auto& device) { return device.inferences; });
}

KZ_STANDIN_API int64_t kz_standin_akida_batch_setting(int index)
{
    return akida::standin::counterRead(index, [](const auto& device) { return device.batch_setting; });
}

// Reads a count kept by the output class, not by the machine, so it does not start afresh with a
// new scenario.
KZ_STANDIN_API int64_t kz_standin_akida_live_outputs()
{
    return akida::standin::DenseOutput::live();
}
