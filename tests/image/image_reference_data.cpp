#include "image_reference_data.h"

#include <cstring>

#include "tests/support/kz_python_helpers.h"

namespace kztest {

namespace {

ImageReferences make(const ScratchDir& scratch)
{
    ImageReferences references;
    references.directory = scratch.path();
    if (scratch.path().empty()) {
        references.problem = "no scratch directory";
        return references;
    }
    const int status = runCommand(std::string(g_python) + " '" KZ_IMAGE_REFERENCE_SCRIPT "' '" +
                                  scratch.path().string() + "'");
    if (status == 77) {
        references.problem = "skip: python3-numpy and python3-pil are needed for the references";
        return references;
    }
    if (status != 0) {
        references.problem = "image_references.py failed with status " + std::to_string(status);
        return references;
    }
    references.decoder = nlohmann::json::parse(readAll(scratch.path() / "decoder.json"));
    references.cases = nlohmann::json::parse(readAll(scratch.path() / "preprocess.json"));
    return references;
}

}  // namespace

const ImageReferences& imageReferences()
{
    static const ScratchDir scratch;
    static const ImageReferences references = make(scratch);
    return references;
}

std::string referenceBytes(const std::string& file)
{
    return readAll(imageReferences().directory / file);
}

KZ::BasicTensor byteTensor(const std::string& bytes)
{
    KZ::BasicTensor tensor(1, "frame", {bytes.size()}, KZ_UINT8);
    if (!bytes.empty()) {
        std::memcpy(tensor.m_data, bytes.data(), bytes.size());
    }
    return tensor;
}

}  // namespace kztest
