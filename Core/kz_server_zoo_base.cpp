#include "Core/kz_server_zoo_base.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <string>

#include "Core/kz_core_system.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_regular_file_open.h"
#include "Utilities/kz_trace.h"

namespace fs = std::filesystem;

namespace KZ {

namespace {

constexpr const char* kTokenKey = "CloudToken";

// The reference's file name placed in model_dir; the empty reference stays empty.
std::string fileInModelDir(const std::string& reference, const fs::path& model_dir, const char* key)
{
    if (reference.empty()) {
        return reference;
    }
    const std::string name = fs::path(reference).filename().string();
    if (name.empty() || name == "." || name == "..") {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string("AI server model zoo: '") + key + "' value '" + reference +
                         "' does not name a file");
    }
    return (model_dir / name).string();
}

[[noreturn]] void documentTooLarge(const fs::path& path, const std::string& size)
{
    KZ_ERROR_ADD(ERROR, ERR_CONSTRAINTS_NOT_MET,
                 "model document " + path.string() + " holds " + size + " bytes, more than the " +
                     std::to_string(ModelZooBase::kModelDocumentMaxBytes) + " a model document may have");
}

// The document's text, read no further than one byte past the largest
// document size: the size the opened file had is checked first, and the read
// holds to the same bound should the file grow meanwhile.
std::string documentTextRead(const fs::path& path)
{
    // Opened first, without waiting, and judged on the descriptor: a FIFO in
    // a zoo would hold the scan (and the keeper's lock, or a cloud cache
    // lock) until some writer came, and a look at the name before opening it
    // races with whoever swaps the file. A link the user made in the zoo is
    // followed.
    const RegularFileOpened file = regularFileOpen(path.string(), O_RDONLY, FinalLink::Follow);
    if (!file.descriptor) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path.string() + ": " + file.reason);
    }
    const uint64_t size = static_cast<uint64_t>(file.status.st_size);
    if (size > ModelZooBase::kModelDocumentMaxBytes) {
        documentTooLarge(path, std::to_string(size));
    }
    std::string text;
    if (!descriptorReadRange(file.descriptor.get(), 0, ModelZooBase::kModelDocumentMaxBytes + 1, text)) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path.string());
    }
    if (text.size() > ModelZooBase::kModelDocumentMaxBytes) {
        documentTooLarge(path, "at least " + std::to_string(text.size()));
    }
    return text;
}

}  // namespace

int ModelZooBase::modelTypeDeduce(const std::string& model_name)
{
    if (model_name.empty()) {
        return -1;
    }
    switch (std::count(model_name.begin(), model_name.end(), '/')) {
        case 0:
            return 0;
        case 2:
            return 1;
        default:
            return -1;
    }
}

ModelZooBase::ZooModelInfo ModelZooBase::modelFileLoad(const fs::path& path, const std::string& model_name)
{
    KZ_TRACE_SCOPE_PRINTF(CoreModelZoo, KZTrace::lvlFull, "CoreModelZoo::ModelZooBase::modelFileLoad", "%s",
                          path.c_str());
    try {
        ModelParams<ModelParamsWriteAccess> params(documentTextRead(path));
        const json& document = params.documentGet();
        if (!document.contains("ConfigVersion")) {
            return {LoadError, "'ConfigVersion' parameter is not specified for model '" + model_name + "'"};
        }
        if (!document.contains("Checksum")) {
            return {LoadError, "'Checksum' parameter is not specified for model '" + model_name + "'"};
        }
        // The listing fills in the runtime-overridable parameters, through
        // their fallbacks: a document where one cannot be read (a fraction in
        // "ModelInputH", say) is refused here, naming it, rather than making
        // every later listing of the zoo fail.
        params.fullJsonGet();
        if (!CoreSystem::instance()->resourceAllocator()->modelSupported(document)) {
            KZ_TRACE_POINT(CoreModelZoo, KZTrace::lvlFull, "Model not supported");
            return {NotSupported, "Model '" + model_name + "' requires '" + params.RuntimeAgent_get(0) + "/" +
                                      params.DeviceType_get(0) + "' device, but no such device is found in the system"};
        }
        KZ_TRACE_POINT(CoreModelZoo, KZTrace::lvlFull, "Model loaded");
        ZooModelInfo info(Loaded, std::string());
        info.parameters = std::move(params);
        info.directory = path.parent_path();
        return info;
    } catch (const std::exception& error) {
        return {LoadError, "Error loading model '" + model_name + "': " + error.what()};
    } catch (...) {
        return {LoadError, "Error loading model '" + model_name + "': unknown error"};
    }
}

ModelZooBase::ModelParamsPtr ModelZooBase::modelParamsPatch(ModelParamsPtr params,
                                                            const ModelParamsReadAccess& overrides,
                                                            const fs::path& model_dir)
{
    params->merge(overrides.documentGet());
    const struct {
        const char* section;
        const char* key;
    } references[] = {{"MODEL_PARAMETERS", "ModelPath"}, {"POST_PROCESS", "LabelsPath"}, {"POST_PROCESS", "PythonFile"}};
    for (const auto& reference : references) {
        if (jsonKeyExist(params->documentGet(), reference.section, 0, reference.key)) {
            const auto value = params->paramGet<std::string>(reference.section, reference.key, false, std::string(), 0,
                                                             &ModelParamsReadAccess::None_get<std::string>);
            params->paramSet(reference.section, reference.key, fileInModelDir(value, model_dir, reference.key), 0);
        }
    }
    if (params->documentGet().contains(kTokenKey)) {
        // Rebuilt rather than edited: only the write access may change the document.
        *params = ModelParams<ModelParamsWriteAccess>(withoutToken(params->documentGet()));
    }
    return params;
}

json ModelZooBase::withoutToken(json document)
{
    if (document.is_object()) {
        document.erase(kTokenKey);
    }
    return document;
}

}  // namespace KZ
