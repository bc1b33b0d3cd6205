// The class-label registry reads and parses a label file without its lock:
// a read held in the middle of its parse (at an allocation,
// tests/zoo/allocation_pause.h) holds up no other lookup, of a dictionary
// already cached or of another file, as opening a model's stream does.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_label_dict.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/zoo/allocation_pause.h"
#include "tests/zoo/zoo_test_support.h"

using kzzoo::json;
using kzzoo::writeFile;
using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;

namespace {

// Long enough only for a test that fails: everything waited for here comes at once.
constexpr std::chrono::seconds kFailureLimit(60);

Params labelsDocument(const std::string& path, const std::string& checksum)
{
    return Params(json{{"Checksum", checksum}, {"POST_PROCESS", json::array({{{"LabelsPath", path}}})}});
}

std::shared_ptr<json> lookup(const std::string& path, const std::string& checksum)
{
    return KZ::ClassLabelsRegistry::instance().dictionaryGet(labelsDocument(path, checksum));
}

using LabelReadTest = kzzoo::ZooTest;

}  // namespace

TEST_F(LabelReadTest, ALabelFileBeingReadHoldsUpNoOtherLookup)
{
    json many = json::object();
    for (int index = 0; index < 1000; ++index) {
        many[std::to_string(index)] = "label " + std::to_string(index);
    }
    const std::string large = (base() / "large.json").string();
    const std::string cached = (base() / "cached.json").string();
    const std::string other = (base() / "other.json").string();
    writeFile(large, many.dump());
    writeFile(cached, R"({"0": "cat"})");
    writeFile(other, R"({"0": "dog"})");
    const std::string checksum = base().filename().string();  // keys of this test only
    const auto before = lookup(cached, checksum);

    kztest::AllocationPause pause;
    auto held = std::async(std::launch::async, [&] {
        pause.armOnThisThread(500);
        auto dictionary = lookup(large, checksum);
        pause.disarmThisThread();
        return dictionary;
    });
    ASSERT_TRUE(pause.heldWithin(kFailureLimit)) << "the read never reached its allocation";

    const struct {
        const char* name;
        std::string path;
        std::string expected;
    } lookups[] = {
        {"a cached dictionary", cached, "cat"},
        {"another file", other, "dog"},
    };
    for (const auto& other_lookup : lookups) {
        auto done = std::async(std::launch::async, [&] { return lookup(other_lookup.path, checksum); });
        const bool completed = done.wait_for(kFailureLimit) == std::future_status::ready;
        EXPECT_TRUE(completed) << other_lookup.name << " waited for the read in progress";
        if (!completed) {
            pause.release();
        }
        EXPECT_EQ(done.get()->at("0"), other_lookup.expected) << other_lookup.name;
    }
    EXPECT_EQ(lookup(cached, checksum).get(), before.get()) << "still cached, not read again";
    pause.release();
    const auto read = held.get();
    EXPECT_EQ(*read, many);
    EXPECT_EQ(lookup(large, checksum).get(), read.get()) << "the dictionary read is the one cached";
}
