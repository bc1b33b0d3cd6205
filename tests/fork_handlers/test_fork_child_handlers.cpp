// What the child side of the engine's fork handlers may do: system calls and
// plain stores, never an allocation or a free. A child of a threaded parent
// inherits the allocator's locks as the parent's other threads held them at
// the fork, so one allocation there may wait for good. Every allocation and
// free of this program passes through the operator new and delete below,
// which note one made on the forking thread from the end of the fork's
// preparation until the child's own code runs: exactly the child's handlers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "Core/PrePostProcessors/kz_label_dict.h"
#include "Core/PrePostProcessors/kz_postprocess_client.h"
#include "Utilities/kz_exit_joined_thread.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_interprocess_mutex.h"
#include "Utilities/kz_process_shared.h"
#include "Utilities/kz_shared_object.h"
#include "Utilities/kz_trace_facility.h"
#include "client/kz_name_resolver.h"
#include "client/kz_probe_census.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

// Set on the forking thread by the last preparation; in the child it stays
// set until the child's own code runs.
thread_local bool t_watching = false;
std::atomic<bool> g_allocated_while_watching{false};

void watchStart()
{
    t_watching = true;
}

void watchEnd()
{
    t_watching = false;
}

// Registered before any handler of the engine (its are registered as its
// static objects are made): its preparation runs after theirs, its child
// handler before theirs.
__attribute__((constructor(101))) void watchHandlersInstall()
{
    ::pthread_atfork(&watchStart, &watchEnd, nullptr);
}

void noteIfWatching()
{
    if (t_watching) {
        g_allocated_while_watching.store(true);
    }
}

}  // namespace

void* operator new(std::size_t size)
{
    noteIfWatching();
    if (void* const block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The engine's spares are made with the nothrow form: it must pair with the
// delete below (a sanitizer's own would not).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    noteIfWatching();
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

void blockFree(void* block)
{
    if (block != nullptr) {
        noteIfWatching();
    }
    std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept
{
    blockFree(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    blockFree(block);
}

namespace {

TEST(ForkChildHandlers, AllocateAndFreeNothingAndLeaveTheChildATraceAndLogOfItsOwn)
{
    // Everything the handlers renew exists with state to let go of: a trace
    // file being written, a log file, their claims, a device lock held, the
    // registry of exit-joined threads.
    KZ::ExitJoinedThread([] {}, [] {}).join();
    KZTrace::TracingFacility* const own = ::manageTracingFacility(nullptr).second;
    ASSERT_NE(own, nullptr);
    own->traceDo(KZTrace::TracingFacility::Point, "Parent::start", 0, nullptr, 0);
    own->flushAndWait();
    ASSERT_TRUE(own->ownFileIsOpen());
    KZ::FileLogger& logger = KZ::FileLogger::get_FileLogger();
    ASSERT_TRUE(logger._log("parent\n"));
    KZ::InterprocessMutex device("/" + kztest::uniqueName("kz_fork_handlers"));
    ASSERT_TRUE(device.lock(-1));
    const std::string parent_trace = own->ownFileName();
    const std::string parent_log = logger.filePath();

    kztest::ChildProcess child([&] {
        // First, before this code allocates.
        const bool allocated = g_allocated_while_watching.load();
        t_watching = false;
        if (allocated) {
            return 1;
        }
        KZTrace::TracingFacility* const mine = ::manageTracingFacility(nullptr).second;
        mine->traceDo(KZTrace::TracingFacility::Point, "Child::start", 0, nullptr, 0);
        mine->flushAndWait();
        if (!mine->ownFileIsOpen() || mine->ownFileName() == parent_trace) {
            return 2;
        }
        KZ::FileLogger& child_logger = KZ::FileLogger::get_FileLogger();
        if (!child_logger._log("child\n") || child_logger.filePath() == parent_log) {
            return 3;
        }
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitFor(60000), 0) << "1: a child handler allocated or freed; 2: trace; 3: log";
    device.unlock();
}

TEST(ForkChildHandlers, RenewTheEngineStateWithoutAllocatingAndLeaveTheChildFreshOnes)
{
    // Each renewed state exists; the holders hold a live object, so a child
    // that only let go of them and built no new one would hand the parent's
    // out again.
    KZ::SharedObject<int> object;
    const std::shared_ptr<int> parent_object = object.get();
    KZ::ProcessShared<int, int> shared;
    const std::shared_ptr<int> parent_shared = shared.get(7, [] { return std::make_shared<int>(7); });
    static_cast<void>(KZ::ClassLabelsRegistry::instance());
    KZ::postprocessHostInterpreterSet("/parent/python3");
    static_cast<void>(KZ::NameResolver::system());
    static_cast<void>(KZ::discovery::ProbeCensus::scans());

    kztest::ChildProcess child([&] {
        const bool allocated = g_allocated_while_watching.load();
        t_watching = false;
        if (allocated) {
            return 1;
        }
        if (object.get() == parent_object) {
            return 2;
        }
        if (shared.get(7, [] { return std::make_shared<int>(7); }) == parent_shared) {
            return 3;
        }
        if (KZ::postprocessHostInterpreterGet() != "/parent/python3") {
            return 4;
        }
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitFor(60000), 0) << "1: a child handler allocated or freed; 2: shared object; 3: process shared;"
                                       " 4: interpreter path";
}

}  // namespace
