#include "Utilities/kz_model_parameters.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameter_values.h"

namespace KZ {

namespace {

// "ConfigVersion" values this software reads.
constexpr int kOldestConfigVersion = 1;
constexpr int kCurrentConfigVersion = 13;

constexpr const char* kPreProcessSection = KZ_PARAM_SECTION(PRE_PROCESS);

// The element index as the JSON helpers take it. An index beyond their range
// names no element, rather than wrapping onto a small one.
int elementIndex(size_t index)
{
    return index > static_cast<size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(index);
}

// Raises the engine's error for a parameter's value that cannot be used,
// naming the parameter and showing (the start of) the value stored, if any.
[[noreturn]] void storedValueRefuse(const json* stored, const std::string& section, size_t index,
                                    const std::string& key, const std::string& fault)
{
    std::string message = "Incorrect JSON configuration: parameter '" + key + "'";
    if (!section.empty()) {
        message += " in section '" + section + "[ " + std::to_string(index) + " ]'";
    }
    message += " " + fault;
    if (stored != nullptr) {
        std::string value = stored->dump(-1, ' ', false, json::error_handler_t::replace);
        constexpr size_t kValueShown = 64;
        if (value.size() > kValueShown) {
            value = value.substr(0, kValueShown) + "...";
        }
        message += ": " + value;
    }
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, message);
}

// The stored value of a parameter converted to its type T, once the value
// passed the type's rule; any other value raises naming the parameter.
template <typename T>
T storedValueGet(const json& stored, const std::string& section, size_t index, const std::string& key)
{
    switch (parameterValueFault<T>(stored)) {
    case ParameterValueFault::None:
        return stored.get<T>();
    case ParameterValueFault::WrongKind:
        storedValueRefuse(&stored, section, index, key,
                          std::string("holds a value of the wrong kind for ") + parameterValueDescription<T>());
    case ParameterValueFault::NotWhole:
        storedValueRefuse(&stored, section, index, key,
                          std::string("holds a number that is not whole where it takes ") +
                              parameterValueDescription<T>());
    case ParameterValueFault::OutOfRange:
        break;
    }
    storedValueRefuse(&stored, section, index, key, "holds a number out of the range of its type");
}

// Whether writing value over stored would change the document. A JSON value
// compares with the library's own inequality; everything else is read back as
// T, by the same rule as a read, and compared as T (so a NaN is always
// written).
template <typename T>
bool storedDiffers(const json& stored, const T& value, const std::string& section, size_t index,
                   const std::string& key)
{
    if constexpr (std::is_same_v<T, json>) {
        return stored != value;
    } else {
        return !(storedValueGet<T>(stored, section, index, key) == value);
    }
}

bool isSectioned(const char* section)
{
    return section != nullptr && section[0] != '\0';
}

// One member of the runtime-overridable subset with its accessors and default.
template <typename T>
struct OverridableParam {
    const char* name;
    const char* section;
    ModelParamsReadAccess::Getter<T> get;
    ModelParamsReadAccess::ExistTest exist;
    T default_value;
};

// Calls visit with every member of the runtime-overridable subset, in table order.
template <typename Visitor>
void forEachOverridable(Visitor&& visit)
{
#define KZ_PARAM_VISIT_OVERRIDABLE(name, section, type, mandatory, overridable, fallback, ...)                   \
    if constexpr (KZ_PARAM_OVERRIDABLE(overridable)) {                                                           \
        visit(OverridableParam<KZ_PARAM_TYPE(type)>{#name, KZ_PARAM_SECTION(section),                            \
                                                    &ModelParamsReadAccess::name##_get,                          \
                                                    &ModelParamsReadAccess::name##_exist, __VA_ARGS__});         \
    }

    KZ_MODEL_PARAMETERS_TABLE(KZ_PARAM_VISIT_OVERRIDABLE)

#undef KZ_PARAM_VISIT_OVERRIDABLE
}

}  // namespace

// ---------------------------------------------------------------------------
// Read access

bool ModelParamsReadAccess::paramExist(const char* section, const char* key, size_t index, ExistTest fallback) const
{
    const std::string section_name = isSectioned(section) ? section : "";
    if (jsonKeyExist(*m_document, section_name, elementIndex(index), key)) {
        return true;
    }
    if (fallback == &ModelParamsReadAccess::None_exist) {
        return false;
    }
    return (this->*fallback)(index);
}

template <typename T>
T ModelParamsReadAccess::paramGet(const char* section, const char* key, bool mandatory, const T& default_value,
                                  size_t index, Getter<T> fallback) const
{
    const bool present = paramExist(section, key, index, &ModelParamsReadAccess::None_exist);
    if (!present && fallback != &ModelParamsReadAccess::None_get<T>) {
        // The default at the end of the chain applies; it equals this one's.
        return (this->*fallback)(index);
    }
    const std::string section_name = isSectioned(section) ? section : "";
    if (!present) {
        if (mandatory) {
            return jsonGetMandatoryValue<T>(*m_document, section_name, elementIndex(index), key);  // raises
        }
        return default_value;
    }
    const json& stored =
        section_name.empty() ? m_document->at(key) : m_document->at(section_name).at(index).at(key);
    return storedValueGet<T>(stored, section_name, index, key);
}

void ModelParamsReadAccess::paramRefuse(const char* section, const char* key, size_t index,
                                        const std::string& fault) const
{
    const std::string section_name = isSectioned(section) ? section : "";
    const bool present = paramExist(section, key, index, &ModelParamsReadAccess::None_exist);
    const json* stored = nullptr;
    if (present) {
        stored = section_name.empty() ? &m_document->at(key) : &m_document->at(section_name).at(index).at(key);
    }
    storedValueRefuse(stored, section_name, index, key, fault);
}

size_t ModelParamsReadAccess::sectionSizeGet(const std::string& section) const
{
    // A section that is absent, or not a container, counts as one (implicit) element.
    if (section.empty() || !m_document->is_object()) {
        return 1;
    }
    const auto found = m_document->find(section);
    if (found == m_document->end()) {
        return 1;
    }
    if (found->is_array() || found->is_object() || found->is_null()) {
        return found->size();  // null has size 0
    }
    return 1;
}

std::string ModelParamsReadAccess::versionCheck(bool raise) const
{
    std::string model_name = "unknown";
    if (ModelPath_exist(0)) {
        model_name = std::filesystem::path(ModelPath_get(0)).stem().string();
    }

    // A number beyond int is a version too old or too new as it stands, never
    // the small one its wrapped value would be.
    std::string version_text;
    bool too_old = false;
    bool too_new = false;
    const json* stored = ConfigVersion_exist(0) ? &m_document->at("ConfigVersion") : nullptr;
    if (stored != nullptr && stored->is_number() && !jsonNumberFits<int>(*stored)) {
        version_text = stored->dump();
        too_old = stored->get<double>() < 0;
        too_new = !too_old;
    } else {
        const int version = ConfigVersion_get(0);
        version_text = std::to_string(version);
        too_old = version < kOldestConfigVersion;
        too_new = version > kCurrentConfigVersion;
    }

    std::string message;
    if (too_old) {
        message = "The version " + version_text + " of '" + model_name +
                  "' model parameter collection is TOO OLD and is not supported by the current version of Kezoro "
                  "framework software. The model version should be at least " +
                  std::to_string(kOldestConfigVersion) + ". Please upgrade your model zoo";
    } else if (too_new) {
        message = "The version " + version_text + " of '" + model_name +
                  "' model parameter collection is NEWER than the current version " +
                  std::to_string(kCurrentConfigVersion) +
                  " of Kezoro framework software. Please upgrade your installation of Kezoro framework software";
    }

    if (raise && !message.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED, message);
    }
    return message;
}

std::vector<size_t> ModelParamsReadAccess::modelShapeGet(size_t index, size_t element_count) const
{
    if (InputShape_exist(index)) {
        std::vector<size_t> shape = InputShape_get(index);
        if (!shape.empty()) {
            if (element_count != 0 && element_count != shape.size()) {
                KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                             "The input shape parameter InputShape for input #" + std::to_string(index) +
                                 " must have " + std::to_string(element_count) + " elements, while it has " +
                                 std::to_string(shape.size()));
            }
            return shape;
        }
    }

