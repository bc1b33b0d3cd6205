/*
 * Turns an environment setting into a byte limit, with a default for unusable text.
 */
#include "Utilities/kz_message_limit.h"

#include <cerrno>
#include <cstdlib>

namespace KZ {

uint64_t messageBytesLimit()
{
    constexpr uint64_t kDefault = 256ull * 1024 * 1024;
    const char* text = std::getenv("KZ_SERVER_MAX_MESSAGE_BYTES");
    // strtoull skips blanks and wraps "-1" to a huge value, so a digit must come first.
    if (text == nullptr || *text < '0' || *text > '9') {
        return kDefault;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) {
        return kDefault;
    }
    return value;
}

}  // namespace KZ
