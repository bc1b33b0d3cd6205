/*
 * Checks the estimated decoded cost of a server's bytes against the message limit, then passes
 * them to the parser for their encoding.
 */
#include "client/kz_client_message_decode.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_message_limit.h"

namespace KZ {

nlohmann::json clientMessageDecode(std::string_view bytes, DocumentEncoding encoding, std::string_view kind,
                                   const std::string& peer)
{
    // Read once, so the check and the error text use the same number.
    const uint64_t limit = messageBytesLimit();
    // A cost equal to the limit still passes.
    if (decodedCost(bytes, encoding, limit) > limit) {
        // The size quoted is the encoded one, so it may be below the limit named.
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string(kind) + " of " + std::to_string(bytes.size()) + " bytes from AI server '" + peer +
                         "' would take more than the limit of " + std::to_string(limit) +
                         " bytes (KZ_SERVER_MAX_MESSAGE_BYTES) once decoded");
    }
    if (encoding == DocumentEncoding::Json) {
        return JsonHelper::parse(bytes.data(), bytes.size(), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    }
    // Every encoding other than Json lands here, so a new DocumentEncoding value needs its own
    // branch above.
    return JsonHelper::msgpackParse(bytes.data(), bytes.size(), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
}

}  // namespace KZ
