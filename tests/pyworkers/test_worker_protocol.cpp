// The worker protocol: tensor and detail objects, the exchange's errors, the
// proofs that guard loading, forwarding and unloading, and other programs on
// a worker port.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_client_auth.h"
#include "Core/PrePostProcessors/kz_postprocess_client_worker.h"
#include "Core/PrePostProcessors/kz_postprocess_python.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/pyworkers/pyworkers_test_support.h"
#include "tests/support/kz_helper_process.h"
#include "tests/support/kz_python_helpers.h"
#include "tests/support/kz_test_support.h"

namespace {

using KZ::json;

TEST(WorkerProtocol, TensorAndDetailObjectOfAPerTensorQuantisedTensor)
{
    const KZ::BasicTensor tensor = pwtest::tensorOf<float>(7, "scores", {1, 3}, {0.5f, -1.0f, 2.0f});
    const json object = KZ::PostprocessorWorker::tensor2json(tensor);
    EXPECT_EQ(object["nd"], true);
    EXPECT_EQ(object["kind"], "");
    EXPECT_EQ(object["type"], "float32");
    EXPECT_EQ(object["shape"], json::array({1, 3}));
    ASSERT_TRUE(object["data"].is_binary());
    // Three float32 values of 4 bytes each make the 12 bytes checked below.
    const auto& bytes = object["data"].get_binary();
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_FALSE(bytes.has_subtype());
    float values[3];
    // Copied instead of cast, because a byte buffer carries no promise of float alignment.
    std::memcpy(values, bytes.data(), sizeof(values));
    EXPECT_EQ(values[2], 2.0f);

    const json details = KZ::PostprocessorWorker::tensor2details(tensor);
    // nlohmann::json turns a braced list into an object only if every element is a pair that
    // starts with a string. So {1, 3} stays an array while the value of quantization_parameters
    // becomes an object. A tensor made without quantisation reports scale 1.0, zero point 0 and
    // dimension -1.
    const json expected = {{"name", "scores"},
                           {"index", 7},
                           {"shape", {1, 3}},
                           {"shape_signature", {1, 3}},
                           {"dtype", "float32"},
                           {"quantization", {1.0, 0}},
                           {"quantization_parameters",
                            {{"scales", {1.0}}, {"zero_points", {0}}, {"quantized_dimension", -1}}},
                           {"sparsity_parameters", ""}};
    EXPECT_EQ(details, expected);
}

TEST(WorkerProtocol, DetailObjectOfAPerAxisQuantisedTensor)
{
    KZ::BasicTensor::quant_params_t quant;
    quant.m_axis = 3;
    // Each entry pairs a scale with its zero point, one for each of the two elements along axis 3.
    // The detail object splits them into parallel arrays, so the order must be kept: [0.5, 0.25]
    // beside [3, -2].
    quant.m_scales = {{0.5, 3}, {0.25, -2}};
    KZ::BasicTensor tensor(2, "boxes", {1, 1, 1, 2}, KZ_UINT8, quant);
    const json details = KZ::PostprocessorWorker::tensor2details(tensor);
    // One pair cannot describe several scales, so the short form is set to 0.0 and 0 and the real
    // values appear only in quantization_parameters.
    EXPECT_EQ(details["quantization"], json::array({0.0, 0}));
    EXPECT_EQ(details["quantization_parameters"]["scales"], json::array({0.5, 0.25}));
    EXPECT_EQ(details["quantization_parameters"]["zero_points"], json::array({3, -2}));
    EXPECT_EQ(details["quantization_parameters"]["quantized_dimension"], 3);
    EXPECT_EQ(KZ::PostprocessorWorker::tensor2json(tensor)["type"], "uint8");
}

// GoogleTest builds a new fixture object for each test, so no context or keeper is shared between
// tests. The workers are locals of the test bodies and therefore go before the context and keeper
// they refer to.
class WorkerExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string directory;
        KZ::FileHelper::module_path(&directory, nullptr);
        settings.interpreter_path = kztest::g_python;
        settings.script_path = directory + "pproc_worker.py";
        settings.memory_limit_MB = 512;
        settings.time_limit_sec = 1.0f;
        settings.socket_timeout_sec = 2.0f;
    }

    KZ::PostprocessorWorkerSettings settings;
    zmq::context_t context;
    KZ::WorkerProcessKeeper keeper;
};

