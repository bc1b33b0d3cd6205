#include "Utilities/kz_json_helpers.h"

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

bool jsonKeyExist(const json& document, const std::string& section, int index, const std::string& key)
{
    if (!document.is_object()) {
        return false;
    }
    if (section.empty()) {
        return document.contains(key);
    }
    const auto section_it = document.find(section);
    if (section_it == document.end() || !section_it->is_array()) {
        return false;
    }
    if (index < 0 || static_cast<size_t>(index) >= section_it->size()) {
        return false;
    }
    const json& element = (*section_it)[static_cast<size_t>(index)];
    return element.is_object() && element.contains(key);
}

namespace {

// The addressed value; the caller has checked that it exists.
const json& addressedValue(const json& document, const std::string& section, int index, const std::string& key)
{
    if (section.empty()) {
        return document.at(key);
    }
    return document.at(section).at(static_cast<size_t>(index)).at(key);
}

}  // namespace

template <typename T>
T jsonGetOptionalValue(const json& document, const std::string& section, int index, const std::string& key,
                       const T& default_value)
{
    if (jsonKeyExist(document, section, index, key)) {
        return addressedValue(document, section, index, key).get<T>();
    }
    return default_value;
}

template <typename T>
T jsonGetMandatoryValue(const json& document, const std::string& section, int index, const std::string& key)
{
    if (jsonKeyExist(document, section, index, key)) {
        return addressedValue(document, section, index, key).get<T>();
    }
    std::string message = "Incorrect JSON configuration: parameter '" + key + "'";
    if (!section.empty()) {
        message += " in section '" + section + "[ " + std::to_string(index) + " ]'";
    }
    message += " is missing";
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, message);
}

#define KZ_INSTANTIATE_OPTIONAL(T)                                                                                \
    template T jsonGetOptionalValue<T>(const json&, const std::string&, int, const std::string&, const T&);
KZ_INSTANTIATE_OPTIONAL(bool)
KZ_INSTANTIATE_OPTIONAL(int)
KZ_INSTANTIATE_OPTIONAL(std::string)
KZ_INSTANTIATE_OPTIONAL(double)
KZ_INSTANTIATE_OPTIONAL(float)
KZ_INSTANTIATE_OPTIONAL(size_t)
KZ_INSTANTIATE_OPTIONAL(json)
KZ_INSTANTIATE_OPTIONAL(std::vector<float>)
KZ_INSTANTIATE_OPTIONAL(std::vector<int>)
KZ_INSTANTIATE_OPTIONAL(std::vector<std::string>)
KZ_INSTANTIATE_OPTIONAL(std::vector<std::vector<std::vector<int>>>)
// Further value types of the model-parameter table (InputShape,
// InputMelFrequencyRange, Connections).
using IntVectorMap = std::map<std::string, std::vector<int>>;
KZ_INSTANTIATE_OPTIONAL(std::vector<size_t>)
KZ_INSTANTIATE_OPTIONAL(std::vector<double>)
KZ_INSTANTIATE_OPTIONAL(IntVectorMap)
#undef KZ_INSTANTIATE_OPTIONAL

template int jsonGetMandatoryValue<int>(const json&, const std::string&, int, const std::string&);
template std::string jsonGetMandatoryValue<std::string>(const json&, const std::string&, int, const std::string&);

// The typed read of a model parameter has a mandatory form for every value
// type of the parameter table.
#define KZ_INSTANTIATE_MANDATORY(T) \
    template T jsonGetMandatoryValue<T>(const json&, const std::string&, int, const std::string&);
KZ_INSTANTIATE_MANDATORY(bool)
KZ_INSTANTIATE_MANDATORY(double)
KZ_INSTANTIATE_MANDATORY(float)
KZ_INSTANTIATE_MANDATORY(size_t)
KZ_INSTANTIATE_MANDATORY(json)
KZ_INSTANTIATE_MANDATORY(std::vector<float>)
KZ_INSTANTIATE_MANDATORY(std::vector<int>)
KZ_INSTANTIATE_MANDATORY(std::vector<std::string>)
KZ_INSTANTIATE_MANDATORY(std::vector<std::vector<std::vector<int>>>)
KZ_INSTANTIATE_MANDATORY(std::vector<size_t>)
KZ_INSTANTIATE_MANDATORY(std::vector<double>)
KZ_INSTANTIATE_MANDATORY(IntVectorMap)
#undef KZ_INSTANTIATE_MANDATORY

json JsonHelper::parse(const std::string& text, const char* file, const char* line, const char* function)
{
    try {
        return json::parse(text);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

json JsonHelper::parse_ignore_errors(std::string text)
{
    try {
        return json::parse(text);
    } catch (...) {
        return json();
    }
}

std::string JsonHelper::jsonSerializeStr(const json& value)
{
    std::string bytes;
    json::to_msgpack(value, bytes);
    return bytes;
}

std::string JsonHelper::dumpText(const json& value, int indent)
{
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json JsonHelper::tensorSerialize(const BasicTensor& tensor)
{
    json scales = json::array();
    json zeros = json::array();
    for (const auto& entry : tensor.m_quant_params.m_scales) {
        scales.push_back(entry.m_scale);
        zeros.push_back(entry.m_zero);
    }

    const auto* first = static_cast<const uint8_t*>(tensor.m_data);
    const size_t byte_count = first == nullptr ? 0 : static_cast<size_t>(tensor.m_linear_size * tensor.m_elem_size);

    json result = json::object();
    result["data"] = json::binary(std::vector<uint8_t>(first, first + byte_count));
    result["id"] = tensor.m_id;
    result["name"] = tensor.m_name;
    result["quantization"] = {
        {"axis", tensor.m_quant_params.m_axis}, {"scale", std::move(scales)}, {"zero", std::move(zeros)}};
    result["shape"] = tensor.m_shape;
    result["size"] = tensor.m_linear_size;
    result["type"] = Type2String(tensor.dataTypeGet());
    return result;
}

std::string JsonHelper::errorCheck(const json& result, const std::string& prefix, bool raise)
{
    if (!result.is_object()) {
        return std::string();
    }
    const auto success = result.find("success");
    if (success == result.end() || success->get<bool>()) {
        return std::string();
    }
    const auto msg = result.find("msg");
    const std::string text = msg == result.end() ? std::string("unspecified error") : msg->get<std::string>();
    if (raise) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, prefix.empty() ? text : prefix + ": " + text);
    }
    return text;
}

}  // namespace KZ

std::string base64_encode(const unsigned char* bytes, size_t count)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((count + 2) / 3 * 4);
    size_t index = 0;
    for (; index + 3 <= count; index += 3) {
        const uint32_t group = (uint32_t(bytes[index]) << 16) | (uint32_t(bytes[index + 1]) << 8) | bytes[index + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const size_t rest = count - index;
    if (rest > 0) {
        uint32_t group = uint32_t(bytes[index]) << 16;
        if (rest == 2) {
            group |= uint32_t(bytes[index + 1]) << 8;
        }
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}
