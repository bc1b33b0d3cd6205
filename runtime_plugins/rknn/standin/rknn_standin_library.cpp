// The stand-in NPU runtime library: contexts over parsed models, the
// simulated device of the scenario, and the test controls.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/rknn/standin/rknn_api.h"
#include "runtime_plugins/rknn/standin/rknn_standin_controls.h"
#include "runtime_plugins/rknn/standin/rknn_standin_model.h"

// The banner that tells which library version this file is, found in the
// file's bytes by whoever asks for the installed version.
extern "C" __attribute__((visibility("default"), used)) const char kz_standin_rknn_banner[] =
    "librknnrt version: " KZ_STANDIN_RKNN_VERSION " (stand-in NPU runtime)";

namespace rknn_standin {
namespace {

using nlohmann::json;

// State behind one handle, touched only while the device's lock is held. The model is const and
// shared, so duplicated contexts can point at the same one. Destruction does not free
// library_buffers, so libraryBuffersFree has to run before the last reference goes.
struct Context {
    std::shared_ptr<const Model> model;
    int core_mask = 0;
    // One entry per model input, in the model's order. The values have already been through
    // inputConvert, so they are what the model's own type can hold, widened to double.
    std::vector<std::vector<double>> inputs;
    bool inputs_ready = false;
    bool failing_input = false;
    // One entry per model output, as raw bytes in that output's own type. It stays empty until a
    // run succeeds, and rknn_outputs_get relies on that to tell whether there is anything to
    // fetch.
    std::vector<Bytes> results;
    std::vector<void*> library_buffers;  // outputs fetched into the library's own memory
};

struct Scenario {
    std::set<int64_t> busy_runs;
    std::set<int64_t> timeout_runs;
    // A negative number means the device is never lost.
    int64_t lost_from_run = -1;
};

// State shared by all callers. Its mutex guards every field here and also the contents of the
// contexts, which have no lock of their own.
struct Device {
    std::mutex mutex;
    std::condition_variable latch_changed;
    Scenario scenario;
    bool scenario_taken_from_environment = false;
    std::map<std::string, int64_t> calls;
    // Number the next rknn_run will take, counted across all contexts together.
    int64_t runs = 0;
    // Once set it stays set until countsReset, so a lost device does not recover by itself.
    bool lost = false;
    bool latch_held = false;
    int64_t latched = 0;
    std::vector<int> inputs_set_masks;
    // Starts at 1 and only counts up, so 0 is not handed out and the handle of a destroyed context
    // is not given to a later one.
    rknn_context next_handle = 1;
    std::map<rknn_context, std::shared_ptr<Context>> contexts;
};

// Throws on malformed text, on JSON that is not an object and on a member of the wrong type; both
// callers catch this and keep the scenario they had. Absent members fall back to no busy runs, no
// timeouts and no loss.
Scenario scenarioParse(const char* text)
{
    const json value = json::parse(text);
    Scenario scenario;
    scenario.busy_runs = value.value("busy_runs", std::set<int64_t>());
    scenario.timeout_runs = value.value("timeout_runs", std::set<int64_t>());
    scenario.lost_from_run = value.value("lost_from_run", int64_t(-1));
    return scenario;
}

// Contexts, their inputs and results, and the latch are left alone, so handles made before a
// scenario change remain usable after it.
void countsReset(Device& device)
{
    device.calls.clear();
    device.runs = 0;
    device.lost = false;
    device.inputs_set_masks.clear();
}

// The one simulated device; its lock is held while the caller uses it.
class DeviceAccess {
public:
    // The lock is taken in the initialiser list, before the body looks at the device, so exactly
    // one caller reads the environment. The flag is set before parsing, so a bad text is not tried
    // again. The mutex is not recursive: a thread that makes a second DeviceAccess while it still
    // has one would block on itself.
    DeviceAccess() : m_guard(instance().mutex)
    {
        Device& device = instance();
        if (!device.scenario_taken_from_environment) {
            device.scenario_taken_from_environment = true;
            if (const char* text = std::getenv("KZ_STANDIN_RKNN_SCENARIO")) {
                try {
                    device.scenario = scenarioParse(text);
                } catch (const std::exception&) {
                    // An invalid scenario in the environment leaves the device plain.
                }
            }
        }
    }
    Device* operator->() const { return &instance(); }
    // Given out so that rknn_run can let go of the device while it waits at the latch or sleeps
    // through the latency.
    std::unique_lock<std::mutex>& lock() { return m_guard; }