TEST_F(WorkerExchange, TimeOutNamesTheCommand)
{
    KZ::PostprocessorWorker worker(settings, context, keeper, 6120, 1);
    const int pid = worker.pidGet();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(worker.check_worker());
    EXPECT_EQ(worker.get_time_limit(), 1.0f);
    // SIGSTOP keeps the process and its socket in existence but silent, so the request runs into
    // the timeout instead of failing because the process is gone.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    pwtest::expectKZError([&] { worker.send_request({{"action", "get_info"}}); }, KZ::ERR_TIMEOUT,
                          "Python postprocessor: send_request: socket timeout; command=\"get_info\"");
    EXPECT_FALSE(worker.check_worker());  // stopped: alive, but not answering
    // A stopped process cannot answer a request to quit, and a SIGTERM would stay pending until it
    // continued. Only SIGKILL ends it in this state.
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));  // even a stopped process is ended and reaped
}

// The secret a worker process was started with, from its environment.
std::string workerSecretOf(int pid)
{
    // The kernel presents the environment as NAME=value entries, each ended by a NUL byte, so the
    // text is cut at NULs and not at line ends.
    const std::string environment = kztest::readAll("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = std::string(KZ::kWorkerSecretVariable) + "=";
    size_t at = 0;
    while (at < environment.size()) {
        const size_t end = environment.find('\0', at);
        // If the last entry has no NUL, end is npos and the length is huge; substr then cuts it to
        // the rest of the text.
        const std::string entry = environment.substr(at, end - at);
        // The prefix includes the equals sign, so a variable whose name merely begins the same way
        // does not match.
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            return entry.substr(prefix.size());
        }
        at = end == std::string::npos ? environment.size() : end + 1;
    }
    // An empty result means the variable was not found, so a check for 64 characters catches that
    // case too.
    return std::string();
}

// The request is taken by value, so one base request can be reused for many variants. The action
// is passed separately from the request's own "action" field, which lets a test attach a token
// made for a different action.
json tokenized(json request, const std::string& secret, uint64_t sequence, const std::string& action)
{
    request["seq"] = sequence;
    request["auth"] = json::binary_t(KZ::requestTokenGet(secret, sequence, action));
    return request;
}

