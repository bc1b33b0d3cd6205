#pragma once
// The client side of the cloud model-zoo service: asks whether a cached model
// is current and downloads a model archive into a file, with retries and
// time-outs, turning the service's failures into the system's errors.
//
// The access token travels only in the "token" request header: it is never
// put into a URL, an error text or a trace.

#include <cstdint>
#include <functional>
#include <string>

#include "Core/kz_http_session.h"

class CloudSession {
public:
    enum check_result : int {
        UpToDate = 0,    // the cached copy is current
        Outdated = 1,    // the service has a newer version
        NoResponse = 2,  // no reply, or 5xx, after every attempt
    };

    static constexpr int maxAttempts = 5;
    static constexpr const char* protocolVersion = "1.4.0";

    // The address must use https, or plain http to the local host only (the
    // token and downloaded code would otherwise travel in the clear), and
    // carry no credentials, query or fragment; a token with line breaks or
    // other control characters is refused. Both raise before any request.
    CloudSession(const std::string& token, const std::string& base_address, int timeout_ms);

    // Asks whether the copy with this checksum is current. Every attempt has
    // a fifth of the time-out.
    check_result modelCheck(const std::string& model_name, const std::string& checksum);

    // Writes the model's archive into the file at path (emptied first); its
    // size must match the reply's Content-Length. An archive larger than
    // max_bytes (by its announced length, or counted as it arrives) is
    // refused at once, without retries, and the file is emptied.
    void modelDownload(const std::string& model_name, const std::string& path, uint64_t max_bytes = UINT64_MAX);

    // Runs request up to maxAttempts times while there is no reply or the
    // service fails (5xx); other failures are raised at once. With
    // return_on_server_failure the last such reply is returned instead.
    KZ::HttpResponse make_request(const std::function<KZ::HttpResponse()>& request, const std::string& description,
                                  bool return_on_server_failure);

private:
    [[noreturn]] void failureReport(const KZ::HttpResponse& response, const std::string& description);

    std::string m_base_address;
    KZ::HttpSession m_session;
    int m_connect_timeout_ms;
    int m_timeout_ms;
};
