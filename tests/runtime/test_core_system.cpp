// The core system: one shared instance at a time, rebuilt after release with
// its plug-ins reloaded, and nothing left behind by a failed construction.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Core/kz_core_system.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_task_runner.h"
#include "tests/plugins/plugin_test_support.h"
#include "tests/runtime/runtime_test_support.h"


// Checks the lifetime of the shared core system, taking the loaded state of a fixture plug-in as
// the outward sign that a core exists. Cores come from instance(), except in the last test, which
// calls the constructor directly with a step callback that throws. The tests share process-wide
// state, so each drops its holders before it ends: a core kept alive would leave the plug-in
// loaded and break the later checks that it is gone.
TEST(CoreSystem, ConcurrentFirstCallersShareOneInstance)
{
    std::vector<std::shared_ptr<KZ::CoreSystem>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
        // i is captured by value because the loop goes on changing it.
        threads.emplace_back([&got, i] { got[i] = KZ::CoreSystem::instance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& core : got) {
        EXPECT_EQ(core, got.front());
    }
    EXPECT_EQ(got.front().use_count(), long(got.size())) << "the holder keeps no strong reference";
}

TEST(CoreSystem, RebuiltWithPluginsReloadedAfterTheLastHolderLetsGo)
{
    const std::string plugin = kzt::fixturePath("kzt_sync");
    // A weak pointer sees the core's end without prolonging its life.
    std::weak_ptr<KZ::CoreSystem> first;
    {
        const auto core = KZ::CoreSystem::instance();
        first = core;
        EXPECT_TRUE(kzt::isLoaded(plugin));
        EXPECT_EQ(KZ::CoreSystem::instance(), core);
    }
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(kzt::isLoaded(plugin)) << "the plug-ins are unloaded with the core system";

    const auto again = KZ::CoreSystem::instance();
    EXPECT_TRUE(kzt::isLoaded(plugin));
    EXPECT_NE(again->taskRunner(), nullptr);
}

TEST(CoreSystem, SystemInfoIsTheAllocatorsReport)
{
    const auto core = KZ::CoreSystem::instance();
    const KZ::json info = core->systemInfo();
    EXPECT_EQ(info, core->resourceAllocator()->systemInfo());
    EXPECT_EQ(info.at("Devices").at("DUMMY/DUMMY").size(), 3u);
    EXPECT_TRUE(info.at("Devices").contains("KZTSYNC/S1"));
}

TEST(CoreSystem, ConstructionFailingPartWayReleasesWhatItBuilt)
{
    using Step = KZ::CoreSystem::Step;
    const std::string plugin = kzt::fixturePath("kzt_sync");
    {
        // Threads that outlive a core system (the trace writer) start now.
        const auto warm_up = KZ::CoreSystem::instance();
    }
    for (const Step failing : {Step::ResourceAllocator, Step::AgentCache, Step::ZooKeeper, Step::StatusReporter,
                               Step::TaskRunner}) {
        // Holds on the first pass only because the warm-up core went with its scope.
        ASSERT_FALSE(kzt::isLoaded(plugin));
        const size_t threads_before = kzrt::threadCount();
        std::vector<Step> done;
        // The exception leaves through the constructor, so no object remains and the checks below
        // see just what unwinding left.
        EXPECT_THROW(KZ::CoreSystem([&](Step step) {
                         done.push_back(step);
                         if (step == failing) {
                             throw std::runtime_error("injected");
                         }
                     }),
                     std::runtime_error);
        // The failing step being the last recorded shows that construction went no further.
        EXPECT_EQ(done.back(), failing);
        EXPECT_FALSE(kzt::isLoaded(plugin)) << "plug-ins unloaded after failing at step " << int(failing);
        EXPECT_EQ(kzrt::threadCountSettledAt(threads_before), threads_before) << "threads stopped after failing at step " << int(failing);
    }
    // Nothing was remembered: the next instance() builds a working one.
    EXPECT_NE(KZ::CoreSystem::instance()->taskRunner(), nullptr);
}
