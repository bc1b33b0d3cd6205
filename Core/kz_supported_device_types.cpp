#include "Core/kz_supported_device_types.h"

#include <algorithm>
#include <vector>

namespace KZ {

namespace {

std::vector<std::string> split(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find_first_of(separators, begin), text.size());
        if (end > begin) {
            parts.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return parts;
}

bool namesMatch(const std::string& pattern, const std::string& name)
{
    return pattern == "*" || pattern == name;
}

}  // namespace

std::tuple<std::string, std::string> supportedDeviceTypeMatch(const std::string& agent, const std::string& device,
                                                              const std::string& supported_list)
{
    for (const std::string& entry : split(supported_list, ",; ")) {
        const std::vector<std::string> parts = split(entry, "/");
        if (parts.empty()) {
            continue;
        }
        const std::string& device_pattern = parts.size() > 1 ? parts[1] : std::string("*");
        if (namesMatch(parts[0], agent) && namesMatch(device_pattern, device)) {
            return {agent, device};
        }
    }
    return {std::string(), std::string()};
}

}  // namespace KZ
