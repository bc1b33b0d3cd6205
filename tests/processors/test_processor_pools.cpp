// The pools of idle pre- and post-processors of a processor: they grow only
// when no object is idle and hand back objects that were given back.

#include <ostream>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Utilities/kz_exception.h"

namespace {

using KZ::json;

// The base's pools without a processing kind around them.
class PoolProbe : public KZ::CorePipelineProcessorIf {
public:
    void start() override {}
    void forward(KZ::BasicTensorVector&&, int) override {}
    void finish() override {}
};

std::shared_ptr<PoolProbe> probeWith(const json& document)
{
    auto probe = std::make_shared<PoolProbe>();
    probe->modelParams() = KZ::ModelParams<KZ::ModelParamsWriteAccess>(document);
    return probe;
}

const json tensor_model = {{"PRE_PROCESS", json::array({{{"InputType", "Tensor"}, {"InputShape", {4}}}})},
                           {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})}};

// Both pools behave alike; the test runs once per pool.
struct PoolAccess {
    const char* name;
    std::shared_ptr<void> (*get)(PoolProbe&);
    void (*give_back)(PoolProbe&, std::shared_ptr<void>);
    uint64_t (*size)(PoolProbe&);
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const PoolAccess& value, std::ostream* os)
{
    *os << value.name;
}

const PoolAccess preprocessor_pool = {
    "Preprocessors",
    [](PoolProbe& probe) -> std::shared_ptr<void> { return probe.preprocessorGet(); },
    [](PoolProbe& probe, std::shared_ptr<void> object) {
        probe.preprocessorReturn(std::static_pointer_cast<KZ::Preprocess>(object));
    },
    [](PoolProbe& probe) { return probe.preprocessorPoolSize(); },
};

const PoolAccess postprocessor_pool = {
    "Postprocessors",
    [](PoolProbe& probe) -> std::shared_ptr<void> { return probe.postprocessorGet(); },
    [](PoolProbe& probe, std::shared_ptr<void> object) {
        probe.postprocessorReturn(std::static_pointer_cast<KZ::Postprocess>(object));
    },
    [](PoolProbe& probe) { return probe.postprocessorPoolSize(); },
};

class ProcessorPoolTest : public ::testing::TestWithParam<PoolAccess> {};

TEST_P(ProcessorPoolTest, StartsEmptyGrowsWhenNoneIsIdleAndReuses)
{
    const PoolAccess& pool = GetParam();
    auto probe = probeWith(tensor_model);
    EXPECT_EQ(pool.size(*probe), 0u);

    // Two frames that use an object at the same time each get their own.
    const std::shared_ptr<void> first = pool.get(*probe);
    const std::shared_ptr<void> second = pool.get(*probe);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.size(*probe), 0u);

    pool.give_back(*probe, first);
    pool.give_back(*probe, second);
    EXPECT_EQ(pool.size(*probe), 2u);

    // A third frame reuses one of them without building another.
    const std::shared_ptr<void> third = pool.get(*probe);
    EXPECT_TRUE(third == first || third == second);
    EXPECT_EQ(pool.size(*probe), 1u);
}

TEST_P(ProcessorPoolTest, EndsWithAsManyObjectsAsWereInUseAtOnce)
{
    const PoolAccess& pool = GetParam();
    auto probe = probeWith(tensor_model);
    const size_t concurrent = 4;

    // Four threads hold an object at the same moment, then give it back.
    std::mutex lock;
    std::condition_variable all_hold;
    size_t holding = 0;
    std::set<void*> seen;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < concurrent; ++t) {
        threads.emplace_back([&] {
            std::shared_ptr<void> object = pool.get(*probe);
            std::unique_lock<std::mutex> guard(lock);
            seen.insert(object.get());
            ++holding;
            all_hold.notify_all();
            all_hold.wait(guard, [&] { return holding == concurrent; });
            guard.unlock();
            pool.give_back(*probe, std::move(object));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen.size(), concurrent);
    EXPECT_EQ(pool.size(*probe), concurrent);

    // Many frames one after the other reuse the idle objects.
    for (int frame = 0; frame < 50; ++frame) {
        std::shared_ptr<void> object = pool.get(*probe);
        EXPECT_EQ(seen.count(object.get()), 1u);
        pool.give_back(*probe, std::move(object));
    }
    EXPECT_EQ(pool.size(*probe), concurrent);
}

INSTANTIATE_TEST_SUITE_P(Pools, ProcessorPoolTest, ::testing::Values(preprocessor_pool, postprocessor_pool),
                         [](const ::testing::TestParamInfo<PoolAccess>& info) { return info.param.name; });

TEST(ProcessorPools, BuildErrorPassesThroughUnchanged)
{
    auto probe = probeWith({{"PRE_PROCESS", json::array({{{"InputType", "Bogus"}}})}});
    try {
        probe->preprocessorGet();
        FAIL() << "an unknown input type must raise";
    } catch (const KZException& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Preprocessor: unknown input type 'Bogus'"));
    }
    EXPECT_EQ(probe->preprocessorPoolSize(), 0u);
}

TEST(ProcessorPools, ObjectsAreBuiltFromTheProcessorsOwnDocument)
{
    // POST_PROCESS of the processor's document names the null post-processor,
    // which answers an empty array where the default would give null.
    auto probe = probeWith({{"POST_PROCESS", json::array({{{"OutputPostprocessType", "Null"}}})}});
    const auto postprocessor = probe->postprocessorGet();
    KZ::BasicTensorVector outputs;
    EXPECT_EQ(postprocessor->forward(outputs), json::array());
}

}  // namespace
