#pragma once
// Helpers of the Python worker tests: pools with short limits, fixture
// scripts, tensors, and the check that a worker process is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_client.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_tensor_structs.h"
#include "tests/streams/stream_test_helpers.h"

namespace pwtest {

using KZ::json;

inline std::string fixtureScript(const std::string& name)
{
    return std::string(KZ_TEST_SCRIPTS_DIR) + "/" + name;
}

// Short limits, so that the failure paths take seconds, not minutes.
inline KZ::PostprocessClientSettings shortLimits(int workers)
{
    KZ::PostprocessClientSettings settings;
    settings.worker_count = workers;
    settings.memory_limit_MB = 512;
    settings.time_limit_sec = 1.0f;
    settings.socket_timeout_sec = 3.0f;
    return settings;
}

// The model document of a Python post-processor.
inline json pythonDocument(const std::string& script, const json& extra = json::object())
{
    json entry = {{"PythonFile", script}};
    entry.update(extra);
    return {{"POST_PROCESS", json::array({entry})}};
}

template <typename T>
KZ::BasicTensor tensorOf(int32_t id, const std::string& name, const KZ::BasicTensor::shape_t& shape,
                         const std::vector<T>& values)
{
    KZ::BasicTensor tensor;
    tensor.alloc<T>(id, name, shape, KZ::BasicTensor::quant_params_t(), nullptr);
    std::copy(values.begin(), values.end(), tensor.data<T>());
    return tensor;
}

// A frame for the misbehave.py fixture: its first tensor selects the behaviour.
inline KZ::BasicTensorVector modeFrame(int mode)
{
    KZ::BasicTensorVector frame;
    frame.push_back(tensorOf<int32_t>(0, "mode", {1}, {mode}));
    return frame;
}

// True once no process of that id exists any more (ended and reaped).
inline bool processGone(int pid)
{
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Polls the condition until it holds or the (generous) limit passes; a hang guard, not a speed check.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Every worker process of the pool, in id order.
inline std::vector<int> workerPids(KZ::PostprocessClient& pool)
{
    std::vector<int> pids;
    for (const int id : pool.workerIdsGet()) {
        pids.push_back(pool.workerPidGet(id));
    }
    return pids;
}

// The command that runs `arguments` as the user nobody, a local user
// without any of the pool's secrets; empty when this process cannot switch
// users (it does not run as root, or setpriv is missing).
inline std::vector<std::string> asAnotherUser(const std::vector<std::string>& arguments)
{
    const char* const setpriv = "/usr/bin/setpriv";
    if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0) {
        return {};
    }
    std::vector<std::string> command = {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

using kztest::expectKZError;

}  // namespace pwtest
