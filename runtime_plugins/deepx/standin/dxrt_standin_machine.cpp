// The simulated accelerators of the stand-in library, their status and the
// test controls.

#include "runtime_plugins/deepx/standin/dxrt_standin_machine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/deepx/standin/dxrt_standin_controls.h"

namespace dxrt {
namespace standin {
namespace {

using nlohmann::json;

// One simulated accelerator. The four texts double as defaults: scenarioParse passes the fields
// themselves as fallback values, so a key the scenario omits keeps the value written here.
struct DeviceRecord {
    std::string type = "ACC";
    std::string variant = "M1";
    std::string board = "M.2";
    std::string memory = "LPDDR5";
    DeviceInfo info;
    std::vector<DeviceStatus::Channel> channels;
    bool busy_on_load = false;
    bool busy_on_run = false;
    // Negative means the device is never lost. Otherwise it is lost once submissions has reached
    // this number, so 0 makes it lost from the start.
    int64_t lost_from_submission = -1;
    int64_t submissions = 0;
};

struct Scenario {
    int task_max_load = 2;
    // When not empty, GetTaskMaxLoad throws this text instead of returning task_max_load.
    std::string task_max_load_error;
    std::vector<DeviceRecord> devices;
};

// Two independent locks: mutex guards the scenario, the counts and last_option, while hold_mutex
// guards only held. No function here takes both, so there is no lock order to keep.
struct Machine {
    std::mutex mutex;
    Scenario scenario;
    std::map<std::string, int64_t> engines_made;
    // This count and in_flight survive a scenario change, because engines and submissions admitted
    // earlier still have to end and subtract themselves.
    int64_t engines_live = 0;
    int64_t in_flight = 0;
    json last_option = json::object();

    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool held = false;
};

// Builds the scenario in a local object and throws on malformed JSON or a value of the wrong type,
// so a caller never receives half a scenario. An empty object is valid and gives no devices and a
// maximum load of 2.
Scenario scenarioParse(const std::string& text)
{
    const json parsed = json::parse(text);
    Scenario scenario;
    scenario.task_max_load = parsed.value("task_max_load", 2);
    scenario.task_max_load_error = parsed.value("task_max_load_error", std::string());
    for (const json& entry : parsed.value("devices", json::array())) {
        DeviceRecord device;
        device.type = entry.value("type", device.type);
        device.variant = entry.value("variant", device.variant);
        device.board = entry.value("board", device.board);
        device.memory = entry.value("memory", device.memory);
        // The shift is done in 64 bits because 4 << 30 (4294967296, or 4 GiB) does not fit a
        // 32-bit integer.
        device.info.mem_size = entry.value("memory_bytes", uint64_t{4} << 30);
        device.info.ddr_freq = entry.value("ddr_mhz", uint16_t{6400});
        for (const json& channel : entry.value("channels", json::array())) {
            // value() returns the type of its fallback, so 0u keeps voltage and clock unsigned
            // inside the braces, where narrowing is an error.
            device.channels.push_back({channel.value("temperature", 0), channel.value("voltage", 0u),
                                       channel.value("clock", 0u)});
        }
        // Must follow the channel loop: without its own key the count falls back to the channels
        // just read, so three channels give 3.
        device.info.num_dma_ch = entry.value("dma_channels", static_cast<int32_t>(device.channels.size()));
        device.busy_on_load = entry.value("busy_on_load", false);
        device.busy_on_run = entry.value("busy_on_run", false);
        device.lost_from_submission = entry.value("lost_from_submission", int64_t{-1});
        scenario.devices.push_back(std::move(device));
    }
    return scenario;
}

// The static's initializer runs once even when several threads make the first call. The
// environment variable is therefore read only then; later changes go through
// kz_standin_dxrt_scenario_set.
Machine& machine()
{
    static Machine* const instance = [] {
        auto* made = new Machine();  // never destroyed: engines may end during process exit
        if (const char* text = std::getenv("KZ_STANDIN_DXRT_SCENARIO")) {
            try {
                made->scenario = scenarioParse(text);
            } catch (const std::exception&) {
                // An unusable scenario leaves the machine without devices.
            }
        }
        return made;
    }();
    return *instance;
}

// Call with the machine's mutex held. With lost_from_submission at 2, counts 0 and 1 are still
// served and a count of 2 or more is lost.
bool lost(const DeviceRecord& device)
{
    return device.lost_from_submission >= 0 && device.submissions >= device.lost_from_submission;
}

[[noreturn]] void refuse(int device, const char* what)
{
    throw std::runtime_error("dxrt: device " + std::to_string(device) + " " + what);
}

// The caller must hold state.mutex for as long as it uses the reference, because setting a
// scenario replaces the whole device list.
DeviceRecord& recordOf(Machine& state, int device)
{
    if (device < 0 || static_cast<size_t>(device) >= state.scenario.devices.size()) {
        refuse(device, "does not exist");
    }
    return state.scenario.devices[static_cast<size_t>(device)];
}

}  // namespace

// Every check comes before the first change, so a refused engine leaves the counts and last_option
// as they were. A device both lost and busy is reported as lost.
void engineAdmit(int device, const std::string& model_path, const InferenceOption& option)
{
    Machine& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    DeviceRecord& record = recordOf(state, device);
    if (lost(record)) {
        refuse(device, "was lost");
    }
    if (record.busy_on_load) {
        refuse(device, "is busy");
    }
    ++state.engines_made[model_path];
    ++state.engines_live;
    // Pairs that start with a string make this a JSON object. It describes only the engine
    // admitted last.
    state.last_option = {{"devices", option.devices},
                         {"core_mask", option.core_mask},
                         {"exclusive", option.exclusive},
                         {"max_load", option.max_load}};
}

// Call once for each engineAdmit that returned, and not for one that threw: the count has no lower
// bound.
void engineReleased()
{
    Machine& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    --state.engines_live;
}

void submissionAdmit(int device)
{
    Machine& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    DeviceRecord& record = recordOf(state, device);
    // Loss is judged before this attempt is counted. With lost_from_submission at 1, the first
    // submission sees 0 and passes, and the second sees 1 and is refused.
    const bool was_lost = lost(record);
    // Refused attempts on an existing device count too, so kz_standin_dxrt_submissions reports
    // attempts, not accepted work.
    ++record.submissions;
    if (was_lost) {
        refuse(device, "was lost");
    }
    if (record.busy_on_run) {
        refuse(device, "is busy");
    }
    // Reached only by accepted submissions, so a refused one must not be followed by
    // submissionEnded.
    ++state.in_flight;
}

void submissionEnded()
{
    Machine& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    --state.in_flight;
}

void holdWait()
{
    Machine& state = machine();
    std::unique_lock<std::mutex> lock(state.hold_mutex);
    // The predicate returns at once when nothing is held and sends a spurious wakeup back to
    // waiting.
    state.hold_changed.wait(lock, [&] { return !state.held; });
}

}  // namespace standin

int GetTaskMaxLoad()
{
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.scenario.task_max_load_error.empty()) {
        throw std::runtime_error(state.scenario.task_max_load_error);
    }
    return state.scenario.task_max_load;
}

