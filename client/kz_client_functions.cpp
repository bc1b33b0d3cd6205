/*
 * Turns one-shot requests and model handling into calls on a Client. The free functions each build
 * a client from the server text, make one request and let it go, so they share no state and pay
 * for the set-up every time. The model search fetches the server's list and tests entries in list
 * order until one meets the query. The two model classes instead keep one client, whose stream is
 * opened in the constructor and serves every later frame.
 */
#include "client/kz_client_functions.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"

#ifndef KZ_CLIENT_BUILD_ID
// Stands in when the build defines no identifier; versionGet then gives "1.4.0.0000000".
#define KZ_CLIENT_BUILD_ID "0000000"
#endif

namespace KZ {

namespace {

std::shared_ptr<Client> defaultClient(const std::string& server)
{
    // The returned pointer is a temporary in the callers, so the client lasts until the request's
    // full expression ends.
    return Client::create(server, DEFAULT_CONNECTION_TIMEOUT_MS, DEFAULT_INFERENCE_TIMEOUT_MS);
}

char upper(char c)
{
    // toupper is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be; hence the cast first.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Whether needle occurs in haystack, comparing characters in upper case.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return upper(a) == upper(b); }) != haystack.end();
}

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test must come first: this form of std::equal would read past the end of a shorter
    // b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(x) == upper(y);
           });
}

// Whether a tri-state criterion admits a model that has (or lacks) the property.
bool triStateAdmits(ModelQuery::TriState wanted, bool has)
{
    // For No, the inner comparison is false, so it admits exactly the models where has is false.
    return wanted == ModelQuery::Dont_care || (wanted == ModelQuery::Yes) == has;
}

bool modelMatchesOrRaises(const ModelInfo& model, const ModelQuery& query)
{
    const ModelParamsReadAccess& params = model.extended_params;
    // A nameless entry is refused because modelFind reports "no match" by an empty name.
    if (model.name.empty() || (!query.model_name.empty() && !containsIgnoringCase(model.name, query.model_name))) {
        return false;
    }
    // Parameters are read only for criteria that are set, so an unreadable value cannot rule out a
    // model nobody asked about on that point. Unlike the name, the whole text must agree.
    if (!query.device_type.empty() && !equalIgnoringCase(query.device_type, params.DeviceType_get(0))) {
        return false;
    }
    if (!query.runtime_agent.empty() && !equalIgnoringCase(query.runtime_agent, params.RuntimeAgent_get(0))) {
        return false;
    }
    // "InputQuantEn", else "ModelQuantEn" of the model's element 0.
    if (query.model_quantized != ModelQuery::Dont_care &&
        !triStateAdmits(query.model_quantized, params.InputQuantEn_get(0))) {
        return false;
    }
    // Judged by the name alone and case-sensitively: "net_pruned" counts as pruned, "net_Pruned"
    // does not.
    return triStateAdmits(query.model_pruned, model.name.find("pruned") != std::string::npos);
}

// A model whose value for a criterion cannot be read (a number where a text
// belongs) matches nothing; the models after it are still looked at.
bool modelMatches(const ModelInfo& model, const ModelQuery& query)
{
    try {
        return modelMatchesOrRaises(model, query);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void modelzooListGet(const std::string& server, std::vector<ModelInfo>& list)
{
    defaultClient(server)->modelzooListGet(list);
}

json systemInfo(const std::string& server)
{
    return defaultClient(server)->systemInfo();
}

json devCtrl(const std::string& server, const json& args)
{
    return defaultClient(server)->devCtrl(args);
}

json traceManage(const std::string& server, const json& args)
{
    return defaultClient(server)->traceManage(args);
}

json modelZooManage(const std::string& server, const json& args)
{
    return defaultClient(server)->modelZooManage(args);
}

void shutdown(const std::string& server)
{
    defaultClient(server)->shutdown();
}

json labelDictionary(const std::string& server, const std::string& model_name)
{
    return defaultClient(server)->labelDictionary(model_name);
}

bool serverPing(const std::string& server)
{
    try {
        // The quiet flag covers the request only; the catch is still needed for a failure while
        // the client is created.
        return defaultClient(server)->ping(0.0, true);
    } catch (...) {
        return false;
    }
}

ModelInfo modelFind(const std::string& server, const ModelQuery& query)
{
    try {
        std::vector<ModelInfo> models;
        modelzooListGet(server, models);
        for (const ModelInfo& model : models) {
            if (modelMatches(model, query)) {
                // The list ends with this block, so the match leaves as an entry of its own.
                ModelInfo copy;
                copy.name = model.name;
                copy.extended_params = ModelParams<ModelParamsWriteAccess>(model.extended_params.documentGet());
                return copy;
            }
        }
    } catch (...) {
        // Unreachable server, refused request, unreadable document: no match.
    }
    return ModelInfo();
}

std::string versionGet()
{
    return std::string("1.4.0.") + KZ_CLIENT_BUILD_ID;
}

std::string errorCheck(const json& result)
{
    // The last argument asks for the text to be returned instead of raised.
    return JsonHelper::errorCheck(result, "", false);
}

AIModel::AIModel(const std::string& server, const std::string& model_name, const ModelParamsReadAccess& model_params,
                 uint64_t connection_timeout_ms, uint64_t inference_timeout_ms)
    : m_client(Client::create(server, connection_timeout_ms, inference_timeout_ms))
{
    m_client->openStream(model_name, 0, model_params.documentGet());
}

void AIModel::predict(const std::vector<std::vector<char>>& inputs, json& result)
{
    // Without the lock, a second caller of the HTTP client could find the first one's temporary
    // observer installed and be refused as a streaming client.
    const std::lock_guard<std::mutex> lock(m_predict_mutex);
    m_client->predict(inputs, result);
}

AIModelAsync::AIModelAsync(const std::string& server, const std::string& model_name, const Client::callback_t& observer,
                           const ModelParamsReadAccess& model_params, uint64_t frame_queue_depth,
                           uint64_t connection_timeout_ms, uint64_t inference_timeout_ms)
    : m_client(Client::create(server, connection_timeout_ms, inference_timeout_ms))
{
    m_client->openStream(model_name, frame_queue_depth, model_params.documentGet());
    // Must be in place before the first predict: the HTTP client refuses to send a frame without
    // an observer.
    m_client->resultObserve(observer);
}

AIModelAsync::~AIModelAsync()
{
    try {
        // An exception leaving a destructor would end the program, so a time-out or stream error
        // is dropped here; call waitCompletion first to learn of it.
        m_client->dataEnd();
    } catch (...) {
    }
}

void AIModelAsync::setCallback(const Client::callback_t& observer)
{
    m_client->resultObserve(observer);
}

void AIModelAsync::predict(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                           const Client::wait_prelude_t& before_wait)
{
    // Once its stream has failed, the HTTP client returns from here without sending or raising;
    // lastError tells.
    m_client->dataSend(inputs, frame_info, before_wait);
}

void AIModelAsync::setRunObserver(const Client::run_observer_t& run)
{
    m_client->resultRunObserve(run);
}

int32_t AIModelAsync::outstandingResultsCountGet()
{
    // In the HTTP client, a frame still counts while the observer is handling its result.
    return m_client->outstandingResultsCountGet();
}

std::string AIModelAsync::lastError()
{
    return m_client->lastError();
}

void AIModelAsync::waitCompletion()
{
    m_client->dataEnd();
    // dataEnd can return normally on a stream that has already failed, so the stored error is
    // checked as well.
    const std::string error = m_client->lastError();
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

}  // namespace KZ
