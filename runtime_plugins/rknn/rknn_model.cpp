/*
 * Loads one model into several NPU contexts and takes each task through two halves that may run on
 * different threads. The prepare half picks a context from the frame number, waits for its
 * semaphore, sets the inputs and allocates the output tensors the library will write into. The run
 * half executes the inference on that context, moves the tensors out, gives the semaphore back and
 * only then finishes the results and reports them. Descriptors, prepared tensors and semaphores
 * are kept per context, and the semaphore guards the other two between the halves. Failures are
 * raised as exceptions, which run turns into the task's error text.
 */
#include "runtime_plugins/rknn/rknn_model.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "runtime_plugins/rknn/rknn_error_text.h"
#include "runtime_plugins/rknn/rknn_trace.h"
#include "Utilities/kz_error_handling.h"

namespace {

constexpr const char error_prefix[] = "RKNN runtime error: ";

// Callers rely on this not returning, for instance to skip a null buffer, so KZ_ERROR_ADD must
// throw at this severity.
[[noreturn]] void raise(KZ::KZErrorID id, const std::string& text)
{
    KZ_ERROR_ADD(KZ::ERROR, id, error_prefix + text);
}

// Joins the caller's text and the code's text, as in "run(): rknn_run() failed: RKNN_ERR_TIMEOUT:
// Execution timed out.", behind the common prefix.
void checked(int result, const std::string& text)
{
    if (result != RKNN_SUCC) {
        raise(KZ::ERR_OPERATION_FAILED, text + ": " + KZ::rknn_error_to_str(result));
    }
}

// The RKNN type of an input tensor's element type.
bool inputTypeOf(KZType type, rknn_tensor_type& rknn_type)
{
    switch (type) {
    case KZ_UINT8: rknn_type = RKNN_TENSOR_UINT8; return true;
    case KZ_INT8: rknn_type = RKNN_TENSOR_INT8; return true;
    case KZ_UINT32: rknn_type = RKNN_TENSOR_UINT32; return true;
    case KZ_INT32: rknn_type = RKNN_TENSOR_INT32; return true;
    case KZ_INT64: rknn_type = RKNN_TENSOR_INT64; return true;
    case KZ_FLT: rknn_type = RKNN_TENSOR_FLOAT32; return true;
    // The output argument is left untouched here; buildInputTensors turns the false into an error
    // naming the type.
    default: return false;
    }
}

// How an RKNN output is held on the KZ side: the element type, whether the library is asked to
// convert to float32, and what must be added to the zero point because signedOutputsShift moves
// the values.
struct OutputKind {
    KZType type;
    bool want_float;
    int64_t zero_shift;
};

bool outputKindOf(int rknn_type, OutputKind& kind)
{
    switch (rknn_type) {
    case RKNN_TENSOR_FLOAT32:
    // Half floats are fetched as float32 too, so both float types share one KZ type.
    case RKNN_TENSOR_FLOAT16: kind = {KZ_FLT, true, 0}; return true;
    // Signed bytes are stored as unsigned ones, 128 higher; this must stay in step with the bit
    // flip in signedOutputsShift.
    case RKNN_TENSOR_INT8: kind = {KZ_UINT8, false, 128}; return true;
    case RKNN_TENSOR_UINT8:
    case RKNN_TENSOR_BOOL: kind = {KZ_UINT8, false, 0}; return true;
    case RKNN_TENSOR_INT16: kind = {KZ_INT16, false, 0}; return true;
    case RKNN_TENSOR_UINT16: kind = {KZ_UINT16, false, 0}; return true;
    case RKNN_TENSOR_INT32: kind = {KZ_INT32, false, 0}; return true;
    case RKNN_TENSOR_INT64: kind = {KZ_INT64, false, 0}; return true;
    default: return false;
    }
}


// Gives a taken semaphore back unless dismissed.
class SemaphoreHold {
public:
    // Blocks until the semaphore is free, so constructing a hold may wait for a running inference.
    explicit SemaphoreHold(KZ::Semaphore& semaphore) : m_semaphore(&semaphore) { m_semaphore->take(); }
    ~SemaphoreHold()
    {
        if (m_semaphore != nullptr) {
            m_semaphore->give();
        }
    }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;
    // Leaves the semaphore taken when the hold ends; someone else must then give it back.
    void keep() { m_semaphore = nullptr; }

private:
    KZ::Semaphore* m_semaphore;
};

}  // namespace

