#include "Core/kz_server_settings.h"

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

}  // namespace ServerSettings
}  // namespace KZ
