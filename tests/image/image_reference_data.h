#pragma once
// Inputs and expected results that image_references.py writes with PIL and
// numpy, made once per test process in a scratch directory.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/kz_tensor_structs.h"

namespace kztest {

struct ImageReferences {
    std::filesystem::path directory;
    nlohmann::json decoder;  // name -> {"file", "rgb", "rgba", "shape"}
    nlohmann::json cases;    // pre-processing cases, see image_references.py
    std::string problem;     // why there are none; empty when they were made
};

const ImageReferences& imageReferences();

// The bytes of a file of the reference directory.
std::string referenceBytes(const std::string& file);

// A KZ_UINT8 tensor [size] holding the bytes, as a frame brings them.
KZ::BasicTensor byteTensor(const std::string& bytes);

}  // namespace kztest

// Skips the test when the references could not be made (python3-pil or
// python3-numpy missing); fails it when the script itself failed.
#define KZ_REQUIRE_IMAGE_REFERENCES()                                           \
    do {                                                                        \
        const auto& kz_references_ = ::kztest::imageReferences();               \
        if (kz_references_.problem.rfind("skip: ", 0) == 0) {                   \
            GTEST_SKIP() << kz_references_.problem;                             \
        }                                                                       \
        ASSERT_TRUE(kz_references_.problem.empty()) << kz_references_.problem;  \
    } while (false)