std::vector<std::shared_ptr<Device>> CheckDevices()
{
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    std::vector<std::shared_ptr<Device>> devices;
    // A device's number is its position in the scenario's list, the same index recordOf checks.
    for (size_t index = 0; index < state.scenario.devices.size(); ++index) {
        devices.push_back(std::make_shared<Device>(static_cast<int>(index)));
    }
    return devices;
}

// Copies the record under the lock, so the returned status does not follow later scenario changes.
// Loss is not checked: a lost device still reports its values.
DeviceStatus DeviceStatus::GetCurrentStatus(std::shared_ptr<Device> device)
{
    if (!device) {
        throw std::invalid_argument("dxrt: no device");
    }
    standin::Machine& state = standin::machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    const standin::DeviceRecord& record = standin::recordOf(state, device->id());
    DeviceStatus status;
    status.m_info = record.info;
    status.m_type = record.type;
    status.m_variant = record.variant;
    status.m_board = record.board;
    status.m_memory = record.memory;
    status.m_channels = record.channels;
    return status;
}

// A channel outside the list reads as 0, as in Voltage and NpuClock. With two channels, 0 and 1
// are valid while -1 and 2 give 0.
int DeviceStatus::Temperature(int channel) const
{
    return channel >= 0 && static_cast<size_t>(channel) < m_channels.size() ? m_channels[channel].temperature : 0;
}

uint32_t DeviceStatus::Voltage(int channel) const
{
    return channel >= 0 && static_cast<size_t>(channel) < m_channels.size() ? m_channels[channel].voltage : 0;
}

uint32_t DeviceStatus::NpuClock(int channel) const
{
    return channel >= 0 && static_cast<size_t>(channel) < m_channels.size() ? m_channels[channel].clock : 0;
}

}  // namespace dxrt

using dxrt::standin::machine;

// Parsing finishes before the lock is taken, so a failure returns -1 and keeps the current
// scenario and counts. Success also restarts the submission counts, which live in the replaced
// device records.
int kz_standin_dxrt_scenario_set(const char* scenario_json)
{
    try {
        dxrt::standin::Scenario scenario = dxrt::standin::scenarioParse(scenario_json == nullptr ? "" : scenario_json);
        auto& state = machine();
        const std::lock_guard<std::mutex> guard(state.mutex);
        state.scenario = std::move(scenario);
        state.engines_made.clear();
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// A null path sums all models: two engines of one file and one of another give 3. A path with no
// admitted engine gives 0.
int64_t kz_standin_dxrt_engines_made(const char* model_path)
{
    auto& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    if (model_path != nullptr) {
        const auto found = state.engines_made.find(model_path);
        return found == state.engines_made.end() ? 0 : found->second;
    }
    int64_t total = 0;
    for (const auto& entry : state.engines_made) {
        total += entry.second;
    }
    return total;
}

int64_t kz_standin_dxrt_engines_live()
{
    auto& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    return state.engines_live;
}

int64_t kz_standin_dxrt_callbacks_in_flight()
{
    auto& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    return state.in_flight;
}

// Checks the range itself instead of using recordOf, so an unknown device gives 0 rather than an
// exception.
int64_t kz_standin_dxrt_submissions(int device)
{
    auto& state = machine();
    const std::lock_guard<std::mutex> guard(state.mutex);
    if (device < 0 || static_cast<size_t>(device) >= state.scenario.devices.size()) {
        return 0;
    }
    return state.scenario.devices[static_cast<size_t>(device)].submissions;
}

void kz_standin_dxrt_callbacks_hold(int hold)
{
    auto& state = machine();
    {
        // The flag changes under the mutex so that a thread in holdWait cannot test the old value
        // and then miss the notification.
        const std::lock_guard<std::mutex> guard(state.hold_mutex);
        state.held = hold != 0;
    }
    state.hold_changed.notify_all();
}

// Returns the full text length without the terminator, whatever was copied. A null buffer thus
// asks for the length, and a result of size or more means the text was cut: 10 characters into a
// buffer of 4 store 3 plus the terminator and return 10.
size_t kz_standin_dxrt_last_option(char* buffer, size_t size)
{
    auto& state = machine();
    std::string text;
    {
        const std::lock_guard<std::mutex> guard(state.mutex);
        text = state.last_option.dump();
    }
    if (buffer != nullptr && size > 0) {
        const size_t copied = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return text.size();
}