    // Counts a call of function; its failure code when the device is lost, 0 otherwise.
    int call(const char* function)
    {
        // Counted before the lost check, so calls that a lost device refuses still show up in
        // kz_standin_rknn_calls.
        ++instance().calls[function];
        return instance().lost ? RKNN_ERR_FAIL : RKNN_SUCC;
    }

    // Returns a shared reference, or null for an unknown handle. The reference keeps the context
    // alive for a run that has given up the lock, even if another thread destroys the handle
    // meanwhile.
    std::shared_ptr<Context> context(rknn_context handle) const
    {
        const auto found = instance().contexts.find(handle);
        return found == instance().contexts.end() ? nullptr : found->second;
    }

    rknn_context contextAdd(std::shared_ptr<Context> context)
    {
        const rknn_context handle = instance().next_handle++;
        instance().contexts.emplace(handle, std::move(context));
        return handle;
    }

private:
    static Device& instance()
    {
        static Device device;
        return device;
    }
    std::unique_lock<std::mutex> m_guard;
};

// The hold of kz_standin_rknn_lock_hold: apart from the device, so that it
// can be released while a run waits holding the device's lock.
struct LockHold {
    // Lock order is the device's mutex first, then this one. The two controls that use the hold
    // take only this one, so the order cannot be reversed.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    // Runs waiting in lockHoldWait. Each of them owns the device's lock, so the count is 0 or 1.
    int64_t holding = 0;
};

LockHold& lockHold()
{
    // Never destroyed: a forked child's exit would wait for a waiter of its
    // parent to leave the condition.
    static LockHold* const hold = new LockHold();
    return *hold;
}

// Called with the device's lock held; keeps it while the hold lasts.
void lockHoldWait()
{
    // The wait gives up only hold.mutex. The device's lock stays with the caller, which is what
    // stalls the other library calls.
    LockHold& hold = lockHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (!hold.held) {
        return;
    }
    ++hold.holding;
    hold.changed.wait(lock, [&] { return !hold.held; });
    --hold.holding;
}

// The code the model's "fail" entry gives function, or 0.
int modelFailure(const Context& context, const char* function)
{
    const auto found = context.model->failures.find(function);
    return found == context.model->failures.end() ? RKNN_SUCC : found->second;
}

// Clearing the list after freeing makes a second call harmless, as when rknn_destroy follows
// rknn_outputs_release.
void libraryBuffersFree(Context& context)
{
    for (void* buffer : context.library_buffers) {
        std::free(buffer);
    }
    context.library_buffers.clear();
}

bool startsWith(const rknn_input& input, const std::string& prefix)
{
    // An empty prefix matches nothing; without that test a model that sets no prefix would have
    // all its runs fail. The comparison uses the caller's raw bytes, before any conversion.
    return !prefix.empty() && input.buf != nullptr && input.size >= prefix.size() &&
           std::memcmp(input.buf, prefix.data(), prefix.size()) == 0;
}

}  // namespace
}  // namespace rknn_standin

using rknn_standin::Context;
using rknn_standin::DeviceAccess;

