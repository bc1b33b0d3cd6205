/*
 * Keeps one table of the device types that plug-ins report plus a built-in dummy type, and serves
 * name lookup, device locking, runtime agents, status and device control from it. A
 * DeviceTypeIndex is a position in three parallel vectors: descriptors, named mutexes and keepers.
 * The constructor fills them, and types of plug-ins that waited for another process are only
 * appended later, so an index once given out keeps its meaning. Readers take no lock: they read
 * the published type count first and touch only entries below it, while the late-type mutex
 * serialises the appending. Calls into a plug-in's status and control functions are made with all
 * devices of the type held, and the returned text is parsed after they are free.
 */
#include "Core/kz_resource_allocator.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Core/kz_device_lock_sequence.h"
#include "Core/kz_plugin_host.h"
#include "Core/kz_runtime_agent_external.h"
#include "Core/kz_supported_device_types.h"
#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"
#include "Utilities/kz_utf8.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {

namespace {

const char* const DUMMY_NAME = "DUMMY";
const int32_t DUMMY_DEVICE_COUNT = 3;

// The maker's Tarn accelerator, the only type that device control addresses.
const char* const TARN_RUNTIME_AGENT = "Q3V";
const char* const TARN_DEVICE_NAME = "TARN1";

// Does not return, so callers go straight on to index the vectors after their check without a
// branch of their own for the bad case.
[[noreturn]] void unsupportedTypeRaise(const DeviceTypeIndex& type)
{
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                 "CoreResourceAllocator: not supported device type " + std::to_string(type.m_index));
}

// Fills in no plug-in functions, which is why createRuntimeAgent ends at its dummy agent for this
// type. The caller's traits are kept and TRAIT_DUMMY is added to them.
RuntimeDeviceDescriptor dummyTypeMake(RuntimeDeviceType::Traits traits)
{
    RuntimeDeviceDescriptor dummy;
    dummy.m_runtime_agent = DUMMY_NAME;
    dummy.m_device_name = DUMMY_NAME;
    dummy.m_device_count = DUMMY_DEVICE_COUNT;
    dummy.m_traits = traits.set(RuntimeDeviceType::TRAIT_DUMMY);
    return dummy;
}

// One named mutex per device of the type.
std::vector<InterprocessMutex> deviceMutexesMake(const RuntimeDeviceDescriptor& type)
{
    // The name depends only on the type and the device number, so processes that see the same type
    // arrive at the same mutexes. Two devices of Q3V and TARN1 give kz_mutex_Q3V-TARN1_0 and
    // kz_mutex_Q3V-TARN1_1.
    const std::string base = "kz_mutex_" + type.m_runtime_agent + "-" + type.m_device_name + "_";
    std::vector<InterprocessMutex> devices;
    // A negative count is raised to 0 before the cast, since -1 as size_t would ask for an
    // enormous reservation. The loop below then runs zero times and the type simply has no
    // devices.
    devices.reserve(static_cast<size_t>(std::max(type.m_device_count, 0)));
    for (int32_t device = 0; device < type.m_device_count; ++device) {
        devices.emplace_back(base + std::to_string(device));
    }
    return devices;
}

// Holds all devices of a type from construction to destruction.
class AllDevicesHold {
public:
    // If deviceLock raises, the object was never constructed and its destructor does not run, so
    // nothing is unlocked that was not locked. A type without devices raises here too, through
    // lockableTypeGet.
    AllDevicesHold(CoreResourceAllocator& allocator, const DeviceTypeIndex& type)
        : m_allocator(allocator), m_type(type), m_mask(deviceMaskAll(allocator.deviceCount(type)))
    {
        m_allocator.deviceLock(m_type, m_mask, -1);
    }
    ~AllDevicesHold() { m_allocator.deviceUnlock(m_type, m_mask); }

    AllDevicesHold(const AllDevicesHold&) = delete;
    AllDevicesHold& operator=(const AllDevicesHold&) = delete;

private:
    CoreResourceAllocator& m_allocator;
    const DeviceTypeIndex m_type;
    // Computed once, so that the destructor unlocks exactly the set that the constructor locked.
    const uint64_t m_mask;
};

// Releases a text through the plug-in that returned it. Without the plug-in's
// release function the text is left alone: only the plug-in knows its allocator.
struct PluginTextRelease {
    FreeDeviceStatusFn release;
    void operator()(char* text) const
    {
        if (release != nullptr) {
            release(text);
        }
    }
};