TEST_F(WorkerExchange, RequestsWithoutAFreshTokenAreRefusedAndLoadNothing)
{
    kztest::ScratchDir scratch;
    const std::string marker = (scratch.path() / "imported").string();
    // Has to be set before the worker is created, since a child process receives its environment
    // when it starts.
    kztest::ScopedEnv marker_env("KZ_TEST_IMPORT_MARKER", marker);
    KZ::PostprocessorWorker worker(settings, context, keeper, 6120, 1);
    const int pid = worker.pidGet();
    const std::string secret = workerSecretOf(pid);
    ASSERT_EQ(secret.size(), 64u);

    const json add = {{"action", "add_pp"}, {"pp_path", pwtest::fixtureScript("marks_import.py")},
                      {"json_config", json::object()}};
    const json challenge = json::binary_t(std::vector<uint8_t>(32, 7));
    // get_info is answered without a token and returns a proof for the challenge. That proof is
    // used below as a false token.
    const json proof = worker.send_request({{"action", "get_info"}, {"challenge", challenge}})["data"]["proof"];
    ASSERT_TRUE(proof.is_binary());
    json the_secret_itself = add;
    the_secret_itself["secret"] = secret;
    json reflected_proof = add;  // what the worker itself hands out is no token
    reflected_proof["seq"] = 1;
    reflected_proof["auth"] = proof;
    const json refused[] = {
        add,
        the_secret_itself,
        tokenized(add, "another-secret", 1, "add_pp"),
        tokenized(add, secret, 1, "forward"),  // a token of another action
        tokenized(add, secret, 0, "add_pp"),   // numbers start above 0
        reflected_proof,
    };
    for (const json& request : refused) {
        // A refusal arrives as an ordinary reply with rv "Err"; send_request does not throw for it
        // as it does for a timeout.
        const json reply = worker.send_request(request);
        // The replace handler keeps dump from throwing on invalid UTF-8 while the failure message
        // is built.
        EXPECT_EQ(reply["rv"], "Err") << request.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(reply["err_code"], 7) << reply;
    }
    // Error replies alone would not show that the script stayed unloaded. The same marker has to
    // exist after the accepted request below, which proves that this check can fail.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A fresh token loads the script; the same token again is refused.
    const json fresh = tokenized(add, secret, 5, "add_pp");
    EXPECT_EQ(worker.send_request(fresh)["rv"], "OK");
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(worker.send_request(fresh)["err_code"], 7);
    EXPECT_EQ(worker.send_request(tokenized(add, secret, 4, "add_pp"))["err_code"], 7);
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));
}

TEST_F(WorkerExchange, EachProcessHasItsOwnSecretOutsideItsCommandLine)
{
    KZ::PostprocessorWorker worker(settings, context, keeper, 6120, 1);
    const int first = worker.pidGet();
    const std::string first_secret = workerSecretOf(first);
    ASSERT_EQ(first_secret.size(), 64u);
    // On a usual Linux system other users can read a process's command line but not its
    // environment, so the secret must not appear here.
    const std::string command_line = kztest::readAll("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_EQ(command_line.find(first_secret), std::string::npos);
    // Shows that the command line was really read; an empty text would also pass the check above.
    EXPECT_NE(command_line.find("--port_id"), std::string::npos);

    worker.restart_worker(1);
    const int second = worker.pidGet();
    EXPECT_TRUE(pwtest::processGone(first));
    EXPECT_NE(workerSecretOf(second), first_secret);
    const std::string script = pwtest::fixtureScript("tensor_stats.py");
    // Loading needs a token made from the secret of the running process, so an OK here shows that
    // the client switched to the new secret on restart.
    const json loaded = worker.configure(script, pwtest::pythonDocument(script));
    EXPECT_EQ(loaded["rv"], "OK") << loaded;
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(second));
}

// Another program on a worker port, started before the pool and stopped with the test.
class Squatter {
public:
    Squatter(int port, const std::string& mode)
        : m_log(m_scratch.path() / "requests.jsonl"),
          m_process({kztest::g_python, pwtest::fixtureScript("squatter.py"), std::to_string(port), m_log.string(),
                     mode})
    {
        // Blocks until the helper reports itself ready, so the code under test does not start
        // ahead of it.
        EXPECT_EQ(m_process.readLine(), "ready");
    }

    // Every request it received.
    std::vector<json> requests()
    {
        // The helper is stopped before its log is read, so no line can be added or half written
        // meanwhile. The squatter no longer holds its port after this call.
        m_process.stop();
        std::vector<json> received;
        // No log file means that no request arrived, which is a valid result and not an error.
        if (!std::filesystem::exists(m_log)) {
            return received;
        }
        std::istringstream lines(kztest::readAll(m_log));
        for (std::string line; std::getline(lines, line);) {
            received.push_back(json::parse(line));
        }
        return received;
    }

private:
    // The order of these members matters. The log path is built from the directory and the process
    // is given the log path; on destruction the process goes first and the directory last.
    kztest::ScratchDir m_scratch;
    std::filesystem::path m_log;
    kztest::HelperProcess m_process;
};

