// The worker pool with real workers: choice in turn, wrong ids, start errors,
// and every failure of a frame giving an error while the next frame is served.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_client.h"
#include "Core/PrePostProcessors/kz_postprocess_python.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/pyworkers/pyworkers_test_support.h"
#include "tests/support/kz_helper_process.h"
#include "tests/support/kz_python_helpers.h"
#include "tests/support/kz_test_support.h"

namespace {

using KZ::json;
using pwtest::expectKZError;
using pwtest::modeFrame;

enum Mode { SERVE, SLEEP, HOG_MEMORY, RAISE, DIE_ONCE, GARBAGE, NO_RV, DIE_ALWAYS, DEEP };

// A pool whose processes are checked to be gone once it is destroyed.
class PoolTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pool) {
            remember();
            pool.reset();
        }
        for (const int pid : pids) {
            EXPECT_TRUE(pwtest::processGone(pid)) << "worker process " << pid << " outlived its pool";
        }
    }

    KZ::PostprocessClient& start(const KZ::PostprocessClientSettings& settings)
    {
        pool = std::make_unique<KZ::PostprocessClient>(settings);
        remember();
        return *pool;
    }

    // Notes the current worker processes (restarts make new ones).
    void remember()
    {
        for (const int pid : pwtest::workerPids(*pool)) {
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
    }

    // One post-processor of the misbehave.py fixture on the pool.
    std::unique_ptr<KZ::PythonPostprocess> misbehaving(const std::string& marker = "")
    {
        auto postprocessor = std::make_unique<KZ::PythonPostprocess>(*pool);
        postprocessor->configure(KZ::ModelParamsReadAccess(
            pwtest::pythonDocument(pwtest::fixtureScript("misbehave.py"), {{"ScriptMarker", marker}})));
        return postprocessor;
    }

    // One post-processor of the counter.py fixture on the pool.
    std::unique_ptr<KZ::PythonPostprocess> counting()
    {
        auto postprocessor = std::make_unique<KZ::PythonPostprocess>(*pool);
        const KZ::json document = pwtest::pythonDocument(pwtest::fixtureScript("counter.py"));
        postprocessor->configure(KZ::ModelParamsReadAccess(document));
        return postprocessor;
    }

    // The next frame of a counter.py post-processor: its count and the worker process that served it.
    json countedFrame(KZ::PythonPostprocess& postprocessor)
    {
        KZ::BasicTensorVector frame = modeFrame(SERVE);
        const json result = postprocessor.forward(frame);
        remember();
        return result;
    }

    // A frame's failure: the error's text holds `needle`.
    void expectFrameFails(KZ::PythonPostprocess& postprocessor, int mode, const std::string& needle)
    {
        KZ::BasicTensorVector frame = modeFrame(mode);
        try {
            const json result = postprocessor.forward(frame);
            ADD_FAILURE() << "mode " << mode << " gave a result: " << result;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(needle), std::string::npos) << error.what();
        }
        remember();
    }

    // The next frame is served, by the worker process the pool has now.
    void expectServed(KZ::PythonPostprocess& postprocessor)
    {
        KZ::BasicTensorVector frame = modeFrame(SERVE);
        const json result = postprocessor.forward(frame);
        EXPECT_EQ(result.value("served", -1), SERVE) << result;
        EXPECT_EQ(result.value("pid", 0), pool->workerPidGet(postprocessor.workerIdGet())) << result;
        remember();
    }

    std::unique_ptr<KZ::PostprocessClient> pool;
    std::vector<int> pids;
};

