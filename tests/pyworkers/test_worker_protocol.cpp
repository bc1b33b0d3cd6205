// The worker protocol: tensor and detail objects, the exchange's errors, and
// the secret that guards loading, forwarding and unloading.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_client_worker.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/pyworkers/pyworkers_test_support.h"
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
    const auto& bytes = object["data"].get_binary();
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_FALSE(bytes.has_subtype());
    float values[3];
    std::memcpy(values, bytes.data(), sizeof(values));
    EXPECT_EQ(values[2], 2.0f);

    const json details = KZ::PostprocessorWorker::tensor2details(tensor);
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
    quant.m_scales = {{0.5, 3}, {0.25, -2}};
    KZ::BasicTensor tensor(2, "boxes", {1, 1, 1, 2}, KZ_UINT8, quant);
    const json details = KZ::PostprocessorWorker::tensor2details(tensor);
    EXPECT_EQ(details["quantization"], json::array({0.0, 0}));
    EXPECT_EQ(details["quantization_parameters"]["scales"], json::array({0.5, 0.25}));
    EXPECT_EQ(details["quantization_parameters"]["zero_points"], json::array({3, -2}));
    EXPECT_EQ(details["quantization_parameters"]["quantized_dimension"], 3);
    EXPECT_EQ(KZ::PostprocessorWorker::tensor2json(tensor)["type"], "uint8");
}

class WorkerExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string directory;
        KZ::FileHelper::module_path(&directory, nullptr);
        settings.interpreter_path = kztest::g_python;
        settings.script_path = directory + "pproc_worker.py";
        settings.secret = "test-secret";
        settings.memory_limit_MB = 512;
        settings.time_limit_sec = 1.0f;
        settings.socket_timeout_sec = 2.0f;
    }

    KZ::PostprocessorWorkerSettings settings;
    zmq::context_t context;
};

TEST_F(WorkerExchange, TimeOutNamesTheCommand)
{
    KZ::PostprocessorWorker worker(settings, context, 6120, 1);
    const int pid = worker.pidGet();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(worker.check_worker());
    EXPECT_EQ(worker.get_time_limit(), 1.0f);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    pwtest::expectKZError([&] { worker.send_request({{"action", "get_info"}}); }, KZ::ERR_TIMEOUT,
                          "Python postprocessor: send_request: socket timeout; command=\"get_info\"");
    EXPECT_FALSE(worker.check_worker());  // stopped: alive, but not answering
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));  // even a stopped process is ended and reaped
}

TEST_F(WorkerExchange, RequestsWithoutTheSecretAreRefusedAndLoadNothing)
{
    kztest::ScratchDir scratch;
    const std::string marker = (scratch.path() / "imported").string();
    kztest::ScopedEnv marker_env("KZ_TEST_IMPORT_MARKER", marker);
    KZ::PostprocessorWorker worker(settings, context, 6120, 1);
    const int pid = worker.pidGet();

    for (const json& secret : {json(), json("wrong-secret"), json(12)}) {
        json request = {{"action", "add_pp"}, {"pp_path", pwtest::fixtureScript("marks_import.py")},
                        {"json_config", json::object()}};
        if (!secret.is_null()) {
            request["secret"] = secret;
        }
        const json reply = worker.send_request(request);
        EXPECT_EQ(reply["rv"], "Err") << reply;
        EXPECT_EQ(reply["err_code"], 7) << reply;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    const json forward = worker.send_request({{"action", "forward"}, {"pp_id", "pp1"}, {"tensor_list", json::array()},
                                              {"details_list", json::array()}});
    EXPECT_EQ(forward["err_code"], 7) << forward;

    // With the secret (as the worker object sends it) the script loads.
    const json loaded = worker.configure(pwtest::fixtureScript("marks_import.py"), json::object());
    EXPECT_EQ(loaded["rv"], "OK") << loaded;
    EXPECT_TRUE(std::filesystem::exists(marker));
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));
}

TEST_F(WorkerExchange, SecretTravelsInTheEnvironmentNotOnTheCommandLine)
{
    KZ::PostprocessorWorker worker(settings, context, 6120, 1);
    const int pid = worker.pidGet();
    const std::string command_line = kztest::readAll("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(command_line.find("test-secret"), std::string::npos);
    EXPECT_NE(command_line.find("--port_id"), std::string::npos);
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));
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
    ASSERT_EQ(::listen(holder, 4), 0);

    KZ::PostprocessorWorker worker(settings, context, 6120, 1);
    EXPECT_EQ(worker.portGet(), 6121);
    EXPECT_TRUE(worker.check_worker());
    const int pid = worker.pidGet();
    worker.stop_worker(true);
    EXPECT_TRUE(pwtest::processGone(pid));
    ::close(holder);
}

}  // namespace
