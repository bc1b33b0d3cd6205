/*
 * Turns a result code into text by using the negated code as an index into a constant table.
 */
#include "runtime_plugins/rknn/rknn_error_text.h"

namespace KZ {

std::string rknn_error_to_str(int code)
{
    // The position is the code: entry n must hold the text of code -n, so a new text goes at the
    // end and a reorder would mislabel errors.
    static const char* const texts[] = {
        "RKNN_SUCC: Execution succeeded.",
        "RKNN_ERR_FAIL: Execution failed.",
        "RKNN_ERR_TIMEOUT: Execution timed out.",
        "RKNN_ERR_DEVICE_UNAVAILABLE: Device is unavailable.",
        "RKNN_ERR_MALLOC_FAIL: Memory allocation failed.",
        "RKNN_ERR_PARAM_INVALID: Invalid parameter.",
        "RKNN_ERR_MODEL_INVALID: Invalid model.",
        "RKNN_ERR_CTX_INVALID: Invalid context.",
        "RKNN_ERR_INPUT_INVALID: Invalid input.",
        "RKNN_ERR_OUTPUT_INVALID: Invalid output.",
        "RKNN_ERR_DEVICE_UNMATCH: Device mismatch. Please update the RKNN SDK and NPU driver/firmware.",
        "RKNN_ERR_INCOMPATILE_PRE_COMPILE_MODEL: The RKNN model uses pre-compiled mode but is incompatible with the "
        "current driver.",
        "RKNN_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION: The RKNN model's optimization level is incompatible with "
        "the current driver.",
        "RKNN_ERR_TARGET_PLATFORM_UNMATCH: The RKNN model's target platform is incompatible with the current "
        "platform.",
    };
    constexpr int known = static_cast<int>(sizeof(texts) / sizeof(texts[0]));
    // With 14 entries this lets through 0 down to -13: -2 reads texts[2], the timeout, while 1 and
    // -14 get the fallback text. The lower bound is tested before the negation, so the smallest
    // int is never negated.
    if (code <= 0 && code > -known) {
        return texts[-code];
    }
    return "Unknown error code: " + std::to_string(code);
}

}  // namespace KZ