TEST_F(PoolTest, WorkersAreHandedOutInTurn)
{
    start(pwtest::shortLimits(3));
    ASSERT_EQ(pool->workerIdsGet(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool->workerPortGet(0), 6120);
    EXPECT_EQ(pool->workerPortGet(2), 6122);
    EXPECT_EQ(pool->get_available_worker_id(), 0);
    EXPECT_EQ(pool->get_available_worker_id(), 1);
    EXPECT_EQ(pool->get_available_worker_id(), 2);
    EXPECT_EQ(pool->get_available_worker_id(), 0);
    EXPECT_EQ(pool->get_alive_worker_id(), 0);
    EXPECT_EQ(pool->get_time_limit(1), 1.0f);
    EXPECT_EQ(pool->interpreterPathGet(), "/usr/bin/python3");
}

TEST_F(PoolTest, DeadWorkerIsRestartedWhenAWorkerIsChosen)
{
    start(pwtest::shortLimits(1));
    const int first = pool->workerPidGet(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(pool->get_available_worker_id(), 0);
    EXPECT_TRUE(pwtest::processGone(first));
    EXPECT_NE(pool->workerPidGet(0), first);
    EXPECT_TRUE(pool->check_worker(0));
}

TEST_F(PoolTest, WrongWorkerIdIsRefused)
{
    start(pwtest::shortLimits(1));
    std::string pp_id = "pp1";
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"configure_worker", [&] { pool->configure_worker(-1, "/x.py", json::object()); }},
        {"forward", [&] { pool->forward(-1, pp_id, "/x.py", json::object(), {}); }},
        {"delete_postprocessor", [&] { pool->delete_postprocessor(-1, pp_id); }},
        {"stop_worker", [&] { pool->stop_worker(-1, false); }},
        {"is_worker_alive", [&] { pool->is_worker_alive(-1); }},
    };
    for (const auto& c : cases) {
        expectKZError(c.call, KZ::ERR_INCORRECT_PARAMETER,
                      std::string("Python postprocessor: ") + c.operation + ": wrong worker_id");
    }
    EXPECT_FALSE(pool->check_worker(-1));
    EXPECT_EQ(pool->get_time_limit(-1), 0.0f);
}

// Runs fn, which must raise a KZException whose text holds every needle.
template <typename Fn>
void expectErrorHolding(Fn&& fn, const std::vector<std::string>& needles)
{
    try {
        fn();
        ADD_FAILURE() << "expected an error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED) << error.what();
        std::string text = error.what();
        for (const std::string& needle : needles) {
            const size_t at = text.find(needle);
            ASSERT_NE(at, std::string::npos) << needle << " in " << error.what();
            text.erase(0, at + needle.size());  // needles in order; a repeated needle is found twice
        }
    }
}

TEST(PoolStart, WithoutPython3OnThePathNothingStarts)
{
    kztest::ScratchDir empty;
    kztest::ScopedEnv path("PATH", empty.path().string());
    expectErrorHolding([] { KZ::PostprocessClient pool(pwtest::shortLimits(1)); },
                       {"Python postprocessor: start_workers: cannot get Python executable path: ",
                        "Python postprocessor: start_workers: cannot get Python executable path"});
}

TEST(PoolStart, MissingWorkerScriptGivesTheInterpretersOwnError)
{
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(1);
    settings.script_path = "/nonexistent/pproc_worker.py";
    expectErrorHolding([&] { KZ::PostprocessClient pool(settings); },
                       {"Python postprocessor: cannot start any Python worker:",
                        "Python postprocessor: worker #0 creation failed: ",
                        "Python postprocessor: Failed to start worker on port 6120: ",
                        "the worker process ended at start (exit status 2)",
                        "can't open file '/nonexistent/pproc_worker.py'"});
}

