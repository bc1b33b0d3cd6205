// Acquiring and releasing agents through the planner thread: creation and
// configuration, reuse, requests held while devices are busy, timeouts,
// device-lock and creation failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_wait_interruption.h"
#include "tests/agent_cache/agent_cache_test_helpers.h"

namespace {

using namespace agentcachetest;
using KZ::CoreAgentCache;
using ::testing::HasSubstr;

// Acquires and releases agents through a real CoreAgentCache over the fixture plug-in, and judges
// the outcome by what the agents report, by the cache size and by device locks tried from another
// thread. A successful acquire leaves the key's devices locked and a use counted until
// agentRelease gets the same key, so a test that wants a busy device simply holds on to its agent.
// Requests meant to wait run in std::async and release on their own thread, while the test thread
// plays the holder. The last test skips agentAcquire and takes the planner's steps by hand through
// CoreAgentCacheTestAccess.
constexpr double generousTimeoutMs = 10000;

class AgentCacheAcquire : public ::testing::Test {
protected:
    // The defaults suit a request that should succeed: ten seconds of patience and an empty
    // document. Tests of timeouts pass their own limit.
    std::shared_ptr<KZ::RuntimeAgentIf> acquire(const CoreAgentCache::CacheKey& key, const std::string& model_path,
                                                double timeout_ms = generousTimeoutMs,
                                                const KZ::json& document = KZ::json::object(), int job = 1)
    {
        return m_cache->agentAcquire(job, key, document, model_path, timeout_ms, 0);
    }

    KZ::DeviceTypeIndex typeOf(const CoreAgentCache::CacheKey& key) const
    {
        return m_allocator->deviceTypeFromName(key.m_runtime_agent, key.m_device_name);
    }

    // Whether another thread can take the key's devices at once (and gives them back).
    bool devicesFreeElsewhere(const CoreAgentCache::CacheKey& key)
    {
        // std::launch::async forces a separate thread; under the default policy the lambda could
        // run on the calling thread, which may itself be the holder. The lock timeout of 0 makes
        // this a probe that does not wait for a holder to finish.
        return std::async(std::launch::async, [&] {
                   if (!m_allocator->deviceLock(typeOf(key), key.m_device_mask, 0)) {
                       return false;
                   }
                   m_allocator->deviceUnlock(typeOf(key), key.m_device_mask);
                   return true;
               })
            .get();
    }

    // Holds the key's devices on another thread until the returned promise is set.
    class OtherHolder {
    public:
        // Returns only after the thread has tried the lock, so a test can rely on locked() at
        // once. Two promises carry the handshake: one brings the lock result out, m_release sends
        // the order to let go in.
        OtherHolder(KZ::CoreResourceAllocator& allocator, KZ::DeviceTypeIndex type, uint64_t mask)
        {
            std::promise<bool> locked;
            auto locked_result = locked.get_future();
            // The lambda owns the promise and the release future by move, and is mutable because
            // set_value changes the promise it holds.
            m_thread = std::thread([&allocator, type, mask, locked = std::move(locked),
                                    release = m_release.get_future()]() mutable {
                const bool ok = allocator.deviceLock(type, mask, -1);
                locked.set_value(ok);
                // Without the lock there is nothing to hold or give back, so the thread ends at
                // once; letGo still joins it.
                if (ok) {
                    release.wait();
                    allocator.deviceUnlock(type, mask);
                }
            });
            m_locked = locked_result.get();
        }
        // Destroying a std::thread that is still joinable terminates the process, so a test that
        // leaves early on a failed assertion needs this too.
        ~OtherHolder() { letGo(); }
        void letGo()
        {
            // Makes a second call harmless: after the join the thread is no longer joinable, and
            // setting m_release twice would throw. The destructor depends on this when a test has
            // already called letGo.
            if (m_thread.joinable()) {
                m_release.set_value();
                m_thread.join();
            }
        }
        bool locked() const { return m_locked; }

    private:
        std::promise<void> m_release;
        std::thread m_thread;
        bool m_locked = false;
    };