// The count is raised to at least 1, so contextIndex never divides by zero and m_contexts[0]
// exists. It is declared before the vectors and therefore initialised first, which lets them be
// sized from it. Contexts start at 0, the mark for "not made" that contextsDestroy looks for.
RKNN_Model::RKNN_Model(const KZ::AsyncTaskPtr& task, size_t context_count)
    : m_context_count(std::max<size_t>(context_count, 1)),
      m_contexts(static_cast<size_t>(m_context_count), 0),
      m_output_descriptors(static_cast<size_t>(m_context_count)),
      m_prepared(static_cast<size_t>(m_context_count)),
      m_model_path(task->model_path)
{
    KZ_TRACE_SCOPE_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::RKNN_Model::constructor", "%s",
                          m_model_path.c_str());
    m_semaphores.reserve(m_contexts.size());
    for (size_t i = 0; i < m_contexts.size(); ++i) {
        // A count of 1 means the context starts free and admits one prepared task at a time.
        m_semaphores.emplace_back(1);
    }
    try {
        // The size is checked here because rknn_init takes it as 32 bits; a larger one would be
        // cut off by the cast below.
        if (!task->model_data || task->model_data->size() > UINT32_MAX) {
            raise(KZ::ERR_OPERATION_FAILED, "RKNN_Model(): rknn_init() failed for model: " + m_model_path +
                                                ": no model data of a size the runtime takes");
        }
        auto* bytes = const_cast<uint8_t*>(task->model_data->data());
        const int initialised =
            rknn_init(&m_contexts[0], bytes, static_cast<uint32_t>(task->model_data->size()), 0, nullptr);
        KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model::rknn_init");
        checked(initialised, "RKNN_Model(): rknn_init() failed for model: " + m_model_path);
        // The bytes are loaded once; the remaining contexts are duplicates of context 0.
        for (size_t i = 1; i < m_contexts.size(); ++i) {
            const int duplicated = rknn_dup_context(&m_contexts[0], &m_contexts[i]);
            KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model::rknn_dup_context");
            checked(duplicated, "RKNN_Model(): rknn_dup_context() failed for model: " + m_model_path);
        }
        // A single context is left to the library's own core choice. With three, contexts 0, 1 and
        // 2 go to cores 0, 1 and 2; the modulo would put a fourth on core 0 again.
        if (m_contexts.size() > 1) {
            static const rknn_core_mask masks[] = {RKNN_NPU_CORE_0, RKNN_NPU_CORE_1, RKNN_NPU_CORE_2};
            for (size_t j = 0; j < m_contexts.size(); ++j) {
                rknn_set_core_mask(m_contexts[j], masks[j % 3]);
            }
        }
        queryInputOutputAttrs();
    } catch (...) {
        contextsDestroy();  // no destructor runs for a half-made model
        throw;
    }
}

RKNN_Model::~RKNN_Model()
{
    contextsDestroy();
}

void RKNN_Model::contextsDestroy() noexcept
{
    for (rknn_context& context : m_contexts) {
        // Entries the constructor did not reach are still 0 and are skipped, and resetting each
        // one makes a second call harmless.
        if (context != 0) {
            rknn_destroy(context);
            context = 0;
        }
    }
}

