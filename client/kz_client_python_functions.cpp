/*
 * Binds the client library's server-wide calls as functions of a Python module. A call that has to
 * wait for a server or a network scan runs inside interruptibleRun, either through a named helper
 * above the table or through released() in a lambda, while get_version and check_error are bound
 * directly and keep the interpreter lock. pybind11 turns the arguments into C++ values before a
 * body starts and turns the result into Python objects after it returns, so both conversions
 * happen with the lock held. No state is kept between calls.
 */
#include "client/kz_client_python_functions.h"

#include <pybind11/stl.h>

#include <nlohmann/json.hpp>
#include <pybind11_json/pybind11_json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "Core/kz_core_python_error_check.h"
#include "Core/kz_core_python_json_argument.h"
#include "Core/kz_core_python_interruptible.h"
#include "client/kz_client.h"
#include "client/kz_client_functions.h"
#include "client/kz_server_discovery.h"

namespace py = pybind11;

namespace KZPython {

namespace {

using scan_result_t = std::vector<std::pair<std::string, KZ::DetectionStatus>>;

std::vector<KZ::ModelInfo> modelzooList(const std::string& server)
{
    // The list is a local that the unlocked call fills by reference: no other Python thread can
    // reach it, and it becomes a Python list only after the lock is back.
    std::vector<KZ::ModelInfo> models;
    interruptibleRun([&] { KZ::modelzooListGet(server, models); });
    return models;
}

KZ::ModelInfo modelFind(const std::string& server, const KZ::ModelQuery& query)
{
    // The query is copied first: another Python thread may change the
    // object while the search runs without the interpreter lock.
    const KZ::ModelQuery criteria = query;
    return interruptibleRun([&] { return KZ::modelFind(server, criteria); });
}

scan_result_t subnetScan(const std::string& subnet, const std::string& netmask)
{
    // Both strings are C++ copies made while the arguments were loaded, so the unlocked scan
    // touches no Python object. The vector of pairs reaches Python as a list of (host, status)
    // tuples.
    return interruptibleRun([&] { return KZ::detectSubnetServers(subnet, netmask); });
}

scan_result_t hostnameScan(const std::string& pattern, int32_t range_start, int32_t range_end, int32_t numeral_width)
{
    return interruptibleRun(
        [&] { return KZ::detectHostnameServers(pattern, range_start, range_end, numeral_width); });
}

// Runs call with the interpreter lock released: every control call waits on
// the network, and other Python threads run meanwhile; Ctrl-C ends the wait.
template <typename Call>
auto released(Call&& call)
{
    // The plain auto return type hands the result back by value, and becomes void when the call
    // returns nothing, so one helper serves both the requests with an answer and shutdown.
    return interruptibleRun(std::forward<Call>(call));
}

}  // namespace

void clientModuleFunctionsDefine(py::module_& module)
{
    module.def("get_version", &KZ::versionGet, "Get API version");
    module.def("get_modelzoo_list", &modelzooList, "Get list of available models in local model zoo");
    module.def("find_model", &modelFind, "Find a model matching a set of attributes in local model zoo");
    module.def("check_error", &inferenceErrorCheck, "Check given AI server Json response for run-time errors");
    module.def(
        "system_info", [](const std::string& server) { return released([&] { return KZ::systemInfo(server); }); },
        "Return host system information dictionary");
    module.def(
        "dev_ctrl",
        [](const std::string& server, const JsonArgument& request) {
            // The request became a JsonArgument while the lock was still held; the unlocked part
            // only passes its value on. trace_manage and zoo_manage follow the same order.
            return released([&] { return KZ::devCtrl(server, request.value); });
        },
        "Low level control for Tarn devices");
    module.def(
        "trace_manage",
        [](const std::string& server, const JsonArgument& request) {
            return released([&] { return KZ::traceManage(server, request.value); });
        },
        "Tracing facility management");
    module.def(
        "zoo_manage",
        [](const std::string& server, const JsonArgument& request) {
            return released([&] { return KZ::modelZooManage(server, request.value); });
        },
        "Model zoo management");
    // The inner lambda has no return statement, so Python gets None here, unlike the other control
    // calls, which hand back the server call's result.
    module.def(
        "shutdown", [](const std::string& server) { released([&] { KZ::shutdown(server); }); },
        "Send shutdown request to AI server");
    module.def(
        "ping", [](const std::string& server) { return released([&] { return KZ::serverPing(server); }); },
        "Ping server with an instantaneous command");
    module.def("detect_subnet_servers", &subnetScan, "Scan the defined subnet for TARN servers");
    // pybind11 wants names for all arguments of a function or for none, so the default for
    // numeral_width obliges the other three to be named too. A call with ("cam", 1, 4) passes a
    // width of 3.
    module.def("detect_hostname_servers", &hostnameScan,
               "Scan the network for TARN servers with hostnames matching the prefix and range", py::arg("pattern"),
               py::arg("range_start"), py::arg("range_end"), py::arg("numeral_width") = 3);
}

}  // namespace KZPython
