#pragma once
// The one place where the client decodes what a server sent: results,
// control replies, stream configuration replies and HTTP answers. A message
// is weighed before it is decoded, so one within the message limit cannot
// make the client hold far more than the limit once decoded.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Utilities/kz_decoded_cost.h"

namespace KZ {

// The document encoded in bytes. Raises KZException (ERR_OVERFLOW) naming
// KZ_SERVER_MAX_MESSAGE_BYTES when its decoded form would take more memory
// than that limit, before decoding anything; a malformed document raises the
// parse error (ERR_PARSING). kind and peer only name the message in the
// refusal ("A result from AI server 'host:port' ...").
nlohmann::json clientMessageDecode(std::string_view bytes, DocumentEncoding encoding, std::string_view kind,
                                   const std::string& peer);

}  // namespace KZ
