#pragma once
// Ready-made operations of the client library: one free function per
// control request (each makes a client of its own for one call), a model
// search over a server's zoo, the library version, the error check of a
// result, and two model classes that hold one client for one model.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/kz_client.h"

namespace KZ {

// Criteria of a model search; empty texts and Dont_care leave a criterion out.
struct ModelQuery {
    enum TriState : int32_t { Yes = 0, No = 1, Dont_care = 2 };

    std::string model_name;
    std::string device_type;
    std::string runtime_agent;
    TriState model_quantized = Dont_care;
    TriState model_pruned = Dont_care;
};

void modelzooListGet(const std::string& server, std::vector<ModelInfo>& list);
json systemInfo(const std::string& server);
json devCtrl(const std::string& server, const json& args);
json traceManage(const std::string& server, const json& args);
json modelZooManage(const std::string& server, const json& args);
void shutdown(const std::string& server);
json labelDictionary(const std::string& server, const std::string& model_name);
// True when the server answers an instantaneous request; false on any failure.
bool serverPing(const std::string& server);
// A copy of the first model of the server's list that meets the query; an
// entry with an empty name when none does or anything fails (never raises).
ModelInfo modelFind(const std::string& server, const ModelQuery& query);
// "1.4.0." followed by the seven-character build identifier.
std::string versionGet();
// The error text of a failed result, empty for anything else.
std::string errorCheck(const json& result);

// Frame-by-frame inference of one model, each call waiting for its result.
class AIModel {
public:
    AIModel(const std::string& server, const std::string& model_name, const ModelParamsReadAccess& model_params,
            uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);

    // One frame, one buffer per model input; raises the result's error text.
    // Calls from several threads take turns: the stream carries one frame and
    // its result at a time.
    void predict(const std::vector<std::vector<char>>& inputs, json& result);

private:
    std::shared_ptr<Client> m_client;
    std::mutex m_predict_mutex;  // one frame at a time on the stream
};

// Streamed inference of one model: frames go out with predict, results reach
// the observer on the client's receive thread.
class AIModelAsync {
public:
    AIModelAsync(const std::string& server, const std::string& model_name, const Client::callback_t& observer,
                 const ModelParamsReadAccess& model_params, uint64_t frame_queue_depth,
                 uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);
    // Waits for the results still due; lets nothing escape.
    ~AIModelAsync();
    AIModelAsync(const AIModelAsync&) = delete;
    AIModelAsync& operator=(const AIModelAsync&) = delete;

    void setCallback(const Client::callback_t& observer);
    // As Client::resultRunObserve: install before the first predict.
    void setRunObserver(const Client::run_observer_t& run);
    // before_wait as for Client::dataSend.
    void predict(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                 const Client::wait_prelude_t& before_wait = Client::wait_prelude_t());
    int32_t outstandingResultsCountGet();
    std::string lastError();
    // Waits until every frame sent has its result; raises std::runtime_error
    // with the stream's error text when it failed.
    void waitCompletion();

private:
    std::shared_ptr<Client> m_client;
};

}  // namespace KZ