// A copy of a text that a plug-in returned, which goes back to the plug-in
// at once: the copy is parsed once the devices are free again.
std::string pluginTextTake(char* text, FreeDeviceStatusFn release)
{
    // Owned from the first moment, so the text goes back even when the copy below raises. A null
    // text gives an empty string, and unique_ptr does not call its deleter for it.
    const std::unique_ptr<char, PluginTextRelease> owned(text, PluginTextRelease{release});
    // A plug-in may pass on bytes of a device that are no UTF-8 (a Latin-1
    // description, say); they are repaired, as every text this system writes.
    return owned ? utf8Repaired(owned.get()) : std::string();
}

json pluginTextParse(const std::string& text)
{
    return JsonHelper::parse(text, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
}

}  // namespace

CoreResourceAllocator::CoreResourceAllocator(RuntimeDeviceType::Traits dummy_traits)
{
    KZ_TRACE_SCOPE(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::constructor");
    // Stands outside the try block because loadPlugins unloads what it kept when it raises. From
    // the next line on the plug-ins are this object's to clean up, and the destructor does not run
    // for a constructor that failed.
    m_device_types = loadPlugins(m_plugin_handles);
    try {
        // The dummy type follows the plug-ins' types, so a search from index 0 meets those first.
        // Types that arrive late come after it.
        m_device_types.push_back(dummyTypeMake(dummy_traits));
        if (m_plugin_handles.waitingCount() != 0) {
            // Room for the types of plug-ins that wait for another process,
            // so that adding them later moves no entry another thread reads.
            const size_t capacity = m_device_types.size() + LATE_TYPE_SLOTS;
            // deviceEnumerate resizes the other two vectors within this capacity. When no plug-in
            // waits, nothing is reserved, and nothing needs to be, because waitingPluginsTry then
            // returns before it appends.
            m_device_types.reserve(capacity);
            m_device_mutexes.reserve(capacity);
            m_device_keepers.reserve(capacity);
        }
        deviceEnumerate();
    } catch (...) {
        // Nothing of a failed construction stays loaded or running.
        m_device_keepers.clear();
        m_device_mutexes.clear();
        unloadPlugins(m_plugin_handles);
        throw;
    }
}

CoreResourceAllocator::~CoreResourceAllocator()
{
    // No device stays locked by this process: each keeper releases its device
    // when held, before the mutexes close.
    m_device_keepers.clear();
    m_device_mutexes.clear();
    // The libraries go last, since the descriptors hold function pointers that lead into them.
    unloadPlugins(m_plugin_handles);
}

void CoreResourceAllocator::deviceEnumerate()
{
    // Keepers are built on the mutexes, so they must be gone before the mutex vectors are replaced
    // below.
    m_device_keepers.clear();
    m_device_mutexes.resize(m_device_types.size());
    for (size_t index = 0; index < m_device_types.size(); ++index) {
        m_device_mutexes[index] = deviceMutexesMake(m_device_types[index]);
    }
    // A second pass, begun once all the mutex vectors are in place, because each keeper is tied to
    // one particular mutex object.
    m_device_keepers.resize(m_device_mutexes.size());
    for (size_t index = 0; index < m_device_mutexes.size(); ++index) {
        for (InterprocessMutex& device : m_device_mutexes[index]) {
            m_device_keepers[index].emplace_back(device);
        }
    }
    // Published last: a reader that sees this count also finds the descriptor, the mutexes and the
    // keepers of each type below it.
    m_type_count.store(m_device_types.size(), std::memory_order_release);
}

size_t CoreResourceAllocator::typeCount() const
{
    // Pairs with the release stores of the count. Readers that hold no lock must take their bound
    // from here and not from m_device_types.size(), which changes while a late type is being
    // appended.
    return m_type_count.load(std::memory_order_acquire);
}

// Gives waiting plug-ins another chance and returns true only if at least one type was added,
// which tells the caller that searching again is worthwhile. The guard also keeps two calls of
// waitingPluginsRetry from overlapping, which that function requires.
bool CoreResourceAllocator::waitingPluginsTry() const
{
    const std::lock_guard<std::mutex> guard(m_late_types_mutex);
    if (m_plugin_handles.waitingCount() == 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // At most one attempt per second, however many lookups miss. After an attempt at 10.0 s, a
    // call at 10.4 s returns false and one at 11.0 s tries again.
    if (m_last_retry && now - *m_last_retry < std::chrono::seconds(1)) {
        return false;
    }
    // Set before the attempt, so one that raises counts against the interval as well.
    m_last_retry = now;
    std::vector<RuntimeDeviceDescriptor> found = waitingPluginsRetry(m_plugin_handles);
    bool added = false;
    for (RuntimeDeviceDescriptor& type : found) {
        // All three vectors need a free slot, as growing any of them would move entries that other
        // threads read without a lock. A type without room is dropped for good: its plug-in is
        // kept by now and no longer among those that wait.
        const bool room = m_device_types.size() < m_device_types.capacity() &&
                          m_device_mutexes.size() < m_device_mutexes.capacity() &&
                          m_device_keepers.size() < m_device_keepers.capacity();
        if (!room) {
            KZ_TRACE_POINT_PRINTF(CoreResourceAllocator, KZTrace::lvlBasic, "CoreResourceAllocator::lateType",
                                  "no room for the device type %s/%s", type.m_runtime_agent.c_str(),
                                  type.m_device_name.c_str());
            continue;
        }
        // Within the reserved capacity: no entry moves while others read it.
        m_device_mutexes.push_back(deviceMutexesMake(type));
        m_device_keepers.emplace_back();
        for (InterprocessMutex& device : m_device_mutexes.back()) {
            m_device_keepers.back().emplace_back(device);
        }
        // Moved only now, because deviceMutexesMake and the trace above still need the
        // descriptor's names and count.
        m_device_types.push_back(std::move(type));
        // Published per type and after all three entries exist, so a reader sees either the whole
        // type or nothing of it.
        m_type_count.store(m_device_types.size(), std::memory_order_release);
        added = true;
    }
    return added;
}

bool CoreResourceAllocator::deviceTypeValid(const DeviceTypeIndex& type) const
{
    return type.m_index < typeCount();
}

DeviceTypeIndex CoreResourceAllocator::deviceTypeFromName(const std::string& runtime_agent,
                                                          const std::string& device) const
{
    // Reads the count afresh on each run, so the second search below also covers types just added.
    const auto find = [&] {
        const size_t count = typeCount();
        for (size_t index = 0; index < count; ++index) {
            const RuntimeDeviceDescriptor& type = m_device_types[index];
            const bool names_match = type.m_runtime_agent == runtime_agent && type.m_device_name == device;
            // The device name DUMMY matches the dummy type whatever runtime agent the caller
            // names.
            const bool dummy_match = type.m_device_name == DUMMY_NAME && device == DUMMY_NAME;
            if (names_match || dummy_match) {
                return DeviceTypeIndex{index};
            }
        }
        // Not found is expressed as the index one past the last type searched: with 4 types,
        // indexes 0 to 3 are valid and 4 is returned.
        return DeviceTypeIndex{count};
    };
    const DeviceTypeIndex found = find();
    // A type asked for and missing may belong to a plug-in that waits for another process.
    if (!deviceTypeValid(found) && waitingPluginsTry()) {
        return find();
    }
    return found;
}

// The pair holds the device name first and the runtime agent second, the reverse of
// deviceTypeFromName's parameters. An invalid type gives two empty strings and does not raise.
std::pair<std::string, std::string> CoreResourceAllocator::deviceNameFromType(const DeviceTypeIndex& type) const
{
    if (!deviceTypeValid(type)) {
        return {};
    }
    const RuntimeDeviceDescriptor& descriptor = m_device_types[type.m_index];
    return {descriptor.m_device_name, descriptor.m_runtime_agent};
}

// The pointer leads into m_device_mutexes and stays good until destruction, since late types are
// appended without moving entries. It is null for an invalid type.
std::vector<InterprocessMutex>* CoreResourceAllocator::deviceVectorGet(const DeviceTypeIndex& type)
{
    return deviceTypeValid(type) ? &m_device_mutexes[type.m_index] : nullptr;
}

uint64_t CoreResourceAllocator::deviceCount(const DeviceTypeIndex& type) const
{
    // Zero stands both for an invalid type and for a valid one without devices; deviceCtrl relies
    // on this to test for both at once.
    return deviceTypeValid(type) ? m_device_mutexes[type.m_index].size() : 0;
}

RuntimeDeviceType CoreResourceAllocator::deviceTypeInfoGet(const DeviceTypeIndex& type) const
{
    if (!deviceTypeValid(type)) {
        unsupportedTypeRaise(type);
    }
    return m_device_types[type.m_index];
}

std::unique_ptr<RuntimeAgentIf> CoreResourceAllocator::createRuntimeAgent(const DeviceTypeIndex& type,
                                                                          const std::string& model_path) const
{
    KZ_TRACE_SCOPE(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::createRuntimeAgent");
    if (!deviceTypeValid(type)) {
        unsupportedTypeRaise(type);
    }
    const RuntimeDeviceDescriptor& descriptor = m_device_types[type.m_index];
    // Both functions are required, as an agent that a plug-in creates must also be freed by it. A
    // type lacking either gets the dummy agent.
    if (descriptor.m_create_runtime_agent != nullptr && descriptor.m_free_runtime_agent != nullptr) {
        return std::make_unique<RuntimeAgentExternal>(descriptor, model_path);
    }
    return std::make_unique<RuntimeAgentDummy>(model_path);
}

bool CoreResourceAllocator::modelSupported(const json& document) const
{
    // Waiting plug-ins are tried only after a first refusal, and the model is checked again only
    // if that brought a new type.
    return modelSupportedNow(document) || (waitingPluginsTry() && modelSupportedNow(document));
}

bool CoreResourceAllocator::modelSupportedNow(const json& document) const
{
    const ModelParamsReadAccess params(document);
    const std::string runtime_agent = params.RuntimeAgent_get(0);
    const std::string device = params.DeviceType_get(0);
    const std::string supported = params.SupportedDeviceTypes_get(0);
    const size_t count = typeCount();
    for (size_t index = 0; index < count; ++index) {
        const RuntimeDeviceDescriptor& type = m_device_types[index];
        if (type.m_runtime_agent == runtime_agent && type.m_device_name == device && type.m_device_count >= 1) {
            return true;
        }
        // A type that the model's list names matches even without devices.
        const auto [listed_agent, listed_device] =
            supportedDeviceTypeMatch(type.m_runtime_agent, type.m_device_name, supported);
        if (!listed_agent.empty() && !listed_device.empty()) {
            return true;
        }
    }
    return false;
}

json CoreResourceAllocator::systemInfo()
{
    KZ_TRACE_SCOPE(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::systemInfo");
    // The result is not needed, because the count is read after the attempt and so includes
    // whatever it added.
    waitingPluginsTry();
    json devices = json::object();
    const size_t count = typeCount();
    for (size_t index = 0; index < count; ++index) {
        const RuntimeDeviceDescriptor& type = m_device_types[index];
        // This count is the number of devices of one type and hides the outer count of types.
        // Types without devices get no entry.
        const uint64_t count = m_device_mutexes[index].size();
        if (count == 0) {
            continue;
        }
        // Names come from plug-ins and may hold bytes that are no UTF-8, on which the JSON library
        // raises when the document is written out.
        const std::string key = utf8Repaired(type.m_runtime_agent + "/" + type.m_device_name);
        if (type.m_get_device_status != nullptr && type.m_free_device_status != nullptr) {
            devices[key] = pluginStatusGet(DeviceTypeIndex{index});
        } else if (type.m_device_name == DUMMY_NAME) {
            json entries = json::array();
            // With its 3 devices the dummy type is reported as an array of objects whose @Index is
            // 0, 1 and 2.
            for (uint64_t device = 0; device < count; ++device) {
                entries.push_back({{"@Index", device}});
            }
            devices[key] = std::move(entries);
        }
    }
    for (const auto& [prefix, text] : pluginStartFailures()) {
        const std::string key = utf8Repaired(prefix);
        // A status already gathered under the same key is not overwritten by a start failure.
        if (!devices.contains(key)) {
            devices[key] = json{{"error", utf8Repaired(text)}};
        }
    }
    return json{{"Software Version", SOFTWARE_VERSION}, {"Devices", std::move(devices)}};
}

std::map<std::string, std::string> CoreResourceAllocator::pluginStartFailures() const
{
    // Returns a copy made under the guard, since a retry on another thread may change the records
    // when it keeps a plug-in.
    const std::lock_guard<std::mutex> guard(m_late_types_mutex);
    return m_plugin_handles.startFailures();
}

json CoreResourceAllocator::pluginStatusGet(const DeviceTypeIndex& type)
{
    // One plug-in that cannot tell its status hides no other device: its
    // entry carries the error text instead.
    const RuntimeDeviceDescriptor& descriptor = m_device_types[type.m_index];
    std::string error;
    // Covers the locking, the plug-in's call and the parsing, so malformed status text also ends
    // as an error entry. WaitInterrupted has to be caught first, or the general handlers below
    // would turn it into one.
    try {
        std::string text;
        {
            const AllDevicesHold held(*this, type);
            text = pluginTextTake(descriptor.m_get_device_status(descriptor.m_device_name.c_str()),
                                  descriptor.m_free_device_status);
        }
        return pluginTextParse(text);
    } catch (const WaitInterrupted&) {
        throw;  // the caller's wait for the devices was ended (Ctrl-C): no entry, no answer
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown exception";
    }
    KZ_TRACE_POINT_PRINTF(CoreResourceAllocator, KZTrace::lvlBasic, "CoreResourceAllocator::systemInfo",
                          "status of %s/%s failed: %s", descriptor.m_runtime_agent.c_str(),
                          descriptor.m_device_name.c_str(), error.c_str());
    return json{{"error", utf8Repaired(error)}};
}

const RuntimeDeviceDescriptor& CoreResourceAllocator::lockableTypeGet(const DeviceTypeIndex& type) const
{
    // Stricter than deviceTypeValid: a type that is known but has no devices is refused as well.
    if (!deviceTypeValid(type) || m_device_mutexes[type.m_index].empty()) {
        unsupportedTypeRaise(type);
    }
    return m_device_types[type.m_index];
}

bool CoreResourceAllocator::deviceLock(const DeviceTypeIndex& type, uint64_t mask, double timeout_ms,
                                       DeviceHolding holding)
{
    KZ_TRACE_SCOPE_PRINTF(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::deviceLock",
                          "type = %d, mask = %llu", static_cast<int>(type.m_index),
                          static_cast<unsigned long long>(mask));
    // Such a type uses none of the host's mutexes, so success is reported at once, even before the
    // mask is checked. deviceUnlock has the matching early return.
    if (lockableTypeGet(type).selfArbitrating()) {
        return true;
    }
    // Refuses bits beyond the last device. With 2 devices the full mask is 3, so mask 5 leaves bit
    // 2 set and raises, while masks 0 to 3 pass.
    if ((mask & ~deviceMaskAll(m_device_mutexes[type.m_index].size())) != 0) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "CoreResourceAllocator: device mask " + std::to_string(mask) + " specifies non existent devices");
    }
    if (holding == DeviceHolding::CallingThread) {
        return deviceMaskLock(m_device_mutexes[type.m_index], mask, timeout_ms);
    }
    return deviceMaskLock(m_device_keepers[type.m_index], mask, timeout_ms);
}

// Mask and holding must be those given to deviceLock: holding selects the mutexes or the keepers,
// and the other set knows nothing of the lock.
void CoreResourceAllocator::deviceUnlock(const DeviceTypeIndex& type, uint64_t mask, DeviceHolding holding)
{
    KZ_TRACE_SCOPE_PRINTF(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::deviceUnlock",
                          "type = %d, mask = %llu", static_cast<int>(type.m_index),
                          static_cast<unsigned long long>(mask));
    if (lockableTypeGet(type).selfArbitrating()) {
        return;
    }
    if (holding == DeviceHolding::CallingThread) {
        deviceMaskUnlock(m_device_mutexes[type.m_index], mask);
        return;
    }
    deviceMaskUnlock(m_device_keepers[type.m_index], mask);
}

json CoreResourceAllocator::deviceCtrl(const json& request)
{
    KZ_TRACE_SCOPE(CoreResourceAllocator, KZTrace::lvlDetailed, "CoreResourceAllocator::devCtrl");
    json result = json::object();
    // A request without arguments is answered with a status only; no error is recorded for it.
    if (!request.is_object() || !request.contains(DEVCTL::CTRL_ARGS)) {
        result["status"] = "No valid args";
        return result;
    }
    const DeviceTypeIndex tarn = deviceTypeFromName(TARN_RUNTIME_AGENT, TARN_DEVICE_NAME);
    if (deviceCount(tarn) < 1) {
        result["status"] = "device not found";
        KZ_ERROR_ADD(WARNING, ERR_INCORRECT_PARAMETER, JsonHelper::dumpText(result));
    }
    const RuntimeDeviceDescriptor& type = m_device_types[tarn.m_index];
    if (type.m_device_ctrl == nullptr) {
        result["status"] = "device control not supported";
        KZ_ERROR_ADD(WARNING, ERR_INCORRECT_PARAMETER, JsonHelper::dumpText(result));
    }

    // Written out before the devices are taken, to keep the hold short, and kept in a named string
    // because the plug-in receives a pointer into it.
    const std::string args = JsonHelper::dumpText(request.at(DEVCTL::CTRL_ARGS));
    std::string response;
    {
        // The hold ends with this block, after the plug-in's text was copied and handed back.
        // Unlike in pluginStatusGet, an exception from here or from the parsing goes on to the
        // caller.
        const AllDevicesHold held(*this, tarn);
        response = pluginTextTake(type.m_device_ctrl(args.c_str()), type.m_free_device_status);
    }
    result["response"] = pluginTextParse(response);
    return result;
}

}  // namespace KZ