// A python3 first on the search path that lacks the worker's modules (it
// runs without the site packages) and counts its runs.
class PythonWithoutModules {
public:
    PythonWithoutModules() : m_path("PATH", m_dir.path().string() + ":" + std::getenv("PATH"))
    {
        const std::filesystem::path program = m_dir.path() / "python3";
        std::ofstream(program) << "#!/bin/bash\necho run >> '" << runs_file().string()
                               << "'\nexec -a \"$0\" /usr/bin/python3 -S \"$@\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    int runs() const
    {
        const std::string text = kztest::readAll(runs_file());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string program() const { return (m_dir.path() / "python3").string(); }

private:
    std::filesystem::path runs_file() const { return m_dir.path() / "runs"; }

    kztest::ScratchDir m_dir;
    kztest::ScopedEnv m_path;
};

TEST(PoolStart, WorkerThatExitsAtStartIsReportedWithItsOwnErrorAndNotRetried)
{
    PythonWithoutModules python;
    expectErrorHolding([] { KZ::PostprocessClient pool(pwtest::shortLimits(2)); },
                       {"Python postprocessor: cannot start any Python worker:",
                        "worker #0 creation failed: ", "ended at start (exit status 1)",
                        "No module named 'msgpack'",
                        "worker #1 creation failed: ", "ended at start (exit status 1)",
                        "No module named 'msgpack'"});
    // Asked for its path once, then one process per worker: no further ports tried.
    EXPECT_EQ(python.runs(), 3);
}

// Sets the host program's interpreter for the lifetime of the object.
class HostInterpreter {
public:
    explicit HostInterpreter(const std::string& path) { KZ::postprocessHostInterpreterSet(path); }
    ~HostInterpreter() { KZ::postprocessHostInterpreterSet(std::string()); }
    HostInterpreter(const HostInterpreter&) = delete;
    HostInterpreter& operator=(const HostInterpreter&) = delete;
};

TEST(PoolStart, TheHostProgramsInterpreterGoesBeforePython3OnThePath)
{
    PythonWithoutModules python;
    const HostInterpreter host(kztest::g_python);
    KZ::PostprocessClient pool(pwtest::shortLimits(1));
    EXPECT_EQ(pool.interpreterPathGet(), kztest::g_python);
    EXPECT_TRUE(pool.check_worker(0));
    EXPECT_EQ(python.runs(), 0);
    pool.stop_workers();
}

TEST_F(PoolTest, EachFailureFailsItsFrameAndTheNextIsServed)
{
    start(pwtest::shortLimits(1));
    auto postprocessor = misbehaving();
    const struct {
        Mode mode;
        const char* needle;
        bool worker_replaced;
    } cases[] = {
        {RAISE, "ValueError: the script gave up on purpose", false},
        {SLEEP, "pp timeout: preprocessor failed to compute", true},  // the next frame reloads the script
        {HOG_MEMORY, "computation exceeded the memory limit", false},
        {DIE_ALWAYS, "post-processor reconfigured, but still returned error", true},  // the one resend died too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const int before = pool->workerPidGet(0);
        expectFrameFails(*postprocessor, c.mode, c.needle);
        EXPECT_EQ(pwtest::processGone(before), c.worker_replaced);
        expectServed(*postprocessor);
    }
}

TEST_F(PoolTest, HungWorkerFailsTheFrameAndIsReplaced)
{
    start(pwtest::shortLimits(1));
    auto postprocessor = misbehaving();
    const int hung = pool->workerPidGet(0);
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    expectFrameFails(*postprocessor, SERVE, "socket timeout: processor failed to compute");
    EXPECT_TRUE(pwtest::processGone(hung));
    expectServed(*postprocessor);
}

TEST_F(PoolTest, WorkerKilledMidFrameServesTheFrameByItsOneResend)
{
    start(pwtest::shortLimits(1));
    kztest::ScratchDir scratch;
    auto postprocessor = misbehaving((scratch.path() / "died-once").string());
    const int before = pool->workerPidGet(0);
    KZ::BasicTensorVector frame = modeFrame(DIE_ONCE);
    const json result = postprocessor->forward(frame);
    remember();
    EXPECT_EQ(result.value("served", -1), DIE_ONCE) << result;
    EXPECT_NE(result.value("pid", 0), before);
    EXPECT_TRUE(pwtest::processGone(before));
    expectServed(*postprocessor);
}

TEST_F(PoolTest, WorkerKilledMidFrameTwiceFailsTheFrame)
{
    start(pwtest::shortLimits(1));
    auto postprocessor = misbehaving();
    expectFrameFails(*postprocessor, DIE_ALWAYS, "post-processor reconfigured, but still returned error");
    expectServed(*postprocessor);
}

TEST_F(PoolTest, GarbageRepliesFailTheFrameOnly)
{
    std::string directory;
    KZ::FileHelper::module_path(&directory, nullptr);
    kztest::ScopedEnv real_worker("KZ_TEST_REAL_WORKER", directory + "pproc_worker.py");
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(1);
    settings.script_path = pwtest::fixtureScript("garbage_worker.py");
    start(settings);
    auto postprocessor = misbehaving();
    expectFrameFails(*postprocessor, GARBAGE, "parse");
    expectServed(*postprocessor);
    expectFrameFails(*postprocessor, NO_RV, "Python postprocessor: send_request: key 'rv' missing JSON reply; "
                                            "command=\"forward\"");
    expectServed(*postprocessor);
    expectFrameFails(*postprocessor, DEEP, "nesting deeper than 256");  // an error, not a stack overflow
    expectServed(*postprocessor);
}

bool portInTheRange(int port)
{
    return port >= KZ::kWorkerPortFirst && port <= KZ::kWorkerPortLast;
}

TEST_F(PoolTest, MessageAboveTheLimitFromAnotherUserDropsOnlyItsConnection)
{
    if (pwtest::asAnotherUser({}).empty()) {
        GTEST_SKIP() << "needs root (and setpriv) to run the sender as another user";
    }
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(1);  // 512 MB: requests up to 128 MiB
    settings.protocol = "tcp";  // a port that every local user can reach
    start(settings);
    // Above that limit, and more than the worker could hold twice, as a
    // receive that copies the message does.
    const std::string size = std::to_string(250 << 20);
    auto postprocessor = counting();
    EXPECT_EQ(countedFrame(*postprocessor).value("count", 0), 1);
    const int worker = pool->workerPidGet(0);

    const std::string port = std::to_string(pool->workerPortGet(0));
    kztest::HelperProcess sender(
        pwtest::asAnotherUser({kztest::g_python, pwtest::fixtureScript("oversized_sender.py"), port, size}));
    const std::string outcome = sender.readLine(std::chrono::seconds(120));
    EXPECT_EQ(outcome.rfind("dropped after ", 0), 0u) << outcome;
    sender.stop();

    // The same process, with the script's state, serves the next frame.
    const json next = countedFrame(*postprocessor);
    EXPECT_EQ(next.value("count", 0), 2) << next;
    EXPECT_EQ(next.value("pid", 0), worker) << next;
}

// The pool's workers listen on Unix sockets in a directory that the pool
// made for itself (mode 0700, this user's), which no other user may enter,
// and which goes with the pool.
TEST_F(PoolTest, WorkersListenInADirectoryOnlyTheirUserMayEnterThatGoesWithThePool)
{
    start(pwtest::shortLimits(2));
    const std::string prefix = "ipc://";
    const std::string endpoint = pool->workerEndpointGet(0);
    ASSERT_EQ(endpoint.rfind(prefix, 0), 0u) << endpoint;
    const std::filesystem::path socket = endpoint.substr(prefix.size());
    const std::filesystem::path directory = socket.parent_path();
    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0) << directory;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(socket.c_str(), &status), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(pool->workerEndpointGet(1).rfind(prefix + directory.string() + "/", 0), 0u);

    // A worker that died starts again on its own socket.
    auto postprocessor = counting();
    const int died = pool->workerPidGet(postprocessor->workerIdGet());
    ASSERT_EQ(::kill(died, SIGKILL), 0);
    const json result = countedFrame(*postprocessor);
    EXPECT_NE(result.value("pid", 0), died) << result;
    EXPECT_EQ(pool->workerEndpointGet(postprocessor->workerIdGet()).rfind(prefix + directory.string() + "/", 0), 0u);

    postprocessor.reset();
    remember();
    pool.reset();
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

// Another local user who floods every worker's endpoint with junk, round
// after round (a new connection per worker, 64 KiB of random bytes on each),
// neither stalls nor fails the owner's frames: each is answered at once (well
// within the socket time-out), by the same process, with its script's state.
TEST_F(PoolTest, JunkFromAnotherUserNeitherStallsNorFailsTheOwnersFrames)
{
    if (pwtest::asAnotherUser({}).empty()) {
        GTEST_SKIP() << "needs root (and setpriv) to send the junk as another user";
    }
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(2);
    settings.socket_timeout_sec = 20.0f;
    start(settings);
    std::vector<std::unique_ptr<KZ::PythonPostprocess>> postprocessors;
    postprocessors.push_back(counting());
    postprocessors.push_back(counting());
    std::vector<std::string> command = {kztest::g_python, pwtest::fixtureScript("junk_flooder.py")};
    std::vector<int> workers;
    for (const auto& postprocessor : postprocessors) {
        EXPECT_EQ(countedFrame(*postprocessor).value("count", 0), 1);
        workers.push_back(pool->workerPidGet(postprocessor->workerIdGet()));
        command.push_back(std::to_string(workers.back()));
    }

    kztest::HelperProcess flooder(pwtest::asAnotherUser(command));
    std::string reached;
    for (std::string line = flooder.readLine(std::chrono::seconds(60)); line != "ready";
         line = flooder.readLine(std::chrono::seconds(60))) {
        ASSERT_FALSE(line.empty()) << "the flooder did not start";
        reached += line + "\n";
    }
    for (int round = 0; round < 10; ++round) {
        for (size_t index = 0; index < postprocessors.size(); ++index) {
            const auto begin = std::chrono::steady_clock::now();
            const json result = countedFrame(*postprocessors[index]);
            const auto took = std::chrono::steady_clock::now() - begin;
            ASSERT_LT(took, std::chrono::seconds(5)) << reached;
            ASSERT_EQ(result.value("count", 0), round + 2) << result << "\n" << reached;
            ASSERT_EQ(result.value("pid", 0), workers[index]) << result;
        }
    }
}

TEST_F(PoolTest, FrameAboveTheMessageLimitFailsAndTheWorkerServesOn)
{
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(1);
    settings.memory_limit_MB = 256;
    start(settings);
    auto postprocessor = counting();
    EXPECT_EQ(countedFrame(*postprocessor).value("count", 0), 1);
    const int worker = pool->workerPidGet(0);

    const uint64_t limit = KZ::workerMessageLimitGet(settings.memory_limit_MB);
    EXPECT_EQ(limit, 64u << 20);
    KZ::BasicTensorVector frame;
    frame.push_back(pwtest::tensorOf<uint8_t>(0, "big", {limit}, {}));
    pwtest::expectKZError([&] { postprocessor->forward(frame); }, KZ::ERR_CONSTRAINTS_NOT_MET,
                          "exceeds the worker's limit of " + std::to_string(limit) + " bytes");

    const json next = countedFrame(*postprocessor);
    EXPECT_EQ(next.value("count", 0), 2) << next;
    EXPECT_EQ(next.value("pid", 0), worker) << next;
}

TEST_F(PoolTest, PortRangeHeldByAnotherUserLeavesWorkersOnPortsTheSystemPicks)
{
    const std::vector<std::string> command =
        pwtest::asAnotherUser({kztest::g_python, pwtest::fixtureScript("port_range_holder.py")});
    if (command.empty()) {
        GTEST_SKIP() << "needs root (and setpriv) to hold the ports as another user";
    }
    kztest::HelperProcess holder(command);
    ASSERT_EQ(holder.readLine(std::chrono::seconds(60)), "ready");

    KZ::PostprocessClientSettings settings = pwtest::shortLimits(2);
    settings.protocol = "tcp";
    start(settings);
    std::vector<std::unique_ptr<KZ::PythonPostprocess>> postprocessors;
    postprocessors.push_back(counting());
    postprocessors.push_back(counting());
    for (const auto& postprocessor : postprocessors) {
        const int id = postprocessor->workerIdGet();
        EXPECT_FALSE(portInTheRange(pool->workerPortGet(id))) << pool->workerPortGet(id);
        const json result = countedFrame(*postprocessor);
        EXPECT_EQ(result.value("count", 0), 1) << result;
        EXPECT_EQ(result.value("pid", 0), pool->workerPidGet(id)) << result;
    }

    // A worker that died starts again on another port that the system picks.
    KZ::PythonPostprocess& first = *postprocessors[0];
    const int died = pool->workerPidGet(first.workerIdGet());
    ASSERT_EQ(::kill(died, SIGKILL), 0);
    const json result = countedFrame(first);
    EXPECT_NE(result.value("pid", 0), died) << result;
    EXPECT_EQ(result.value("pid", 0), pool->workerPidGet(first.workerIdGet())) << result;
    EXPECT_FALSE(portInTheRange(pool->workerPortGet(first.workerIdGet())));
}

TEST_F(PoolTest, IdleWorkersThatDieAreReapedAtOnceAndServeTheNextFrameWithoutWaitingForTheTimeOut)
{
    KZ::PostprocessClientSettings settings = pwtest::shortLimits(2);
    settings.socket_timeout_sec = 120.0f;  // a frame that waited for it would show
    start(settings);
    std::vector<std::unique_ptr<KZ::PythonPostprocess>> postprocessors;
    postprocessors.push_back(counting());
    postprocessors.push_back(counting());
    for (const auto& postprocessor : postprocessors) {
        EXPECT_EQ(countedFrame(*postprocessor).value("count", 0), 1);
    }

    const std::vector<int> killed = pwtest::workerPids(*pool);
    for (const int pid : killed) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    // Nothing is sent to them: the pool reaps them on its own, no zombie is left.
    for (const int pid : killed) {
        EXPECT_TRUE(pwtest::eventually([pid] { return pwtest::processGone(pid); })) << "worker " << pid;
    }
    for (const auto& postprocessor : postprocessors) {
        const auto started = std::chrono::steady_clock::now();
        const json result = countedFrame(*postprocessor);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_LT(waited, std::chrono::seconds(60))
            << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s for the frame";
        EXPECT_EQ(result.value("count", 0), 1) << result;  // a new process, the script loaded again
        EXPECT_EQ(result.value("pid", 0), pool->workerPidGet(postprocessor->workerIdGet())) << result;
    }
}

}  // namespace

namespace {

TEST(ProcessPool, ForkedChildThatExitsLeavesTheWorkersToTheParent)
{
    // The process's pool, made here with short limits (later calls ignore their arguments).
    KZ::PostprocessClient* pool = KZ::PostprocessClient::get_PostprocessClient(1, "tcp", "tmp", 512, 1.0f, 3.0f);
    ASSERT_EQ(pool, KZ::PostprocessClient::get_PostprocessClient(-1, "tcp", "tmp", 2048, 4.0f, 8.0f));
    const int worker = pool->workerPidGet(0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::exit(0);  // runs the exit handlers, the pool's destructor among them
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(pool->check_worker(0));
    EXPECT_EQ(pool->workerPidGet(0), worker);
}

}  // namespace
