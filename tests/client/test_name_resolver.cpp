// Name look-ups on the resolver's shared, bounded threads: a waiter can
// leave a look-up that does not answer, a look-up nobody waits for is
// dropped before it begins, and the threads stay within their bound however
// many look-ups were abandoned.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_wait_interruption.h"
#include "client/kz_name_resolver.h"

namespace {

using namespace std::chrono_literals;
using KZ::NameResolver;
using KZ::WaitInterruption;

// A stand-in name service: each look-up waits until the test answers its
// name (or a minute), then finds 10.0.0.<calls so far>; "bad" raises.
struct NameService {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;
    std::map<std::string, bool> answered;
    int under_way = 0;

    NameResolver::lookup_t lookup()
    {
        return [this](const std::string& name) {
            std::unique_lock<std::mutex> lock(mutex);
            const int call = ++calls[name];
            ++under_way;
            changed.notify_all();
            changed.wait_for(lock, 60s, [&] { return answered[name]; });
            --under_way;
            changed.notify_all();
            if (name == "bad") {
                throw std::runtime_error("no service for bad");
            }
            return std::vector<std::string>{"10.0.0." + std::to_string(call)};
        };
    }

    void answer(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        answered[name] = true;
        changed.notify_all();
    }

    template <typename Predicate>
    bool await(Predicate holds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, holds);
    }

    int callsOf(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return calls[name];
    }
};

// Resolves name on a thread of its own whose waits end once leave is set.
class Waiter {
public:
    Waiter(NameResolver& resolver, std::string name) : m_name(std::move(name))
    {
        m_thread = std::thread([this, &resolver] {
            const WaitInterruption::Scope check([this] {
                m_waiting = true;  // checks run between the slices of the wait
                if (m_leave.load()) {
                    throw KZ::WaitInterrupted();
                }
            });
            try {
                m_found = resolver.resolve(m_name);
            } catch (const KZ::WaitInterrupted&) {
                m_left = true;
            }
        });
    }
    ~Waiter() { finish(); }

    void leave() { m_leave = true; }
    // Inside the resolver's wait (a slice of it has passed).
    bool waiting()
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!m_waiting.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return m_waiting.load();
    }
    void finish()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool left() const { return m_left; }
    const std::vector<std::string>& found() const { return m_found; }

private:
    std::string m_name;
    std::atomic<bool> m_leave{false};
    std::atomic<bool> m_waiting{false};
    bool m_left = false;
    std::vector<std::string> m_found;
    std::thread m_thread;
};

bool threadsReach(NameResolver& resolver, size_t count)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (resolver.threads() != count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(NameResolver, AWaiterLeavesALookUpThatDoesNotAnswerAndTheNextAskerJoinsIt)
{
    NameService service;
    NameResolver resolver(service.lookup(), {2, 4, 200ms});
    {
        Waiter first(resolver, "a");
        ASSERT_TRUE(service.await([&] { return service.under_way == 1; }));
        first.leave();
        first.finish();  // without an answer: the look-up goes on
        EXPECT_TRUE(first.left());
    }
    EXPECT_TRUE(service.await([&] { return service.under_way == 1; }));
    Waiter second(resolver, "a");
    ASSERT_TRUE(second.waiting());
    service.answer("a");
    second.finish();
    EXPECT_EQ(second.found(), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(service.callsOf("a"), 1) << "the second asker waits for the look-up under way";

    // A finished look-up is not kept: the name is looked up anew, and its error reaches the asker.
    EXPECT_EQ(resolver.resolve("a"), std::vector<std::string>{"10.0.0.2"});
    service.answer("bad");
    EXPECT_THROW(resolver.resolve("bad"), std::runtime_error);
}

TEST(NameResolver, AbandonedLookUpsHoldNoMoreThanTheBoundAndThoseNotBegunAreDropped)
{
    NameService service;
    // Two look-ups under way for waiters, three threads in all, idle threads end soon; a look-up
    // starved by abandoned ones waits far longer than this test takes.
    NameResolver resolver(service.lookup(), {2, 3, 200ms, 60s});
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (const char* name : {"n0", "n1"}) {
        waiters.push_back(std::make_unique<Waiter>(resolver, name));
        ASSERT_TRUE(service.await([&] { return service.under_way == int(waiters.size()); }));
    }
    std::vector<std::unique_ptr<Waiter>> queued;
    for (const char* name : {"n2", "n3", "n4"}) {
        queued.push_back(std::make_unique<Waiter>(resolver, name));
    }
    // Those not begun leave first, then those under way: three never begin, two go on.
    for (auto& waiter : queued) {
        waiter->leave();
    }
    queued.clear();
    for (auto& waiter : waiters) {
        waiter->leave();
    }
    waiters.clear();

    // A later asker is served beside them, on the third thread.
    Waiter later(resolver, "m");
    ASSERT_TRUE(service.await([&] { return service.under_way == 3; }));
    EXPECT_LE(resolver.threads(), 3u);
    later.leave();
    later.finish();

    // Now every thread holds an abandoned look-up: the next asker waits for one to end.
    Waiter last(resolver, "z");
    ASSERT_TRUE(last.waiting());
    EXPECT_EQ(service.callsOf("z"), 0);
    EXPECT_EQ(resolver.threads(), 3u);
    service.answer("n0");
    service.answer("z");
    last.finish();
    EXPECT_EQ(last.found(), std::vector<std::string>{"10.0.0.1"});

    for (const char* name : {"n1", "m"}) {
        service.answer(name);
    }
    ASSERT_TRUE(service.await([&] { return service.under_way == 0; }));
    for (const char* name : {"n2", "n3", "n4"}) {
        EXPECT_EQ(service.callsOf(name), 0) << name << " was looked up although nobody waited for it";
    }
    // Idle threads end.
    EXPECT_TRUE(threadsReach(resolver, 0));
}

TEST(NameResolver, ALookUpThatFindsEveryThreadHeldByAbandonedOnesSaysTheServiceIsBusy)
{
    NameService service;
    // Every thread may hold a look-up nobody waits for; a starved look-up waits 300 ms.
    NameResolver resolver(service.lookup(), {2, 2, 200ms, 300ms});
    for (const char* name : {"n0", "n1"}) {
        Waiter waiter(resolver, name);
        ASSERT_TRUE(service.await([&] { return service.calls[name] == 1; }));
        waiter.leave();
    }
    try {
        const std::vector<std::string> found = resolver.resolve("z");
        ADD_FAILURE() << "resolved z to " << found.size() << " addresses while every thread was held";
    } catch (const KZ::NameServiceBusy& error) {
        EXPECT_STREQ(error.what(), "Looking up z: name service busy: 2 earlier look-ups still waiting for an answer");
    }
    EXPECT_EQ(service.callsOf("z"), 0) << "the busy look-up was dropped, not left queued";

    // Once an abandoned look-up ends, names are looked up again.
    service.answer("n0");
    service.answer("z");
    EXPECT_EQ(resolver.resolve("z"), std::vector<std::string>{"10.0.0.1"});
    service.answer("n1");
    ASSERT_TRUE(service.await([&] { return service.under_way == 0; }));
}

TEST(NameResolver, TheSystemResolverFindsLocalhost)
{
    const std::vector<std::string> found = NameResolver::system().resolve("localhost");
    EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end());
}

}  // namespace
