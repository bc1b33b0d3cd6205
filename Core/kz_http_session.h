#pragma once
// A small HTTP(S) client over libcurl: one easy handle reused for a series of
// requests, with headers, URL, time-outs, GET, POST and download into a
// stream. HTTPS certificates and host names are always verified; only the
// http and https protocols are allowed and redirects are not followed. On a
// thread with an interruption check (Utilities/kz_wait_interruption.h, a
// Python call's: Ctrl-C) a request runs it about once a second; what it
// throws ends the request and is raised.

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>

namespace KZ {

struct HttpResponse {
    long status_code = 0;     // 0: no complete HTTP reply (see error)
    std::string text;         // body of a GET or POST (not of a download)
    std::string status_line;  // e.g. "HTTP/1.1 404 Not Found"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string error;                           // why no complete reply arrived
    bool too_large = false;  // a download stopped: its body was announced or found larger than allowed

    // The header's value, or nullptr; the name compares without regard to case.
    const std::string* header(const std::string& name) const;
};

class HttpSession {
public:
    // Largest body kept as text; a longer one fails the request.
    static constexpr size_t maxTextBytes = 1 << 20;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void setUrl(const std::string& url) { m_url = url; }
    // Sets or replaces a request header; an empty value is still sent.
    // Names and values with line breaks or other control characters are
    // refused (std::invalid_argument, without the value in the text).
    void setHeader(const std::string& name, const std::string& value);
    // Milliseconds, at least 1 (libcurl reads 0 as "no limit").
    void setConnectTimeoutMs(long ms);
    void setTimeoutMs(long ms);

    HttpResponse get();
    HttpResponse post(const std::string& body);
    // GET whose 2xx body goes to out; other bodies are dropped. A body
    // announced (Content-Length) larger than max_bytes is refused before any
    // byte is written, and one that grows beyond it is cut off there; either
    // way the reply is marked too_large and counts as no reply.
    HttpResponse download(std::ostream& out, uint64_t max_bytes = UINT64_MAX);

    // Percent-encoding of every byte but letters, digits and "-._~".
    static std::string urlEncode(const std::string& text);

private:
    using BodySink = std::function<bool(long status, const char* data, size_t size)>;
    // max_body_bytes: the largest body libcurl accepts by its announced
    // length (UINT64_MAX: any).
    HttpResponse perform(bool post, const std::string* body, const BodySink& sink,
                         uint64_t max_body_bytes = UINT64_MAX);

    void* m_curl;  // CURL*, kept out of this header
    std::string m_url;
    std::map<std::string, std::string> m_headers;
    long m_connect_timeout_ms = 0;
    long m_timeout_ms = 0;
};

}  // namespace KZ
