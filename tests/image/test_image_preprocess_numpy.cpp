// Pre-processing results against the ones image_references.py computes with
// PIL and numpy: decoded bytes exactly, floats within 1e-5, quantised bytes
// within 1 of numpy's rint, and the quantisation the result carries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "image_reference_data.h"
#include "tests/support/kz_python_helpers.h"

namespace {

using KZ::json;

using kztest::valuesOf;

// T must be the element type of the result, and the reference bytes are read as the same type. A
// failed ASSERT leaves this function only; the caller goes on to its quantisation checks.
template <typename T>
void expectClose(const KZ::BasicTensor& result, const std::string& expected_bytes, double tolerance)
{
    const std::vector<T> expected = valuesOf<T>(expected_bytes);
    const T* const actual = result.data<T>();
    ASSERT_NE(actual, nullptr);
    ASSERT_EQ(result.m_linear_size, expected.size());
    size_t mismatches = 0;
    // Stops after five mismatches, so a result that is wrong throughout does not flood the log.
    for (size_t e = 0; e < expected.size() && mismatches < 5; ++e) {
        const double difference = std::fabs(static_cast<double>(actual[e]) - static_cast<double>(expected[e]));
        // Written as a negation so that NaN counts as a mismatch: every comparison with NaN is
        // false, and a plain "greater than" test would let it pass.
        if (!(difference <= tolerance)) {
            ++mismatches;
            // The unary plus promotes uint8_t to int; without it the stream would print a
            // character instead of a number.
            ADD_FAILURE() << "element " << e << ": " << +actual[e] << " where the reference has " << +expected[e];
        }
    }
}

// The cases are data: each brings its entry, input, expected bytes and tolerance, so a new one
// needs no change here.
TEST(ImagePreprocessReferences, EveryCaseMatchesPilAndNumpy)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const json& cases = kztest::imageReferences().cases;
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        json document = {{"PRE_PROCESS", json::array({c.at("entry")})}};
        // Without a DEVICE section the default runtime agent decides an "auto" layout.
        if (c.contains("device")) {
            document["DEVICE"] = json::array({c.at("device")});
        }
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::byteTensor(kztest::referenceBytes(c.at("input"))));
        const KZ::BasicTensorVector output = preprocess.forward(std::move(frame));
        // Fatal for the whole test, so the cases after this one are not run either.
        ASSERT_EQ(output.size(), 1u);
        const KZ::BasicTensor& result = output[0];

        EXPECT_EQ(KZ::Type2String(result.dataTypeGet()), c.at("type").get<std::string>());
        EXPECT_EQ(result.m_shape, c.at("shape").get<KZ::BasicTensor::shape_t>());
        const std::string expected = kztest::referenceBytes(c.at("expected"));
        const double tolerance = c.at("tolerance");
        // The type was compared above without stopping, so the actual type picks the reader here.
        if (result.dataTypeGet() == KZ_FLT) {
            expectClose<float>(result, expected, tolerance);
        } else {
            expectClose<uint8_t>(result, expected, tolerance);
        }
        ASSERT_EQ(result.m_quant_params.m_scales.size(), 1u);
        EXPECT_EQ(result.m_quant_params.m_axis, -1);
        EXPECT_FLOAT_EQ(static_cast<float>(result.m_quant_params.m_scales[0].m_scale), c.at("scale").get<float>());
        EXPECT_EQ(result.m_quant_params.m_scales[0].m_zero, c.at("zero").get<int64_t>());
    }
}

}  // namespace
