// Cloud model names: splitting, checking, and the cache names made of them.

#include <cstdlib>
#include <sstream>

#include "Core/kz_http_session.h"
#include "Core/kz_server_zoo_cloud.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isSafePart(const std::string& part)
{
    if (part.empty() || part == "." || part == "..") {
        return false;
    }
    for (const char c : part) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

// Percent-encoding with the dots encoded as well: the separator of cache
// names is a dot, so a part's own dots must not look like one.
std::string encodedPart(const std::string& part)
{
    std::string encoded;
    for (const char c : HttpSession::urlEncode(part)) {
        encoded += c == '.' ? std::string("%2E") : std::string(1, c);
    }
    return encoded;
}

}  // namespace

std::tuple<std::string, std::string, std::string> ModelZooCloud::modelNameSplit(const std::string& model_name)
{
    std::istringstream stream(model_name);
    std::string organisation, zoo, model;
    std::getline(stream, organisation, '/');
    std::getline(stream, zoo, '/');
    std::getline(stream, model, '/');
    return {organisation, zoo, model};
}

void ModelZooCloud::modelNameCheck(const std::string& model_name)
{
    const auto [organisation, zoo, model] = modelNameSplit(model_name);
    if (modelTypeDeduce(model_name) != 1 || !isSafePart(organisation) || !isSafePart(zoo) || !isSafePart(model)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "AI server model zoo: Invalid cloud model name: " + model_name +
                         " (expected organisation/zoo/model, each part made of letters, digits, '-', '_' and "
                         "'.', and neither '.' nor '..')");
    }
}

std::string ModelZooCloud::modelNameEncode(const std::string& model_name, const std::string& address,
                                           const std::string& separator, std::string* model_part)
{
    const auto scheme_end = address.find("://");
    const std::string host_part = scheme_end == std::string::npos ? address : address.substr(scheme_end + 3);
    const auto [organisation, zoo, model] = modelNameSplit(model_name);
    if (model_part != nullptr) {
        *model_part = HttpSession::urlEncode(model);
    }
    return HttpSession::urlEncode(host_part) + separator + encodedPart(organisation) + separator + encodedPart(zoo) +
           separator + encodedPart(model);
}

std::string ModelZooCloud::serviceAddressDefault()
{
    const char* address = std::getenv("KZ_CLOUD_ZOO_URL");
    return address != nullptr ? std::string(address) : std::string();
}

}  // namespace KZ
