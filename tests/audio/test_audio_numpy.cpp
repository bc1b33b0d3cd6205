// Log-mel results against the ones audio_references.py computes with numpy in
// float64 from the pipelines' formulas: log values within 1e-3, quantised
// bytes within 1.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/audio/audio_test_helpers.h"
#include "tests/support/kz_python_helpers.h"

namespace {

using KZ::json;

using kztest::valuesOf;

TEST(AudioReferences, EveryCaseMatchesNumpy)
{
    const kztest::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const int status = kztest::runCommand(std::string(kztest::g_python) + " '" KZ_AUDIO_REFERENCE_SCRIPT "' '" +
                                          scratch.path().string() + "'");
    if (status == 77) {
        GTEST_SKIP() << "python3-numpy is needed for the references";
    }
    ASSERT_EQ(status, 0) << "audio_references.py failed";
    const json cases = json::parse(kztest::readAll(scratch.path() / "cases.json"));
    ASSERT_GE(cases.size(), 7u);
    for (const json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        auto audio = kztest::configuredAudio(kztest::audioDocument(c.at("entry")));
        const std::vector<float> samples = valuesOf<float>(kztest::readAll(scratch.path() / c.at("wave")));
        const std::vector<double> expected = valuesOf<double>(kztest::readAll(scratch.path() / c.at("expected")));
        const KZ::BasicTensorVector out = audio->forward(kztest::waveTensor(samples));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].m_linear_size, expected.size());
        const bool quantised = c.at("quantised");
        ASSERT_EQ(out[0].dataTypeGet(), quantised ? KZ_UINT8 : KZ_FLT);
        const double tolerance = c.at("tolerance");
        size_t mismatches = 0;
        double worst = 0.0;
        for (size_t e = 0; e < expected.size(); ++e) {
            const double actual = quantised ? out[0].data<uint8_t>()[e] : out[0].data<float>()[e];
            const double difference = std::fabs(actual - expected[e]);
            worst = difference > worst ? difference : worst;
            if (!(difference <= tolerance) && ++mismatches <= 5) {
                ADD_FAILURE() << "element " << e << ": " << actual << " where numpy has " << expected[e];
            }
        }
        RecordProperty(c.at("name").get<std::string>() + "_worst", std::to_string(worst));
    }
}

}  // namespace
