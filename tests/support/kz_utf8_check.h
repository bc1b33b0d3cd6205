#pragma once
// UTF-8 checks shared by the tests of text output.

#include <string>

#include <nlohmann/json.hpp>

namespace kztest {

// A three-byte character.
inline const std::string kEuro = "\xE2\x82\xAC";

// Whether the text is valid UTF-8, as the JSON library judges it.
inline bool validUtf8(const std::string& text)
{
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace kztest
