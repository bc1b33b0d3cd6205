// The in-process runtime fetches a cloud model named by its document and
// runs it; the cached copy stays locked while the runtime lives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "Core/kz_core_runtime.h"
#include "Utilities/kz_file_lock.h"
#include "tests/zoo/cloud_test_support.h"

using kzzoo::cloudModel;
using kzzoo::json;
namespace fs = std::filesystem;

namespace {

class CloudRuntimeTest : public kzzoo::CloudZooTest {};

KZ::BasicTensorVector jsonFrame(const json& value)
{
    const std::string text = value.dump();
    KZ::BasicTensorVector frame(1);
    frame[0].alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), nullptr);
    std::memcpy(frame[0].data<char>(), text.data(), text.size());
    return frame;
}

}  // namespace

TEST_F(CloudRuntimeTest, ACloudModelIsFetchedAndRun)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    json document = {{"CloudModelName", "org/zoo/net"}, {"CloudURL", service.url()}, {"CloudToken", kToken}};

    std::vector<json> results;
    std::mutex mutex;
    {
        KZ::CoreRuntimeAsync runtime(
            document.dump(),
            [&](json&& result, const std::string&) {
                const std::lock_guard<std::mutex> guard(mutex);
                results.push_back(result);
            },
            2, 5000, false);
        EXPECT_EQ(runtime.params().documentGet()["Checksum"], "c1");
        EXPECT_EQ(runtime.params().documentGet()["MODEL_PARAMETERS"][0]["ModelPath"],
                  (cacheRoot() / cacheName("org/zoo/net") / "net.bin").string());
        EXPECT_FALSE(runtime.params().documentGet().contains("CloudToken"));

        KZ::file_shared_mutex evictor((cacheRoot() / (cacheName("org/zoo/net") + ".lock")).string());
        EXPECT_FALSE(evictor.do_lock(true, true)) << "the copy is locked while the runtime uses it";

        auto frame = jsonFrame({{"n", 1}});
        EXPECT_TRUE(runtime.predict(frame, "f"));
        runtime.wait();
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], json({{"n", 1}}));
    EXPECT_EQ(service.count("download"), 1u);
    EXPECT_EQ(service.count("check"), 0u) << "the runtime takes a cached copy without asking unless told to update";

    KZ::file_shared_mutex evictor((cacheRoot() / (cacheName("org/zoo/net") + ".lock")).string());
    EXPECT_TRUE(evictor.do_lock(true, true)) << "released with the runtime";
}
