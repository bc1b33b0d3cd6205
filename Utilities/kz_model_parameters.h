#pragma once
// The model-parameter document: a typed read view, a typed write view with a
// changed flag, and the owning document object. Every accessor pair name_get /
// name_exist is generated from the parameter table.

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

// The owning document holds its JSON value, so the full library is needed here.
#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters_table.h"

namespace KZ {

// Read-only, typed view of a model-parameter document that someone else owns.
// The document must outlive the view; copying the view copies the pointer.
class ModelParamsReadAccess {
public:
    template <typename T>
    using Getter = T (ModelParamsReadAccess::*)(size_t) const;
    using ExistTest = bool (ModelParamsReadAccess::*)(size_t) const;

    explicit ModelParamsReadAccess(const json& document) : m_document(&document) {}

    // The document this view reads.
    const json& documentGet() const { return *m_document; }

    // Markers for "no fallback", recognised by identity; never called by paramGet.
    template <typename T>
    T None_get(size_t /*index*/) const
    {
        return T{};
    }
    bool None_exist(size_t /*index*/) const { return false; }

    // True when key is present in element index of section ("" = top level,
    // index ignored), else the fallback's answer at the same index.
    bool paramExist(const char* section, const char* key, size_t index, ExistTest fallback) const;

    // The value of key in element index of section converted to T; when it is
    // absent, the fallback getter's value at the same index, or (no fallback)
    // default_value, or the mandatory-parameter error when mandatory. A
    // stored value that T's rule (Utilities/kz_model_parameter_values.h) does
    // not take raises error id 5 naming the parameter and its section: one of
    // the wrong kind, a fraction or a boolean for an integer, a number beyond
    // T's range.
    template <typename T>
    T paramGet(const char* section, const char* key, bool mandatory, const T& default_value, size_t index,
               Getter<T> fallback) const;

    // Raises error id 5 about the value of key in element index of section
    // ("" = top level), worded as the refusals of a read: "Incorrect JSON
    // configuration: parameter 'key' in section 'section[ index ]' <fault>:
    // <the value stored>". For checks of a value that its type takes but its
    // user cannot (a scale of zero, say).
    [[noreturn]] void paramRefuse(const char* section, const char* key, size_t index, const std::string& fault) const;

    // Number of elements of a section (see the table in the source).
    size_t sectionSizeGet(const std::string& section) const;

    // The problem with "ConfigVersion", "" when it is supported; raises it
    // instead of returning it when raise is set.
    std::string versionCheck(bool raise) const;

    // Shape of model input index: "InputShape", else built from InputN/H/W/C.
    // element_count 0 accepts any length.
    std::vector<size_t> modelShapeGet(size_t index, size_t element_count) const;

    // A copy of the document with every runtime-overridable parameter filled in.
    json fullJsonGet() const;

#define KZ_PARAM_DECLARE_ACCESSORS(name, section, type, mandatory, overridable, fallback, ...) \
    KZ_PARAM_TYPE(type) name##_get(size_t index) const;                                         \
    bool name##_exist(size_t index) const;

    KZ_MODEL_PARAMETERS_TABLE(KZ_PARAM_DECLARE_ACCESSORS)

#undef KZ_PARAM_DECLARE_ACCESSORS

private:
    const json* m_document;  // never null
};

// Typed writes into a document that someone else owns, with a flag recording
// whether any write changed it.
class ModelParamsWriteAccess : public ModelParamsReadAccess {
public:
    explicit ModelParamsWriteAccess(json& document)
        : ModelParamsReadAccess(document), m_writable_document(&document)
    {
    }

    // Largest element index a write accepts: far more than any model has
    // inputs, and a bound on the null elements one write may add before its
    // element (an index near SIZE_MAX would otherwise wrap the array's size).
    static constexpr size_t largest_element_index = 65535;

    // Stores value under key in element index of section (null or "" = top
    // level), creating the section and the element as needed. Storing the
    // value already there changes nothing and leaves the flag alone; a stored
    // value that T's rule does not take raises as a read does. A sectioned
    // write beyond largest_element_index raises (id 5) and changes nothing.
    template <typename T>
    ModelParamsWriteAccess& paramSet(const char* section, const char* key, const T& value, size_t index);

    // Text literals are written as strings.
    ModelParamsWriteAccess& paramSet(const char* section, const char* key, const char* value, size_t index);

    bool is_dirty() const { return m_dirty; }
    void set_dirty(bool dirty) { m_dirty = dirty; }

    // Copies the runtime-overridable parameters that other holds into this document.
    ModelParamsWriteAccess& merge(const json& other);

private:
    json* m_writable_document;  // the same document as the base's, never null
    bool m_dirty = false;
};

// Owns a model-parameter document; the views of its base always point at its
// own document, through copies, moves and assignments alike.
template <typename Base, std::enable_if_t<std::is_base_of_v<ModelParamsReadAccess, Base>, bool> = false>
class ModelParams : public Base {
public:
    // Parses text, which must hold a JSON object.
    explicit ModelParams(const std::string& text);
    explicit ModelParams(const char* text);
    // Copies a document as it is (no object check).
    explicit ModelParams(const json& document);
    // Takes a document over as it is (no object check).
    explicit ModelParams(json&& document);
    explicit ModelParams(const ModelParamsReadAccess& view);

    // Copies and moves start with a clear changed flag.
    ModelParams(const ModelParams& other);
    ModelParams(ModelParams&& other);
    // Assignment replaces the document only; the changed flag stays as it was.
    ModelParams& operator=(const ModelParams& other);
    ModelParams& operator=(ModelParams&& other);
    ~ModelParams() = default;

private:
    json m_cfg;
};

extern template class ModelParams<ModelParamsReadAccess>;
extern template class ModelParams<ModelParamsWriteAccess>;

// Whether merging an overrides document (ModelParamsWriteAccess::merge) may
// read key of its section ("" for a top-level key): the key of an
// overridable parameter, or of a parameter one falls back to, at any depth.
// Nothing else of an overrides document is ever read by the merge.
bool overridesKeyRead(const std::string& section, const std::string& key);

}  // namespace KZ