// Asks context 0 only, since the others are its duplicates, and caches the answers that every
// later prepare and run relies on.
void RKNN_Model::queryInputOutputAttrs()
{
    rknn_input_output_num counts{};
    checked(rknn_query(m_contexts[0], RKNN_QUERY_IN_OUT_NUM, &counts, sizeof counts),
            "queryInputOutputAttrs(): rknn_query(RKNN_QUERY_IN_OUT_NUM) failed");
    const auto query = [this](std::vector<rknn_tensor_attr>& attrs, uint32_t count, rknn_query_cmd cmd,
                              const std::string& what) {
        attrs.assign(count, rknn_tensor_attr{});
        for (uint32_t i = 0; i < count; ++i) {
            // The index goes in with the query: it tells the library which tensor is meant, so it
            // must be set before the call.
            attrs[i].index = i;
            checked(rknn_query(m_contexts[0], cmd, &attrs[i], sizeof(rknn_tensor_attr)), what + std::to_string(i));
            // buildOutputTensors reads n_dims entries of dims, an array of RKNN_MAX_DIMS, so a
            // larger count would read past its end.
            attrs[i].n_dims = std::min<uint32_t>(attrs[i].n_dims, RKNN_MAX_DIMS);
            // The name is later passed on as a C string, so it must be terminated even if it fills
            // the array.
            attrs[i].name[RKNN_MAX_NAME_LEN - 1] = '\0';
        }
    };
    query(m_input_attrs, counts.n_input, RKNN_QUERY_INPUT_ATTR,
          "queryInputOutputAttrs(): rknn_query(RKNN_QUERY_INPUT_ATTR) failed for input ");
    query(m_output_attrs, counts.n_output, RKNN_QUERY_OUTPUT_ATTR,
          "queryInputOutputAttrs(): rknn_query(RKNN_QUERY_OUTPUT_ATTR) failed for output ");
}

// Called separately by prepare and run, which must reach the same context, so the task's frame
// number may not change in between.
size_t RKNN_Model::contextIndex(const KZ::AsyncTask& task) const
{
    // The count is made signed first; against an unsigned one a negative frame would turn into a
    // huge number. With 3 contexts, frame 7 gives 1, and frame -1 leaves remainder -1, which
    // becomes 2.
    const int64_t count = static_cast<int64_t>(m_context_count);
    const int64_t remainder = static_cast<int64_t>(task.task_info.m_frame) % count;
    return static_cast<size_t>(remainder < 0 ? remainder + count : remainder);
}

void RKNN_Model::inputsCheck(const KZ::AsyncTask& task) const
{
    if (task.inputs.size() != m_input_attrs.size()) {
        raise(KZ::ERR_INCORRECT_VALUE, "prepare(): the task has " + std::to_string(task.inputs.size()) +
                                           " input tensors, the model takes " + std::to_string(m_input_attrs.size()));
    }
    for (size_t i = 0; i < task.inputs.size(); ++i) {
        const KZ::BasicTensor& tensor = task.inputs[i];
        // A tensor may hold more elements than the model needs but not fewer. A missing buffer is
        // refused with the same text, whatever element count it reports.
        if (tensor.m_linear_size < m_input_attrs[i].n_elems || tensor.m_data == nullptr) {
            raise(KZ::ERR_INCORRECT_VALUE, "prepare(): input tensor " + std::to_string(i) + " holds " +
                                               std::to_string(tensor.m_linear_size) + " elements, the model's input needs " +
                                               std::to_string(m_input_attrs[i].n_elems));
        }
    }
}

// Describes the task's buffers to the library without copying them here. Tensor i is matched to
// model input i by position, which is why inputsCheck must already have compared the counts.
std::vector<rknn_input> RKNN_Model::buildInputTensors(const KZ::AsyncTask& task) const
{
    std::vector<rknn_input> inputs(task.inputs.size());
    for (size_t i = 0; i < task.inputs.size(); ++i) {
        const KZ::BasicTensor& tensor = task.inputs[i];
        rknn_input& input = inputs[i];
        std::memset(&input, 0, sizeof input);
        if (!inputTypeOf(tensor.dataTypeGet(), input.type)) {
            raise(KZ::ERR_INCORRECT_VALUE,
                  "buildInputTensors(): unsupported KZ tensor element type: " +
                      std::string(KZ::Type2String(tensor.dataTypeGet())));
        }
        // Measures the whole tensor, including elements beyond what the model needs; the sum is
        // done in 64 bits and checked before it is narrowed.
        const uint64_t bytes = tensor.m_linear_size * tensor.m_elem_size;
        if (bytes > UINT32_MAX) {
            raise(KZ::ERR_INCORRECT_VALUE, "buildInputTensors(): input tensor " + std::to_string(i) + " is too large");
        }
        input.index = static_cast<uint32_t>(i);
        input.buf = tensor.m_data;
        input.size = static_cast<uint32_t>(bytes);
        // The library converts the element type itself, so a float tensor can feed a quantised
        // input.
        input.pass_through = 0;
        // The layout is declared to be the model's own, whatever the task's tensor says, so the
        // caller has to deliver data in that order.
        input.fmt = m_input_attrs[i].fmt;
    }
    KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_prepare::buildInputTensors");
    return inputs;
}

