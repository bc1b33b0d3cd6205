#pragma once
// Texts of the NPU runtime library's error codes.

#include <string>

namespace KZ {

// "RKNN_ERR_TIMEOUT: Execution timed out." and the like; "Unknown error
// code: <code>" for a code the library does not define.
std::string rknn_error_to_str(int code);

}  // namespace KZ