    const int n = InputN_get(index);
    const int h = InputH_get(index);
    const int w = InputW_get(index);
    const int c = InputC_get(index);

    if (element_count != 0) {
        // Dimensions a short shape cannot hold are dropped; missing ones stay 1.
        std::vector<size_t> shape(element_count, 1);
        if (n > 0) {
            shape[0] = static_cast<size_t>(n);
        }
        if (h > 0 && element_count > 1) {
            shape[1] = static_cast<size_t>(h);
        }
        if (w > 0 && element_count > 2) {
            shape[2] = static_cast<size_t>(w);
        }
        if (c > 0 && element_count > 3) {
            shape[3] = static_cast<size_t>(c);
        }
        return shape;
    }

    std::vector<size_t> shape;
    const std::pair<bool, int> dimensions[] = {
        {InputN_exist(index), n},
        {InputH_exist(index), h},
        {InputW_exist(index), w},
        {InputC_exist(index), c},
    };
    for (const auto& [exists, value] : dimensions) {
        if (exists && value > 0) {
            shape.push_back(static_cast<size_t>(value));
        }
    }
    return shape;
}

json ModelParamsReadAccess::fullJsonGet() const
{
    json view = *m_document;
    forEachOverridable([&](const auto& param) {
        // What this document reads for the parameter at an element, the
        // default where it holds nothing.
        const auto value = [&](size_t index) {
            if ((this->*param.exist)(index)) {
                return json((this->*param.get)(index));
            }
            return json(param.default_value);
        };

        if (!isSectioned(param.section)) {
            if (!view.contains(param.name)) {
                view[param.name] = value(0);
            }
            return;
        }

        if (!view.contains(param.section)) {
            view[param.section] = json::array();
        }
        json& section = view[param.section];
        if (section.is_array()) {
            for (size_t i = 0; i < section.size(); ++i) {
                json& element = section[i];
                // Elements that are neither objects nor null cannot hold parameters.
                if (element.is_null() || (element.is_object() && !element.contains(param.name))) {
                    element[param.name] = value(i);
                }
            }
        } else if (section.is_object()) {
            // An object-valued section stands for its element 0.
            if (!section.contains(param.name)) {
                section[param.name] = value(0);
            }
        }
    });
    return view;
}

