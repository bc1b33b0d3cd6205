#include "Utilities/kz_client_structs.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_assert.h"

namespace KZ {

json messagePrepareJson(const json& in)
{
    KZ_ASSERT(in.is_object());
    json prepared = in;
    if (!prepared.contains(PROTOCOL_VERSION_TAG)) {
        prepared[PROTOCOL_VERSION_TAG] = PROTOCOL_VERSION;
    }
    return prepared;
}

}  // namespace KZ