// Nothing that carries or comes from a worker's secret reached the squatter.
void expectNothingSecretReached(const std::vector<json>& requests)
{
    for (const json& request : requests) {
        // A request without an action reads as "" and fails here too. An empty list passes, so a
        // test that expects traffic has to check for it separately.
        EXPECT_EQ(request.value("action", ""), "get_info") << request;
        for (const char* key : {"secret", "auth", "seq", "pp_path", "tensor_list"}) {
            EXPECT_FALSE(request.contains(key)) << key << " in " << request;
        }
    }
}

TEST(WorkerPortSquatter, GetsNoSecretAndNoFrameAndForgesNoResult)
{
    Squatter squatter(6120, "forge");
    {
        // The pool lives in this inner block so that it is destroyed before the squatter's log is
        // read; requests sent during shutdown are then covered as well.
        KZ::PostprocessClientSettings settings = pwtest::shortLimits(1);
        settings.protocol = "tcp";  // where another program can listen first
        KZ::PostprocessClient pool(settings);
        EXPECT_EQ(pool.workerPortGet(0), 6121);
        KZ::PythonPostprocess postprocessor(pool);
        postprocessor.configure(KZ::ModelParamsReadAccess(pwtest::pythonDocument(pwtest::fixtureScript("misbehave.py"))));
        for (int frame = 0; frame < 3; ++frame) {
            KZ::BasicTensorVector tensors = pwtest::modeFrame(0);
            const json result = postprocessor.forward(tensors);
            EXPECT_FALSE(result.contains("forged")) << result;
            // The script reports its process id, which ties each result to the pool's own worker.
            // A result without a pid reads as 0 and does not match.
            EXPECT_EQ(result.value("pid", 0), pool.workerPidGet(0)) << result;
        }
    }
    expectNothingSecretReached(squatter.requests());
}

TEST(WorkerPortSquatter, ProcessThatDoesNotProveItselfIsRefused)
{
    // A worker that reports the squatter's port as its own (the pool skips
    // the held port and then asks for any port): only a challenge reaches
    // the squatter, and the start fails.
    const kztest::ScopedEnv claimed("KZ_TEST_CLAIMED_PORT", "6219");
    const struct {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"forge", "it did not prove that it holds the worker's secret"},
        {"deep", "nesting deeper than 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Squatter squatter(6219, c.mode);
        KZ::PostprocessorWorkerSettings settings;
        settings.interpreter_path = kztest::g_python;
        settings.script_path = pwtest::fixtureScript("lying_worker.py");
        settings.socket_timeout_sec = 3.0f;
        zmq::context_t context;
        KZ::WorkerProcessKeeper keeper;
        // From 6219 with step 4 the port sequence has a single entry, so the held port uses it up
        // at once and the start goes on to ask for any port.
        pwtest::expectKZError([&] { KZ::PostprocessorWorker worker(settings, context, keeper, 6219, 4); },
                              KZ::ERR_OPERATION_FAILED, c.reason);
        const std::vector<json> requests = squatter.requests();
        // Guards requests[0] below and makes sure that the squatter was really contacted, without
        // which the secrecy check would prove nothing.
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests[0].contains("challenge")) << requests[0];
        expectNothingSecretReached(requests);
    }
}

TEST_F(WorkerExchange, PortHeldByAnotherProgramIsSkipped)
{
    // Another program listens on 6120 (plain TCP, no worker protocol).
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    const int reuse = 1;  // connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6120);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    // Binding alone would not hold the port: on Linux two sockets that both set SO_REUSEADDR can
    // bind the same address as long as neither is listening.
    ASSERT_EQ(::listen(holder, 4), 0);

    KZ::PostprocessorWorker worker(settings, context, keeper, 6120, 1);
    // With step 1 the port after the held 6120 is 6121.
    EXPECT_EQ(worker.portGet(), 6121);
    EXPECT_TRUE(worker.check_worker());
    const int pid = worker.pidGet();
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));
    ::close(holder);
}

}  // namespace
