#include "Core/kz_server_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace KZ {
namespace ServerSettings {

std::string bindAddress()
{
    const char* address = std::getenv("KZ_SERVER_BIND_ADDRESS");
    return address != nullptr && *address != '\0' ? address : "0.0.0.0";
}

bool remoteControlAllowed()
{
    const char* allowed = std::getenv("KZ_SERVER_REMOTE_CONTROL");
    return allowed != nullptr && std::strcmp(allowed, "1") == 0;
}

uint64_t maxMessageBytes()
{
    constexpr uint64_t kDefault = 256ull * 1024 * 1024;
    const char* text = std::getenv("KZ_SERVER_MAX_MESSAGE_BYTES");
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

}  // namespace ServerSettings
}  // namespace KZ