// The accessor pair of every parameter, straight from the table.
#define KZ_PARAM_DEFINE_ACCESSORS(name, section, type, mandatory, overridable, fallback, ...)                   \
    KZ_PARAM_TYPE(type) ModelParamsReadAccess::name##_get(size_t index) const                                  \
    {                                                                                                          \
        const KZ_PARAM_TYPE(type) default_value = __VA_ARGS__;                                                 \
        return paramGet<KZ_PARAM_TYPE(type)>(KZ_PARAM_SECTION(section), #name, KZ_PARAM_MANDATORY(mandatory), \
                                             default_value, index, &ModelParamsReadAccess::fallback##_get);    \
    }                                                                                                          \
    bool ModelParamsReadAccess::name##_exist(size_t index) const                                               \
    {                                                                                                          \
        return paramExist(KZ_PARAM_SECTION(section), #name, index, &ModelParamsReadAccess::fallback##_exist);  \
    }

KZ_MODEL_PARAMETERS_TABLE(KZ_PARAM_DEFINE_ACCESSORS)

#undef KZ_PARAM_DEFINE_ACCESSORS

// ---------------------------------------------------------------------------
// What a merge reads

namespace {

// What a merge reads is worked out while compiling: server I/O threads ask
// it of every stream request, and a table built at run time would be freed
// at exit under the ones still parsing.
struct ParamRow {
    std::string_view name;
    std::string_view section;
    bool overridable;
    std::string_view fallback;  // "None" for none
};

#define KZ_PARAM_ROW(name, section, type, mandatory, overridable, fallback, ...) \
    ParamRow{#name, KZ_PARAM_SECTION(section), KZ_PARAM_OVERRIDABLE(overridable), #fallback},
constexpr ParamRow kParamRows[] = {KZ_MODEL_PARAMETERS_TABLE(KZ_PARAM_ROW)};
#undef KZ_PARAM_ROW
constexpr size_t kParamCount = sizeof(kParamRows) / sizeof(kParamRows[0]);

struct ReadKey {
    std::string_view section;
    std::string_view name;
};

constexpr bool keyBefore(const ReadKey& a, const ReadKey& b)
{
    return a.section != b.section ? a.section < b.section : a.name < b.name;
}

// The first row of that name, kParamCount for none.
constexpr size_t rowOf(std::string_view name)
{
    for (size_t row = 0; row < kParamCount; ++row) {
        if (kParamRows[row].name == name) {
            return row;
        }
    }
    return kParamCount;
}

// Sorted; at most one key a row.
struct ReadKeys {
    std::array<ReadKey, kParamCount> keys{};
    size_t count = 0;
};

constexpr ReadKeys readKeysCollect()
{
    ReadKeys read;
    for (size_t row = 0; row < kParamCount; ++row) {
        // An existence test or a read falls back along the chain.
        for (size_t at = kParamRows[row].overridable ? row : kParamCount; at < kParamCount;
             at = rowOf(kParamRows[at].fallback)) {
            const ReadKey key{kParamRows[at].section, kParamRows[at].name};
            size_t place = 0;
            while (place < read.count && keyBefore(read.keys[place], key)) {
                ++place;
            }
            if (place < read.count && !keyBefore(key, read.keys[place])) {
                break;  // the rest of the chain is in already
            }
            for (size_t moved = read.count; moved > place; --moved) {
                read.keys[moved] = read.keys[moved - 1];
            }
            read.keys[place] = key;
            ++read.count;
        }
    }
    return read;
}

constexpr ReadKeys kReadKeys = readKeysCollect();

}  // namespace

bool overridesKeyRead(const std::string& section, const std::string& key)
{
    const auto end = kReadKeys.keys.begin() + static_cast<std::ptrdiff_t>(kReadKeys.count);
    return std::binary_search(kReadKeys.keys.begin(), end, ReadKey{section, key}, keyBefore);
}

// ---------------------------------------------------------------------------
// Write access

template <typename T>
ModelParamsWriteAccess& ModelParamsWriteAccess::paramSet(const char* section, const char* key, const T& value,
                                                         size_t index)
{
    if (isSectioned(section) && index > largest_element_index) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string("Model parameter '") + key + "' in section '" + section + "': element index " +
                         std::to_string(index) + " is beyond the largest supported index " +
                         std::to_string(largest_element_index));
    }
    json& document = *m_writable_document;
    // The creating access adds a missing section, turns a null one into an
    // array and pads a short array with null elements; a section or element of
    // another kind raises the library's type error before anything changes.
    json& target = isSectioned(section) ? document[section][index] : document;

    if (target.is_object()) {
        const auto found = target.find(key);
        if (found != target.end()) {
            if (storedDiffers(*found, value, isSectioned(section) ? section : "", index, key)) {
                *found = value;
                m_dirty = true;
            }
            return *this;
        }
    }
    target[key] = value;
    m_dirty = true;
    return *this;
}

ModelParamsWriteAccess& ModelParamsWriteAccess::paramSet(const char* section, const char* key, const char* value,
                                                         size_t index)
{
    return paramSet<std::string>(section, key, value != nullptr ? std::string(value) : std::string(), index);
}

ModelParamsWriteAccess& ModelParamsWriteAccess::merge(const json& other)
{
    const ModelParamsReadAccess source(other);
    forEachOverridable([&](const auto& param) {
        if (std::strcmp(param.section, kPreProcessSection) != 0) {
            // Only values the other document holds itself, at element 0.
            if (source.paramExist(param.section, param.name, 0, &ModelParamsReadAccess::None_exist)) {
                paramSet(param.section, param.name, (source.*param.get)(0), 0);
            }
            return;
        }

        // Per input: the other document's value, fallback or default, for the
        // inputs both documents have.
        if (!(source.*param.exist)(0)) {
            return;
        }
        const size_t inputs = std::min(source.sectionSizeGet(kPreProcessSection), sectionSizeGet(kPreProcessSection));
        for (size_t i = 0; i < inputs; ++i) {
            paramSet(param.section, param.name, (source.*param.get)(i), i);
        }
    });
    return *this;
}

// ---------------------------------------------------------------------------
// Owning document

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(const std::string& text)
    : Base(m_cfg), m_cfg(JsonHelper::parse(text, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__))
{
    KZ_ASSERT(m_cfg.is_object()) << "ModelParams must be initialized with string containing json object";
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(const char* text) : ModelParams(std::string(text != nullptr ? text : ""))
{
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(const json& document) : Base(m_cfg), m_cfg(document)
{
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(json&& document) : Base(m_cfg), m_cfg(std::move(document))
{
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(const ModelParamsReadAccess& view) : Base(m_cfg), m_cfg(view.documentGet())
{
}

// The base is built over this object's own document, never copied from the
// source, so its pointers cannot follow the source's document.
template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(const ModelParams& other) : Base(m_cfg), m_cfg(other.m_cfg)
{
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>::ModelParams(ModelParams&& other) : Base(m_cfg), m_cfg(std::move(other.m_cfg))
{
    other.m_cfg = json::object();  // the source stays a valid, empty document
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>& ModelParams<Base, Enabled>::operator=(const ModelParams& other)
{
    m_cfg = other.m_cfg;
    return *this;
}

template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> Enabled>
ModelParams<Base, Enabled>& ModelParams<Base, Enabled>::operator=(ModelParams&& other)
{
    if (this != &other) {
        m_cfg = std::move(other.m_cfg);
        other.m_cfg = json::object();
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Instantiations for every parameter type

#define KZ_PARAM_INSTANTIATE(T)                                                                                  \
    template T ModelParamsReadAccess::paramGet<T>(const char*, const char*, bool, const T&, size_t, Getter<T>)  \
        const;                                                                                                   \
    template ModelParamsWriteAccess& ModelParamsWriteAccess::paramSet<T>(const char*, const char*, const T&, size_t);

KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(int))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(bool))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(float))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(double))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(uint64))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(string))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(json))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(uint64_vec))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(float_vec))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(double_vec))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(int_vec))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(int_vec3))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(string_vec))
KZ_PARAM_INSTANTIATE(KZ_PARAM_TYPE(int_vec_map))

#undef KZ_PARAM_INSTANTIATE

template class ModelParams<ModelParamsReadAccess>;
template class ModelParams<ModelParamsWriteAccess>;

}  // namespace KZ
