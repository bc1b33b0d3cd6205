#pragma once
// What every model zoo shares: the classification of model names, loading one
// model-parameter document into a zoo entry, and pointing a document's file
// references into its model's directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Utilities/kz_model_parameters.h"

namespace KZ {

class ModelZooBase {
public:
    // Every lookup hands out a fresh document of its own; a cloud model's also
    // keeps the model's cache lock for as long as a copy of the pointer lives.
    using ModelParamsPtr = std::shared_ptr<ModelParams<ModelParamsWriteAccess>>;

    enum ModelStatus : int {
        Loaded = 0,        // read and accepted
        LoadError = 2,     // unreadable, not a JSON object, or a required key missing
        NotSupported = 3,  // valid, but no device of its type is present
    };

    struct ZooModelInfo {
        ZooModelInfo(ModelStatus status_, std::string message_)
            : parameters("{}"), status(status_), message(std::move(message_))
        {
        }

        ModelParams<ModelParamsWriteAccess> parameters;  // "{}" unless Loaded
        ModelStatus status;
        std::string message;              // empty when Loaded
        std::filesystem::path directory;  // the JSON file's directory when Loaded
    };

    // The largest model-parameter document read. Documents are a few
    // kilobytes; a larger ".json" file (annotations or other data beside a
    // model) is no document and is never read whole.
    static constexpr uintmax_t kModelDocumentMaxBytes = uintmax_t{4} << 20;

    // 0: a local model name (no "/"); 1: a cloud name organisation/zoo/model
    // (exactly two "/"); -1: anything else, the empty name included.
    static int modelTypeDeduce(const std::string& model_name);

    // Loads the document at path; every problem of the file is reported in
    // the entry, never raised. A file larger than kModelDocumentMaxBytes is
    // refused without being read (or, should it grow, once its reading passes that size).
    static ZooModelInfo modelFileLoad(const std::filesystem::path& path, const std::string& model_name);

    // Merges the overrides' runtime-overridable parameters into params, then
    // points "ModelPath", "LabelsPath" and "PythonFile" (where present) at
    // their file names inside model_dir. A reference whose file name is
    // empty, "." or ".." cannot name a file there and is refused. The access
    // token never stays in a handed-out document: "CloudToken" is removed.
    static ModelParamsPtr modelParamsPatch(ModelParamsPtr params, const ModelParamsReadAccess& overrides,
                                           const std::filesystem::path& model_dir);

    // The document without its access token, for lists and answers.
    static json withoutToken(json document);

protected:
    std::filesystem::path m_root_dir;  // scanned directory, or the cloud cache directory
};

}  // namespace KZ