// Allocates one KZ tensor per model output and points the matching descriptor at its memory. The
// descriptors hold bare addresses, so the returned tensors must stay alive until run has fetched
// the outputs.
KZ::BasicTensorVector RKNN_Model::buildOutputTensors(std::vector<rknn_output>& outputs) const
{
    outputs.resize(m_output_attrs.size());
    KZ::BasicTensorVector tensors;
    tensors.reserve(m_output_attrs.size());
    for (size_t i = 0; i < m_output_attrs.size(); ++i) {
        const rknn_tensor_attr& attr = m_output_attrs[i];
        OutputKind kind{};
        if (!outputKindOf(attr.type, kind)) {
            raise(KZ::ERR_NOT_SUPPORTED, "buildOutputTensors(): unsupported RKNN tensor type " +
                                             std::to_string(static_cast<int>(attr.type)) + " for output index " +
                                             std::to_string(i));
        }
        const KZ::BasicTensor::shape_t shape(attr.dims, attr.dims + attr.n_dims);
        // run() flips the top bit of signed bytes, so the zero point carries
        // that shift whether or not the output is quantised.
        KZ::TensorQuantParams quant;
        if (attr.qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC) {
            // For signed bytes with scale 0.5 and zero point -14, the zero point becomes 114. A
            // raw -4 is stored as 124, and (124 - 114) * 0.5 gives 5, the same as (-4 + 14) * 0.5.
            quant.m_scales = {{static_cast<double>(attr.scale), int64_t(attr.zp) + kind.zero_shift}};
        } else {
            // Scale 1 keeps plain values: an unquantised signed 2 is stored as 130 and read back
            // as 130 - 128.
            quant.m_scales = {{1.0, kind.zero_shift}};
        }
        // A float32 result takes 4 bytes per element whatever the output's own type: 1000 half
        // floats have a size of 2000 but need 4000 here.
        const uint64_t required = kind.want_float ? uint64_t(attr.n_elems) * 4 : attr.size;
        KZ::BasicTensor tensor(KZ::BasicTensor::uninitialized, static_cast<int32_t>(i), attr.name, shape, kind.type,
                               quant);
        const uint64_t held = tensor.m_linear_size * tensor.m_elem_size;
        // The library writes straight into this memory, so a tensor that is too small must be
        // refused before its address is handed over.
        if (held < required) {
            raise(KZ::ERR_INCORRECT_VALUE, "buildOutputTensors(): KZ tensor size (" + std::to_string(held) +
                                               " B) < required RKNN output size (" + std::to_string(required) +
                                               " B) for output index " + std::to_string(i));
        }
        rknn_output& output = outputs[i];
        output.want_float = kind.want_float ? 1 : 0;
        output.is_prealloc = 1;
        output.index = static_cast<uint32_t>(i);
        output.buf = tensor.m_data;
        output.size = static_cast<uint32_t>(required);
        // The descriptor already holds the buffer's address, so moving a tensor must not relocate
        // its data.
        tensors.push_back(std::move(tensor));
    }
    return tensors;
}

// Ends with the context still taken when it succeeds, so each success must be followed by run on
// the same task; otherwise the next prepare for that context waits for a give that never comes.
void RKNN_Model::prepare(const KZ::AsyncTaskPtr& task)
{
    const size_t c = contextIndex(*task);
    KZ_TRACE_SCOPE_PRINTF(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model::prepare", "tick=%d",
                          static_cast<int>(c));
    inputsCheck(*task);
    // With 3 contexts, frames 0 and 3 share context 0, so frame 3 waits here until frame 0's run
    // is done with it. From here on, any exception gives the context back.
    SemaphoreHold context_taken(m_semaphores[c]);
    KZ_TRACE_POINT_PRINTF(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_prepare::acquireSemaphore",
                          "tick=%d", static_cast<int>(c));
    std::vector<rknn_input> inputs = buildInputTensors(*task);
    checked(rknn_inputs_set(m_contexts[c], static_cast<uint32_t>(inputs.size()), inputs.data()),
            "prepare(): rknn_inputs_set() failed");
    KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_prepare::rknn_inputs_set");
    // Stored per context for run to pick up; the held semaphore keeps a later frame from replacing
    // these tensors and descriptors early.
    m_prepared[c] = buildOutputTensors(m_output_descriptors[c]);
    context_taken.keep();  // run gives it back
}