extern "C" {

__attribute__((visibility("default"))) int rknn_init(rknn_context* context, void* model, uint32_t size,
                                                      uint32_t /*flag*/, rknn_init_extend* /*extend*/)
{
    // The lock is held to the end of the function, parsing and any replay file read included.
    DeviceAccess device;
    if (const int lost = device.call("rknn_init")) {
        return lost;
    }
    if (context == nullptr || model == nullptr || size == 0) {
        return RKNN_ERR_PARAM_INVALID;
    }
    auto made = std::make_shared<Context>();
    try {
        made->model = rknn_standin::modelParse(model, size);
    } catch (const std::exception&) {
        return RKNN_ERR_MODEL_INVALID;
    }
    // Asked before contextAdd, so an init that is told to fail leaves no live context and does not
    // write the caller's handle.
    if (const int failure = rknn_standin::modelFailure(*made, "rknn_init")) {
        return failure;
    }
    *context = device.contextAdd(std::move(made));
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_dup_context(rknn_context* context_in, rknn_context* context_out)
{
    DeviceAccess device;
    if (const int lost = device.call("rknn_dup_context")) {
        return lost;
    }
    if (context_in == nullptr || context_out == nullptr) {
        return RKNN_ERR_PARAM_INVALID;
    }
    const std::shared_ptr<Context> original = device.context(*context_in);
    if (!original) {
        return RKNN_ERR_CTX_INVALID;
    }
    if (const int failure = rknn_standin::modelFailure(*original, "rknn_dup_context")) {
        return failure;
    }
    // Only the model is carried over. The duplicate starts with core mask 0, no inputs and no
    // results, so it needs its own rknn_inputs_set before it can run.
    auto made = std::make_shared<Context>();
    made->model = original->model;
    *context_out = device.contextAdd(std::move(made));
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_set_core_mask(rknn_context handle, rknn_core_mask core_mask)
{
    DeviceAccess device;
    if (const int lost = device.call("rknn_set_core_mask")) {
        return lost;
    }
    const std::shared_ptr<Context> context = device.context(handle);
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    // Exactly one of the three single cores is accepted; every other value is refused and the
    // previous mask stays.
    if (core_mask != RKNN_NPU_CORE_0 && core_mask != RKNN_NPU_CORE_1 && core_mask != RKNN_NPU_CORE_2) {
        return RKNN_ERR_PARAM_INVALID;
    }
    context->core_mask = core_mask;
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_query(rknn_context handle, rknn_query_cmd cmd, void* info,
                                                       uint32_t size)
{
    DeviceAccess device;
    if (const int lost = device.call("rknn_query")) {
        return lost;
    }
    const std::shared_ptr<Context> context = device.context(handle);
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    if (const int failure = rknn_standin::modelFailure(*context, "rknn_query")) {
        return failure;
    }
    if (info == nullptr) {
        return RKNN_ERR_PARAM_INVALID;
    }
    const rknn_standin::Model& model = *context->model;
    // The size must match the struct exactly; a larger buffer is refused as well.
    if (cmd == RKNN_QUERY_IN_OUT_NUM) {
        if (size != sizeof(rknn_input_output_num)) {
            return RKNN_ERR_PARAM_INVALID;
        }
        auto* counts = static_cast<rknn_input_output_num*>(info);
        counts->n_input = static_cast<uint32_t>(model.inputs.size());
        counts->n_output = static_cast<uint32_t>(model.outputs.size());
        return RKNN_SUCC;
    }
    if ((cmd != RKNN_QUERY_INPUT_ATTR && cmd != RKNN_QUERY_OUTPUT_ATTR) || size != sizeof(rknn_tensor_attr)) {
        return RKNN_ERR_PARAM_INVALID;
    }
    auto* attr = static_cast<rknn_tensor_attr*>(info);
    const auto& entries = cmd == RKNN_QUERY_INPUT_ATTR ? model.inputs : model.outputs;
    // The index is an input here: the caller sets it in the struct before the query. It is passed
    // on by value because attributeFill clears the whole struct before writing it back.
    if (attr->index >= entries.size()) {
        return RKNN_ERR_PARAM_INVALID;
    }
    rknn_standin::attributeFill(entries[attr->index], attr->index, *attr);
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_inputs_set(rknn_context handle, uint32_t n_inputs,
                                                            rknn_input inputs[])
{
    DeviceAccess device;
    const int lost = device.call("rknn_inputs_set");
    const std::shared_ptr<Context> context = device.context(handle);
    // Recorded before any check can return, so that entry n belongs to the n-th call even when
    // that call fails. A handle that names no context is recorded as -1.
    device->inputs_set_masks.push_back(context ? context->core_mask : -1);
    if (lost != RKNN_SUCC) {
        return lost;
    }
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    if (const int failure = rknn_standin::modelFailure(*context, "rknn_inputs_set")) {
        return failure;
    }
    const rknn_standin::Model& model = *context->model;
    if (inputs == nullptr || n_inputs != model.inputs.size()) {
        return RKNN_ERR_PARAM_INVALID;
    }
    // Conversion goes into a local list, so an entry that fails halfway leaves the context's
    // previous inputs untouched.
    std::vector<std::vector<double>> converted(n_inputs);
    for (uint32_t i = 0; i < n_inputs; ++i) {
        if (inputs[i].index >= n_inputs) {
            return RKNN_ERR_INPUT_INVALID;
        }
        try {
            // Entries are placed by their index member, so the caller may list the inputs in any
            // order.
            converted[inputs[i].index] = rknn_standin::inputConvert(model.inputs[inputs[i].index], inputs[i]);
        } catch (const std::exception&) {
            return RKNN_ERR_INPUT_INVALID;
        }
    }
    context->inputs = std::move(converted);
    context->inputs_ready = true;
    // Decided now and remembered, because the caller's buffer is not kept; the run reports it
    // later.
    context->failing_input = n_inputs > 0 && rknn_standin::startsWith(inputs[0], model.fail_input_prefix);
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_run(rknn_context handle, rknn_run_extend* /*extend*/)
{
    DeviceAccess device;
    // The number is taken before anything can fail, so refused runs and runs on unknown handles
    // also use one up. With lost_from_run 2, runs 0 and 1 go through and run 2 is the first to
    // fail.
    const int64_t run = device->runs++;
    // Must come before device.call, which reads the flag; otherwise the run that loses the device
    // would still get through.
    if (device->scenario.lost_from_run >= 0 && run >= device->scenario.lost_from_run) {
        device->lost = true;
    }
    if (const int lost = device.call("rknn_run")) {
        return lost;
    }
    const std::shared_ptr<Context> context = device.context(handle);
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    ++device->latched;
    // Waiting here releases the device's lock, so other calls, including the one that opens the
    // latch, can proceed. The lock is held again when the wait ends.
    device->latch_changed.wait(device.lock(), [&] { return !device->latch_held; });
    --device->latched;
    // Comes after the latch, so a run held by both waits at the latch first and blocks the library
    // only once it is past it.
    rknn_standin::lockHoldWait();
    if (const int failure = rknn_standin::modelFailure(*context, "rknn_run")) {
        return failure;
    }
    // A busy device answers at once, without the latency and before the inputs are checked.
    if (device->scenario.busy_runs.count(run) != 0) {
        return RKNN_ERR_DEVICE_UNAVAILABLE;
    }
    // The flag is not cleared by a run, so inputs set once serve any number of runs on the same
    // context.
    if (!context->inputs_ready) {
        return RKNN_ERR_INPUT_INVALID;
    }
    const double latency_ms = context->model->latency_ms;
    // Looked up before the lock is released, so a scenario set during the sleep does not change
    // how this run ends.
    const bool times_out = device->scenario.timeout_runs.count(run) != 0;
    if (latency_ms > 0) {
        // Sleeping without the lock lets runs on other contexts overlap in time, and lets other
        // calls in. The local shared reference keeps this context valid meanwhile.
        device.lock().unlock();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(latency_ms));
        device.lock().lock();
    }
    if (times_out) {
        return RKNN_ERR_TIMEOUT;
    }
    if (context->failing_input) {
        return RKNN_ERR_INPUT_INVALID;
    }
    // A named empty vector lets the conditional yield a reference, so the real input is not copied
    // just to be passed on.
    static const std::vector<double> no_input;
    // Replaced only on success; a run that returned earlier leaves the results of the previous
    // successful run in place.
    context->results =
        rknn_standin::outputsCompute(*context->model, context->inputs.empty() ? no_input : context->inputs.front());
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_outputs_get(rknn_context handle, uint32_t n_outputs,
                                                             rknn_output outputs[], rknn_output_extend* /*extend*/)
{
    DeviceAccess device;
    if (const int lost = device.call("rknn_outputs_get")) {
        return lost;
    }
    const std::shared_ptr<Context> context = device.context(handle);
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    if (const int failure = rknn_standin::modelFailure(*context, "rknn_outputs_get")) {
        return failure;
    }
    const rknn_standin::Model& model = *context->model;
    // A model with outputs has no results until a run succeeds, and the size comparison catches
    // that. Asking for fewer outputs than the model has is allowed.
    if (outputs == nullptr || n_outputs > model.outputs.size() || context->results.size() != model.outputs.size()) {
        return RKNN_ERR_OUTPUT_INVALID;
    }
    for (uint32_t i = 0; i < n_outputs; ++i) {
        rknn_output& output = outputs[i];
        if (output.index >= model.outputs.size()) {
            return RKNN_ERR_OUTPUT_INVALID;
        }
        const rknn_standin::TensorEntry& described = model.outputs[output.index];
        // The size depends on the form asked for: ten int8 elements need 10 bytes as stored and 40
        // as floats.
        const uint32_t needed = rknn_standin::outputSize(described, output.want_float != 0);
        if (output.is_prealloc != 0) {
            if (output.buf == nullptr || output.size < needed) {
                return RKNN_ERR_OUTPUT_INVALID;
            }
        } else {
            // malloc(0) may return null, which would look like a failed allocation, so an output
            // without elements still gets one byte.
            output.buf = std::malloc(needed == 0 ? 1 : needed);
            if (output.buf == nullptr) {
                return RKNN_ERR_MALLOC_FAIL;
            }
            output.size = needed;
            // The context owns this buffer until rknn_outputs_release or rknn_destroy. Recording
            // it right away means it is also freed if a later output in the same call fails.
            context->library_buffers.push_back(output.buf);
        }
        rknn_standin::outputWrite(described, context->results[output.index], output.want_float != 0,
                                  static_cast<uint8_t*>(output.buf));
    }
    return RKNN_SUCC;
}

__attribute__((visibility("default"))) int rknn_outputs_release(rknn_context handle, uint32_t n_outputs,
                                                                 rknn_output outputs[])
{
    DeviceAccess device;
    const int lost = device.call("rknn_outputs_release");
    const std::shared_ptr<Context> context = device.context(handle);
    if (!context) {
        return RKNN_ERR_CTX_INVALID;
    }
    // Frees all buffers the context has handed out, not only those of the outputs listed, so
    // pointers from earlier rknn_outputs_get calls end here too. It happens on a lost device as
    // well.
    rknn_standin::libraryBuffersFree(*context);
    for (uint32_t i = 0; outputs != nullptr && i < n_outputs; ++i) {
        // Preallocated buffers belong to the caller and keep their pointer; the others are cleared
        // because their memory is gone.
        if (outputs[i].is_prealloc == 0) {
            outputs[i].buf = nullptr;
        }
    }
    return lost;
}

__attribute__((visibility("default"))) int rknn_destroy(rknn_context handle)
{
    DeviceAccess device;
    const int lost = device.call("rknn_destroy");
    const auto found = device->contexts.find(handle);
    if (found == device->contexts.end()) {
        return RKNN_ERR_CTX_INVALID;
    }
    // Has to precede the erase, since the context does not free these buffers itself. A run still
    // in progress keeps its own reference to the context and can finish.
    rknn_standin::libraryBuffersFree(*found->second);
    device->contexts.erase(found);
    return lost;  // a lost device still lets its contexts go
}

}  // extern "C"

KZ_STANDIN_RKNN_API int kz_standin_rknn_scenario_set(const char* scenario_json)
{
    try {
        // Parsed before the device is touched, so a bad text changes neither the scenario nor the
        // counts.
        rknn_standin::Scenario scenario = rknn_standin::scenarioParse(scenario_json == nullptr ? "" : scenario_json);
        // Making the access first also uses up the one reading of the environment, so a later
        // first call cannot replace the scenario set here.
        DeviceAccess device;
        device->scenario = std::move(scenario);
        rknn_standin::countsReset(*device.operator->());
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_calls(const char* function_name)
{
    DeviceAccess device;
    const auto found = device->calls.find(function_name == nullptr ? "" : function_name);
    return found == device->calls.end() ? 0 : found->second;
}

KZ_STANDIN_RKNN_API void kz_standin_rknn_latch_hold(int hold)
{
    DeviceAccess device;
    device->latch_held = hold != 0;
    // Notified on holding as well as releasing; runs that wake while the latch is held check it
    // and go back to waiting.
    device->latch_changed.notify_all();
}

KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_latched_runs()
{
    // Can be answered while runs wait at the latch, because they have released the device's lock.
    DeviceAccess device;
    return device->latched;
}

KZ_STANDIN_RKNN_API void kz_standin_rknn_lock_hold(int hold)
{
    // Does not make a DeviceAccess: a waiting run owns that lock, so asking for it here would
    // block and the hold could never be released.
    rknn_standin::LockHold& state = rknn_standin::lockHold();
    const std::lock_guard<std::mutex> guard(state.mutex);
    state.held = hold != 0;
    state.changed.notify_all();
}

KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_lock_holding_runs()
{
    rknn_standin::LockHold& state = rknn_standin::lockHold();
    const std::lock_guard<std::mutex> guard(state.mutex);
    return state.holding;
}

KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_live_contexts()
{
    DeviceAccess device;
    return static_cast<int64_t>(device->contexts.size());
}

KZ_STANDIN_RKNN_API int kz_standin_rknn_inputs_set_core_mask(int64_t n)
{
    DeviceAccess device;
    // Checked while still signed, so a negative n cannot turn into a huge index in the cast below.
    if (n < 0 || n >= static_cast<int64_t>(device->inputs_set_masks.size())) {
        return -1;
    }
    return device->inputs_set_masks[static_cast<size_t>(n)];
}
