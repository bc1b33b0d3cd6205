// Tracing and logging across the life of a process: forked children, FIFOs
// where files are expected, a full disk, an unwritable traces directory, the
// size cap on a first run, and trace rotation while the process exits.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_base_path.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/support/kz_helper_process.h"
#include "tests/tracing/tracing_test_helpers.h"

namespace fs = std::filesystem;
using KZTrace::TracingFacility;
using kztracetest::readFile;

namespace {

constexpr int kChildLimitMs = 30000;
constexpr int kSkipped = 77;

std::string tracesDir()
{
    return KZ::FileHelper::appdata_kz_dir() + "traces/";
}

TracingFacility* ownFacility()
{
    return ::manageTracingFacility(nullptr).second;
}

size_t collectedContaining(const std::string& fragment)
{
    size_t found = 0;
    for (const auto& record : KZ::ErrorHandling::get_error_collection().records()) {
        found += record.text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return found;
}

// Runs body in a child process; its result, or ChildProcess::timedOut when it hung.
int inChild(const std::function<int()>& body)
{
    kztest::ChildProcess child(body);
    return child.started() ? child.waitFor(kChildLimitMs) : -1;
}

TEST(TraceFork, ChildrenTraceAndLogIntoFilesOfTheirOwnWhileTheParentTraces)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // This compiler's address and thread sanitizers do not hold their own
    // allocator's locks across fork: a child forked while a busy thread
    // allocates inherits such a lock taken and hangs in the sanitizer at its
    // first allocation (the child's backtraces end in the sanitizer's
    // SizeClassAllocator64::GetFromAllocator). The plain and
    // undefined-behaviour builds run this test.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
#endif
    TracingFacility* own = ownFacility();
    // The parent's file must not reach its size cap here: a rotation lets go
    // of the file's name for a moment, and a child may rightly take it.
    const size_t cap = own->fileSizeCap();
    own->fileSizeCapSet(SIZE_MAX);
    own->traceDo(TracingFacility::Point, "Parent::start", 0, nullptr, 0);
    own->flushAndWait();
    KZ::FileLogger::get_FileLogger()._log("parent\n");
    const std::string parent_trace = own->ownFileName();
    const std::string parent_log = KZ::FileLogger::get_FileLogger().filePath();

    // The parent keeps tracing and raising warnings while it forks, so the
    // children are forked while the writer, the logger and the error
    // collection are busy.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (TracingFacility* facility = KZTrace::effectiveFacility()) {
                facility->tracePrintfDo(TracingFacility::Point, "Parent::busy", i % 8 == 0 ? 0 : 1, "%d", i);
            }
        }
    });
    busy.emplace_back([&] {
        while (!stop.load()) {
            KZ_WARNING_ADD(KZ::ERR_SIMULATED, "parent warning");
        }
    });

    for (int n = 0; n < 20; ++n) {
        const int status = inChild([&] {
            const std::string marker = "child " + std::to_string(::getpid());
            TracingFacility* mine = ownFacility();
            mine->tracePrintfDo(TracingFacility::Point, "Child::marker", 0, "%s", marker.c_str());
            KZ_WARNING_ADD(KZ::ERR_SIMULATED, "warning of " + marker);
            mine->flushAndWait();
            if (!mine->ownFileIsOpen() || mine->ownFileName() == parent_trace) {
                return 2;
            }
            if (readFile(mine->ownFileName()).find("Child::marker: " + marker) == std::string::npos) {
                return 3;
            }
            const std::string log = KZ::FileLogger::get_FileLogger().filePath();
            if (log == parent_log || readFile(log).find("warning of " + marker) == std::string::npos) {
                return 4;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << "child " << n;
    }
    stop.store(true);
    for (std::thread& thread : busy) {
        thread.join();
    }
    own->flushAndWait();
    own->fileSizeCapSet(cap);
    EXPECT_EQ(own->ownFileName(), parent_trace);
    EXPECT_EQ(readFile(parent_trace).find("Child::marker"), std::string::npos);
    EXPECT_EQ(readFile(parent_log).find("warning of child"), std::string::npos);
}

constexpr const char* kForkBeforeAnyUse = "KZTRACE_FORK_BEFORE_ANY_USE";

// Runs the current test in a fresh copy of this program, with flag set in its
// environment, and gives the line it prints that starts with "fork-line "
// (empty if none came within 120 s).
std::string forkLineOfAFreshCopy(const char* flag)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(flag, "1", 1);
    kztest::HelperProcess copy({fs::read_symlink("/proc/self/exe").string(),
                                std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ::unsetenv(flag);
    std::string line;
    do {
        line = copy.readLine(std::chrono::seconds(120));
    } while (!line.empty() && line.rfind("fork-line ", 0) != 0);
    return line;
}

// Whether the facility, the logger and the error collection exist, as 0/1 digits.
std::string participantsMade()
{
    const auto digit = [](const void* made) { return made != nullptr ? '1' : '0'; };
    return {digit(KZTrace::ownFacilityAlive()), digit(KZ::FileLogger::alive()),
            digit(KZ::ErrorHandling::ErrorCollection::alive())};
}

// A process that forks before it ever traced, logged or raised an error: by
// the time the process is copied, the fork handling has made all three, so
// that no other thread can make one (and take its lock) between the fork's
// preparation and the copy, which would leave the child that lock held.
TEST(TraceFork, AForkBeforeAnyUseCopiesTheFacilityTheLoggerAndTheErrorCollectionAlreadyMade)
{
    if (std::getenv(kForkBeforeAnyUse) != nullptr) {
        // In the fresh copy of this program: the line the test reads.
        const std::string before = participantsMade();
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string found = participantsMade();  // before the child makes anything
            const bool written = ::write(answer[1], found.data(), found.size()) == ssize_t(found.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(answer[1]);
        char found[3] = {'-', '-', '-'};
        const ssize_t got = ::read(answer[0], found, sizeof found);
        ::close(answer[0]);
        ::waitpid(child, nullptr, 0);
        std::printf("fork-line %s %s\n", before.c_str(), got == 3 ? std::string(found, 3).c_str() : "none");
        std::fflush(stdout);
        return;
    }
    const std::string line = forkLineOfAFreshCopy(kForkBeforeAnyUse);
    // Nothing was made before the fork, and the child finds everything made.
    EXPECT_EQ(line, "fork-line 000 111");
}

constexpr const char* kForkWhileLoaderHeld = "KZTRACE_FORK_WHILE_LOADER_HELD";

// A first fork while another thread holds the dynamic loader's lock, as a
// plug-in's load or unload does while its static objects are made or
// destroyed (one of which may wait for a lock this fork's preparation took).
// The preparation makes what was never made, and must ask nothing of the
// loader for it: the fork would wait for the load, for good.
TEST(TraceFork, AFirstForkWhileAnotherThreadHoldsTheLoaderGoesThrough)
{
    if (std::getenv(kForkWhileLoaderHeld) != nullptr) {
        // In the fresh copy of this program: the line the test reads.
        int started[2];
        int go[2];
        ASSERT_EQ(::pipe(started), 0);
        ASSERT_EQ(::pipe(go), 0);
        ::setenv("KZ_TEST_LOAD_STARTED_FD", std::to_string(started[1]).c_str(), 1);
        ::setenv("KZ_TEST_LOAD_GO_FD", std::to_string(go[0]).c_str(), 1);
        void* library = nullptr;
        std::thread loader([&library] { library = ::dlopen(KZ_TEST_LOADER_HOLD_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
        char byte = 0;
        const bool held = ::read(started[0], &byte, 1) == 1;  // the load now waits, the loader's lock held
        const std::string before = participantsMade();
        const pid_t child = held ? ::fork() : -1;
        if (child == 0) {
            ::_exit(0);  // the child has the loader's lock held for good: it leaves at once
        }
        int status = -1;
        const bool forked = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                            WEXITSTATUS(status) == 0;
        const bool released = ::write(go[1], &byte, 1) == 1;
        loader.join();
        std::printf("fork-line %s %s %s\n", before.c_str(), forked ? "forked" : "failed",
                    released && library != nullptr ? "loaded" : "not-loaded");
        std::fflush(stdout);
        if (library != nullptr) {
            ::dlclose(library);
        }
        return;
    }
    const std::string line = forkLineOfAFreshCopy(kForkWhileLoaderHeld);
    // Nothing was made before the fork, so its preparation made all three.
    EXPECT_EQ(line, "fork-line 000 forked loaded");
}

// A FIFO where a file is expected must never block: each row puts one where
// a file is read or written and runs the operation in a child process.
TEST(TraceFifo, AFifoWhereAFileIsExpectedIsPassedOver)
{
    struct Row {
        const char* what;
        std::function<std::string()> fifo_path;
        std::function<int(const std::string& fifo)> operation;
    };
    const std::string work = fs::path(std::getenv("HOME")) / "work";
    fs::create_directories(work);
    const Row rows[] = {
        {"log file", [] { return tracesDir() + "kz_log.test_tracing.txt"; },
         [](const std::string& fifo) {
             auto& logger = KZ::FileLogger::get_FileLogger();
             return logger._log("line\n") && logger.filePath() != fifo ? 0 : 1;
         }},
        {"trace file", [] { return tracesDir() + "kz_trace.test_tracing.txt"; },
         [](const std::string& fifo) {
             TracingFacility facility(100, 1000, nullptr);
             facility.traceDo(TracingFacility::Point, "Fifo::point", 0, nullptr, 0);
             facility.flushAndWait();
             return facility.ownFileIsOpen() && facility.ownFileName() != fifo ? 0 : 1;
         }},
        {"trace configuration", [] { return KZTrace::TraceGroupsRegistry::configPath(); },
         [](const std::string&) {
             KZTrace::TraceGroupsRegistry registry;
             registry.loadConfig();
             return registry.configuredCount() == KZTrace::TraceGroupsRegistry::configuredNone ? 0 : 1;
         }},
        {"settings file", [work] { return work + "/kz.json"; },
         [work](const std::string&) {
             if (::chdir(work.c_str()) != 0) {
                 return 5;
             }
             return KZ::BasePath::deduce() == KZ::FileHelper::path_with_slash(work) ? 0 : 1;
         }},
    };
    for (const Row& row : rows) {
        const std::string fifo = row.fifo_path();
        fs::create_directories(fs::path(fifo).parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << row.what;
        EXPECT_EQ(inChild([&] { return row.operation(fifo); }), 0) << row.what;
        fs::remove(fifo);
    }
}

TEST(TraceFileTrouble, TracingResumesAfterAFailedWrite)
{
    const int status = inChild([] {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        TracingFacility facility(1000, 100000, nullptr);
        facility.traceDo(TracingFacility::Point, "Trouble::before", 0, nullptr, 0);
        facility.flushAndWait();
        const std::string first = facility.ownFileName();

        // The disk is full: every file may grow by a few bytes only.
        rlimit full = original;
        full.rlim_cur = static_cast<rlim_t>(fs::file_size(first) + 64);
        ::setrlimit(RLIMIT_FSIZE, &full);
        const std::string filler(200, 'f');
        for (int i = 0; i < 300; ++i) {
            facility.tracePrintfDo(TracingFacility::Point, "Trouble::filler", 1, "%s", filler.c_str());
        }
        facility.flushAndWait();
        ::setrlimit(RLIMIT_FSIZE, &original);  // space again

        for (int attempt = 0; attempt < 100; ++attempt) {
            facility.traceDo(TracingFacility::Point, "Trouble::after", 0, nullptr, 0);
            facility.flushAndWait();
            const std::string text = readFile(facility.ownFileName());
            if (text.find("Trouble::after") != std::string::npos) {
                return text.find("trace record(s) lost") != std::string::npos ? 0 : 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(TraceFileTrouble, AnUnwritableTracesDirectoryIsReportedOnceAsWhatItIs)
{
    const std::string traces = tracesDir();
    const fs::path home = std::getenv("HOME");
    const int status = inChild([traces, home] {
        if (::geteuid() == 0) {
            // Root writes anywhere: look at the directory as an ordinary user,
            // who may enter the test's own HOME but not write its traces.
            for (fs::path dir = fs::path(traces).parent_path(); dir != home.parent_path(); dir = dir.parent_path()) {
                ::chmod(dir.c_str(), 0755);
            }
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return kSkipped;
            }
        } else {
            ::chmod(traces.c_str(), 0555);
        }
        if (::access(traces.c_str(), W_OK) == 0) {
            return kSkipped;
        }
        // Every cycle with work tries to open a file again; the trouble is
        // reported by each facility that meets it (this one, and the module's
        // own, which traces the report), once.
        TracingFacility facility(100, 1000, nullptr);
        const auto retry = [&facility] {
            facility.traceDo(TracingFacility::Point, "Trouble::point", 0, nullptr, 0);
            facility.flushAndWait();
            ownFacility()->flushAndWait();
        };
        for (int i = 0; i < 3; ++i) {
            retry();
        }
        const size_t first = collectedContaining("Permission denied");
        for (int i = 0; i < 10; ++i) {
            retry();
        }
        if (collectedContaining("held by live processes") != 0) {
            return 1;
        }
        const size_t later = collectedContaining("Permission denied");
        return first >= 1 && first <= 2 && later == first ? 0 : 10 + static_cast<int>(std::min<size_t>(later, 9));
    });
    if (status == kSkipped) {
        GTEST_SKIP() << "no way to make the directory unwritable here";
    }
    EXPECT_EQ(status, 0);
}

TEST(TraceFileTrouble, SizeCapFollowsTheFreeSpaceOnAFirstRun)
{
    const std::string home = std::getenv("HOME");
    const int status = inChild([home] {
        // A small file system at HOME, in a mount namespace of this child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m") != 0) {
            return kSkipped;
        }
        TracingFacility facility(100, 1000, nullptr);  // the traces directory does not exist yet
        const size_t cap = facility.fileSizeCap();     // found when first asked for
        const auto space = fs::space(tracesDir());
        const size_t expected = TracingFacility::fileSizeCapFor(space.available, true);
        return expected < 104857600u && cap == expected ? 0 : 1;
    });
    if (status == kSkipped) {
        GTEST_SKIP() << "no small file system can be mounted here";
    }
    EXPECT_EQ(status, 0);
}

// The probe process of the next test: the trace writer keeps rotating its
// file while the process's static objects are destroyed.
std::atomic<bool> g_probe_stop{false};

void probeExitHandler()
{
    // Registered before the file-name claims were made, so this runs after
    // they would have been destroyed, and before the facility is.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    g_probe_stop.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(TraceExit, ProbeRotatingWhileExiting)
{
    if (std::getenv("KZ_EXIT_ROTATION_PROBE") == nullptr) {
        GTEST_SKIP() << "run by TraceExit.WriterRotatingDuringExitIsSafe";
    }
    TracingFacility* own = ownFacility();
    std::atexit(&probeExitHandler);
    own->fileSizeCapSet(16384);
    for (int t = 0; t < 2; ++t) {
        std::thread([] {
            const std::string text(300, 'r');
            while (!g_probe_stop.load()) {
                if (TracingFacility* facility = KZTrace::effectiveFacility()) {
                    facility->tracePrintfDo(TracingFacility::Point, "Exit::rotate", 0, "%s", text.c_str());
                }
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(0);
}

TEST(TraceExit, WriterRotatingDuringExitIsSafe)
{
    const int status = inChild([] {
        ::setenv("KZ_EXIT_ROTATION_PROBE", "1", 1);
        const char* const argv[] = {"test_tracing", "--gtest_filter=TraceExit.ProbeRotatingWhileExiting", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        return 126;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
