/*
 * Builds the JSON that goes out: a version-stamped copy of a message, and request structs turned
 * into objects through to_json overloads that nlohmann finds by argument-dependent lookup.
 */
#include "Utilities/kz_client_structs.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_assert.h"

namespace KZ {

json messagePrepareJson(const json& in)
{
    // Checked first because operator[] below would silently turn a null into an object.
    KZ_ASSERT(in.is_object());
    json prepared = in;
    if (!prepared.contains(PROTOCOL_VERSION_TAG)) {
        prepared[PROTOCOL_VERSION_TAG] = PROTOCOL_VERSION;
    }
    return prepared;
}

void to_json(json& target, const ControlReq& request)
{
    // Each inner pair starts with a string, so the list becomes an object, not an array.
    target = json{{DEVCTL::CTRL_POWER_CONTROL_OP, request.op},
                  {DEVCTL::CTRL_POWER_CONTROL_CTRL, request.control},
                  {DEVCTL::CTRL_POWER_CONTROL_OPSTAT, request.opstat},
                  {DEVCTL::CTRL_POWER_CONTROL_SFX, request.sfx},
                  {DEVCTL::CTRL_POWER_CONTROL_IGN_LIM, request.ign},
                  {DEVCTL::CTRL_POWER_CONTROL_VAL, request.val}};
}

void to_json(json& target, const InfoReq& request)
{
    target = json{{"hw", request.hw}, {"sw", request.sw}, {"fw", request.fw}, {"stats", request.stats},
                  {"pwr", request.pwr}};
}

}  // namespace KZ