    std::unique_ptr<KZ::CoreResourceAllocator> m_allocator = allocatorMake();
    // Declared after m_allocator because it is built from the allocator's raw pointer, and members
    // are destroyed in reverse order, so the cache goes first.
    std::unique_ptr<CoreAgentCache> m_cache = std::make_unique<CoreAgentCache>(m_allocator.get(), noEviction);
};

TEST_F(AgentCacheAcquire, FirstRequestCreatesAndConfiguresWithTheKeysMaskLaterRequestsReuse)
{
    const auto key = fixtureKey(0, 0x6, 1);
    // The document asks for mask 0xFF while the key says 0x6; the agent must report 0x6, which
    // shows that the key's mask replaces the document's.
    const KZ::json document = {{"DEVICE", KZ::json::array({{{"DeviceMask", 0xFF}}})}};

    const auto agent = acquire(key, "/models/first.bin", generousTimeoutMs, document);
    ASSERT_NE(agent, nullptr);
    KZ::json report = agentReport(*agent);
    EXPECT_EQ(report["configure_count"], 1);
    EXPECT_EQ(report["device_mask"], 0x6) << "a synchronous type's agent runs on the key's devices";
    EXPECT_EQ(report["model_path"], "/models/first.bin");
    EXPECT_FALSE(devicesFreeElsewhere(key)) << "the holder keeps the devices locked";
    EXPECT_TRUE(m_cache->agentRelease(key, true));
    EXPECT_TRUE(devicesFreeElsewhere(key));

    const auto again = acquire(key, "/models/first.bin", generousTimeoutMs, document);
    // Comparing pointers proves reuse; an equal report alone could come from a second agent
    // configured the same way.
    EXPECT_EQ(again, agent);
    EXPECT_EQ(agentReport(*again)["configure_count"], 1) << "a cached agent is configured once";
    EXPECT_TRUE(m_cache->agentRelease(key, true));
    EXPECT_EQ(m_cache->size(), 1u);
}

TEST_F(AgentCacheAcquire, AsynchronousTypeIsConfiguredWithTheDocumentUnchanged)
{
    const auto key = fixtureKey(3, 0x1, 1);
    const auto without_mask = acquire(key, "/models/async.bin");
    ASSERT_NE(without_mask, nullptr);
    // A JSON null here means that no mask reached the agent: the key's 0x1 was not written into
    // the empty document.
    EXPECT_EQ(agentReport(*without_mask)["device_mask"], nullptr);
    m_cache->agentRelease(key, true);

    // Another hash makes another key, so a new agent is created and configured with the second
    // document. A reused agent would still show the first configuration.
    const auto other_key = fixtureKey(3, 0x1, 2);
    // The document's mask 5 differs from the key's 0x1, so the report tells which of the two was
    // used.
    const KZ::json document = {{"DEVICE", KZ::json::array({{{"DeviceMask", 5}}})}};
    const auto with_mask = acquire(other_key, "/models/async.bin", generousTimeoutMs, document);
    ASSERT_NE(with_mask, nullptr);
    EXPECT_EQ(agentReport(*with_mask)["device_mask"], 5);
    m_cache->agentRelease(other_key, true);
}

TEST_F(AgentCacheAcquire, LaterRequestsOfAKeyGetTheAgentOnlyOnceItIsConfigured)
{
    // On a type that never holds requests back, a second request of the key
    // arrives while the first is still configuring the new agent.
    const auto key = fixtureKey(3, 0x1, 1);
    auto first = std::async(std::launch::async, [&] {
        auto agent = acquire(key, "/models/slow-configure");
        m_cache->agentRelease(key, true);
        return agent;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The entry is visible in the cache before its agent is configured, so a size of 1 marks the
    // moment when the second request can arrive too early. The deadline keeps a failed first
    // request from hanging the test.
    while (m_cache->size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(m_cache->size(), 1u);

    const auto second = acquire(key, "/models/slow-configure");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(agentReport(*second)["configure_count"], 1) << "served before its agent was configured";
    m_cache->agentRelease(key, true);
    // The first request's result is fetched last, so that the second acquire can overlap its
    // configuration. Equal pointers show that both were given one agent.
    EXPECT_EQ(first.get(), second);
}

TEST_F(AgentCacheAcquire, BusyRequestWaitsQueuedUntilAReleaseAndItsEagerBatchSizeIsCapped)
{
    KZ::CoreAgentCacheTestAccess access(*m_cache);
    // Masks 0x3 and 0x2 share one device, which is enough to hold the second request back although
    // the keys differ.
    const auto holder_key = fixtureKey(0, 0x3, 1);
    ASSERT_NE(acquire(holder_key, "/models/holder.bin"), nullptr);

    const auto waiter_key = fixtureKey(0, 0x2, 2);
    auto waiter = std::async(std::launch::async, [&] {
        auto agent = acquire(waiter_key, "/models/waiter.bin", generousTimeoutMs, documentWithBatch(100));
        m_cache->agentRelease(waiter_key, true);
        return agent != nullptr;
    });
    ASSERT_TRUE(access.waitForQueueLength(1));
    // The copied shared_ptr keeps the request readable even if the planner takes it off the queue.
    const auto queued = access.queue().at(0);
    EXPECT_EQ(queued->m_key, waiter_key);
    EXPECT_EQ(queued->m_eager_batch_size, 80u) << "an eager batch size of 100 is used as 80";

    // Wake-ups without a release serve nothing: the devices are still in use.
    m_cache->agentRelease(fixtureKey(0, 0, 99), true);
    // That nothing happens cannot be waited for, so the planner gets 50 ms in which it could
    // wrongly serve the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(access.queue().size(), 1u);

    EXPECT_TRUE(m_cache->agentRelease(holder_key, true));
    EXPECT_TRUE(waiter.get());
    // Holder and waiter have different keys, so the waiter got an entry of its own beside the
    // holder's.
    EXPECT_EQ(m_cache->size(), 2u);
}

TEST_F(AgentCacheAcquire, EagerBatchSizeDefaultsToEight)
{
    KZ::CoreAgentCacheTestAccess access(*m_cache);
    const auto holder_key = fixtureKey(0, 0x1, 1);
    ASSERT_NE(acquire(holder_key, "/models/holder.bin"), nullptr);
    auto waiter = std::async(std::launch::async, [&] {
        // Same key as the holder, yet the request still queues: on this type a cached agent in use
        // is not shared. That keeps the request in the queue long enough to read its batch size,
        // with a document that sets none.
        auto agent = acquire(holder_key, "/models/holder.bin");
        m_cache->agentRelease(holder_key, true);
        return agent != nullptr;
    });
    ASSERT_TRUE(access.waitForQueueLength(1));
    EXPECT_EQ(access.queue().at(0)->m_eager_batch_size, 8u);
    m_cache->agentRelease(holder_key, true);
    EXPECT_TRUE(waiter.get());
}

TEST_F(AgentCacheAcquire, TimeoutZeroOnBusyDevicesReturnsEmptyAndTheExpiredRequestIsNeverServed)
{
    const auto holder_key = fixtureKey(0, 0x1, 1);
    ASSERT_NE(acquire(holder_key, "/models/holder.bin"), nullptr);

    const auto late_key = fixtureKey(0, 0x1, 2);
    // A request that runs out of time while still queued ends with an empty pointer, not an
    // exception. Compare DevicesLockedElsewhereFailWithTheLockMessageAndDropTheEntry, where the
    // planner has already served the request and the device lock fails.
    EXPECT_EQ(acquire(late_key, "/models/late.bin", 0), nullptr);

    // The release wakes the planner, which must drop the expired request
    // rather than count a use that nobody would release.
    EXPECT_TRUE(m_cache->agentRelease(holder_key, true));
    EXPECT_NE(acquire(holder_key, "/models/holder.bin", generousTimeoutMs), nullptr)
        << "a leaked use of the expired request would keep the device busy for ever";
    EXPECT_EQ(m_cache->size(), 1u) << "no agent was created for the expired request";
    EXPECT_TRUE(m_cache->agentRelease(holder_key, true));
    EXPECT_TRUE(devicesFreeElsewhere(holder_key));
}

TEST_F(AgentCacheAcquire, AWaitTheCallersCheckEndsGivesTheRequestUpAsItsDeadlineWould)
{
    const auto holder_key = fixtureKey(0, 0x1, 1);
    ASSERT_NE(acquire(holder_key, "/models/holder.bin"), nullptr);

    // The planner holds the request back while the holder keeps the device;
    // the caller's check (Ctrl-C, from Python) throws at its third run.
    const auto late_key = fixtureKey(0, 0x1, 2);
    auto late = std::async(std::launch::async, [&] {
        int checks = 0;
        // The check captures the counter by reference, so the counter is declared first and
        // outlives the scope.
        const KZ::WaitInterruption::Scope scope([&checks] {
            if (++checks == 3) {
                throw KZ::WaitInterrupted();
            }
        });
        // Each outcome becomes its own string, so a failure shows whether the request was served,
        // timed out or was interrupted.
        try {
            return acquire(late_key, "/models/late.bin") == nullptr ? std::string("timed out")
                                                                    : std::string("served");
        } catch (const KZ::WaitInterrupted&) {
            return std::string("interrupted");
        }
    });
    EXPECT_EQ(late.get(), "interrupted");

    // As for an expired request: the release serves nobody, no use leaks.
    EXPECT_TRUE(m_cache->agentRelease(holder_key, true));
    EXPECT_NE(acquire(holder_key, "/models/holder.bin", generousTimeoutMs), nullptr)
        << "a leaked use of the given-up request would keep the device busy for ever";
    EXPECT_EQ(m_cache->size(), 1u) << "no agent was created for the given-up request";
    EXPECT_TRUE(m_cache->agentRelease(holder_key, true));
    EXPECT_TRUE(devicesFreeElsewhere(holder_key));
}

TEST_F(AgentCacheAcquire, DevicesLockedElsewhereFailWithTheLockMessageAndDropTheEntry)
{
    const auto key = fixtureKey(0, 0x2, 1);
    // This lock is taken on the allocator directly, so the cache counts no use of the device. The
    // planner therefore serves the request at once, and the failure comes from the device lock
    // that follows.
    OtherHolder other_holder(*m_allocator, typeOf(key), 0x2);
    ASSERT_TRUE(other_holder.locked());

    try {
        acquire(key, "/models/locked.bin", 200);
        ADD_FAILURE() << "acquired an agent on a device that another thread holds";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_TIMEOUT);
        EXPECT_EQ(error.type(), KZ::ERROR);
        EXPECT_THAT(error.what(), HasSubstr("Fail to lock device type MODE0, group 0x2 during 200 ms"));
    }
    EXPECT_EQ(m_cache->size(), 0u) << "the key's entry is dropped";

    // Frees the device and joins the thread before the retry, which would otherwise meet the same
    // lock.
    other_holder.letGo();
    const auto agent = acquire(key, "/models/locked.bin");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agentReport(*agent)["configure_count"], 1) << "a fresh agent, configured by its first request";
    m_cache->agentRelease(key, true);
}

TEST_F(AgentCacheAcquire, LockMessageWritesFractionalTimeoutsInDecimal)
{
    const auto key = fixtureKey(0, 0x4, 1);
    OtherHolder other_holder(*m_allocator, typeOf(key), 0x4);
    ASSERT_TRUE(other_holder.locked());
    try {
        acquire(key, "/models/locked.bin", 150.5);
        ADD_FAILURE() << "acquired an agent on a device that another thread holds";
    } catch (const KZException& error) {
        // Together with the 200 ms case this fixes the number format: a whole timeout is written
        // without decimals, 150.5 keeps its fraction.
        EXPECT_THAT(error.what(), HasSubstr("Fail to lock device type MODE0, group 0x4 during 150.5 ms"));
    }
}

TEST_F(AgentCacheAcquire, CreationFailureRaisesOperationFailedForThatRequestOnly)
{
    const auto dummy_key = key("DUMMY", "DUMMY", 0x1, 7);
    try {
        // The dummy type refuses this model path with an error of its own, whose text must reach
        // the requester.
        acquire(dummy_key, "FAIL");
        ADD_FAILURE() << "a dummy agent for the model path FAIL was created";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        EXPECT_EQ(error.type(), KZ::ERROR);
        EXPECT_THAT(error.what(), HasSubstr("Simulated error"));
    }
    EXPECT_EQ(m_cache->size(), 0u);
    EXPECT_TRUE(devicesFreeElsewhere(dummy_key));

    const auto plugin_key = fixtureKey(1, 0x1, 7);
    try {
        // Here the plug-in raises nothing and hands back no agent, so the cache has to turn the
        // null into an error that names the device type.
        acquire(plugin_key, "/models/create-returns-null");
        ADD_FAILURE() << "an agent was returned although the plug-in created none";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        EXPECT_THAT(error.what(), HasSubstr("Fail to create runtime agent for device ACTEST/MODE1"));
    }

    // The next request of the key tries again.
    const auto agent = acquire(dummy_key, "/models/dummy.bin");
    EXPECT_NE(agent, nullptr);
    m_cache->agentRelease(dummy_key, true);
}

TEST_F(AgentCacheAcquire, ConfigureFailureUnlocksTheDevicesDropsTheEntryAndPropagates)
{
    const auto key = fixtureKey(0, 0x5, 1);
    // Creation succeeds and configuration throws, so by then there is an entry and a device lock
    // to undo. The exception arrives as a std::runtime_error.
    EXPECT_THROW(acquire(key, "/models/configure-fails"), std::runtime_error);
    EXPECT_EQ(m_cache->size(), 0u);
    EXPECT_TRUE(devicesFreeElsewhere(key));
}

TEST_F(AgentCacheAcquire, UnknownDeviceTypeRaisesBeforeAnythingIsQueued)
{
    KZ::CoreAgentCacheTestAccess access(*m_cache);
    try {
        acquire(key("NOSUCH", "DEVICE", 1, 1), "/models/x.bin");
        ADD_FAILURE() << "a request for a device type that is not present was accepted";
    } catch (const KZException& error) {
        EXPECT_THAT(error.what(), HasSubstr("CoreResourceAllocator: not supported device type"));
    }
    // The name lookup fails in the caller's own call, so no request is left for the planner.
    EXPECT_TRUE(access.queue().empty());
}

TEST_F(AgentCacheAcquire, ReleaseOfAKeyWithoutEntryUnlocksAndAnswersFalse)
{
    const auto key = fixtureKey(0, 0x1, 1);
    ASSERT_NE(acquire(key, "/models/cleared.bin"), nullptr);
    // An empty path clears every entry, including this one in use. The later release finds no
    // entry to count down and answers false, but must still unlock the devices.
    m_cache->clear("");
    EXPECT_FALSE(m_cache->agentRelease(key, true));
    EXPECT_TRUE(devicesFreeElsewhere(key));
}

TEST_F(AgentCacheAcquire, RequestThatExpiresAfterBeingChosenIsNotServed)
{
    // The requester gives up between the planner's choice and its service.
    KZ::CoreAgentCacheTestAccess access(*m_cache);
    // Built by hand with the fields that choosing and serving need. No agentAcquire runs in this
    // test, so no planner thread competes for the queue.
    auto request = std::make_shared<CoreAgentCache::CacheRequest>();
    request->m_key = fixtureKey(0, 0x1, 1);
    request->m_device_type = typeOf(request->m_key);
    request->m_device_type_info = m_allocator->deviceTypeInfoGet(request->m_device_type);
    request->m_model_path = "/models/abandoned.bin";
    access.enqueue(request);
    ASSERT_EQ(access.mostSuitable(), request);

    // Set after mostSuitable has returned the request, so the check under test is the one made
    // when serving, not the one made when choosing.
    request->m_expired = true;
    access.serve(request);
    EXPECT_EQ(request->m_agent, nullptr);
    EXPECT_EQ(m_cache->size(), 0u) << "no agent is made, and no use counted, for a requester that left";
    EXPECT_EQ(access.historyCount(*request), 0u);

    // The same request still waiting is served.
    request->m_expired = false;
    // Only the expiry flag has changed since the refused attempt, which pins the earlier refusal
    // on that flag.
    access.serve(request);
    EXPECT_NE(request->m_agent, nullptr);
    EXPECT_EQ(access.historyCount(*request), 1u);
    EXPECT_EQ(m_cache->size(), 1u);
}

}  // namespace