// Flipping the top bit adds 128 to a signed byte and reads it as unsigned: -128 becomes 0, -1
// becomes 127, 0 becomes 128 and 127 becomes 255. The order of values is kept, and a second pass
// would undo the first, so it must run once per result.
void RKNN_Model::signedOutputsShift(KZ::BasicTensorVector& outputs) const
{
    for (size_t i = 0; i < outputs.size() && i < m_output_attrs.size(); ++i) {
        if (m_output_attrs[i].type != RKNN_TENSOR_INT8 || m_output_attrs[i].size == 0) {
            continue;
        }
        auto* bytes = static_cast<uint8_t*>(outputs[i].m_data);
        // Limited by both sizes, so neither the tensor's end nor the model's stated output size is
        // passed.
        const uint64_t count = std::min<uint64_t>(m_output_attrs[i].size, outputs[i].m_linear_size * outputs[i].m_elem_size);
        for (uint64_t j = 0; j < count; ++j) {
            bytes[j] ^= 0x80u;
        }
    }
    KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_run::postprocess");
}

void RKNN_Model::run(const KZ::AsyncTaskPtr& task) noexcept
{
    // Worked out up front, because the completion call moves task_info, and with it the frame
    // number, out of the task.
    const size_t c = contextIndex(*task);
    std::string error;
    KZ::RuntimeAgentIf::TensorContainer results;
    try {
        KZ_TRACE_SCOPE_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::RKNN_Model::run",
                              "job=%d, frame=%d, task_id=%llu ", static_cast<int>(task->task_info.m_job),
                              static_cast<int>(task->task_info.m_frame),
                              static_cast<unsigned long long>(task->task_id));
        {
            KZ_TRACE_SCOPE_PRINTF(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_run::rknn_run", "tick=%d",
                                  static_cast<int>(c));
            checked(rknn_run(m_contexts[c], nullptr), "run(): rknn_run() failed");
        }
        std::vector<rknn_output>& descriptors = m_output_descriptors[c];
        // Fills the tensors that prepare left in m_prepared[c], through the addresses in the
        // descriptors; they must not be moved out or cleared before this returns.
        checked(rknn_outputs_get(m_contexts[c], static_cast<uint32_t>(descriptors.size()), descriptors.data(), nullptr),
                "run(): rknn_outputs_get() failed");
        KZ_TRACE_POINT(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_run::rknn_outputs_get");
        // The outputs were preallocated, so their data stays in the KZ tensors after the release.
        rknn_outputs_release(m_contexts[c], static_cast<uint32_t>(descriptors.size()), descriptors.data());
        results.m_tensors = std::move(m_prepared[c]);
        m_prepared[c].clear();
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown exception during RKNN inference";
    }
    m_prepared[c].clear();  // a failed run's tensors go before the context is free again
    // Stands outside the try block so that success and failure both free the context. From here a
    // waiting prepare may refill slot c, so the rest of this method uses only the local results.
    m_semaphores[c].give();
    KZ_TRACE_POINT_PRINTF(RKNN_Runtime, KZTrace::lvlFull, "RKNN_Runtime::RKNN_Model_run::releaseSemaphore", "tick=%d",
                          static_cast<int>(c));
    if (!error.empty()) {
        task->fail(error);
        return;
    }
    // Done after the give, so the next frame can use the context while this thread is still
    // converting bytes.
    signedOutputsShift(results.m_tensors);
    try {
        if (task->completion) {
            task->completion(std::move(results), std::move(task->task_info));
        }
    } catch (...) {
        // A completion that throws is the caller's failure, not this device's.
    }
}
