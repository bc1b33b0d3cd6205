#pragma once
// Helpers of the WebSocket client tests: the raw-socket server stand-in
// (tests/websocket/ws_standin.py) with the events it reports, a collector of
// the messages a client's callback receives, and a flag that the worker's end
// sets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/kz_websocket_client.h"
#include "tests/support/kz_helper_process.h"

namespace kzws {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Generous limit for anything a test waits for; the normal case takes milliseconds.
constexpr std::chrono::seconds kPatience(20);

class StandIn {
public:
    explicit StandIn(const std::string& scenario)
        : m_process(std::vector<std::string>{"/usr/bin/python3", KZ_WS_STANDIN, scenario})
    {
        m_port = m_process.readLine();
        if (m_port.empty()) {
            throw std::runtime_error("the WebSocket stand-in did not start");
        }
    }

    std::string url() const { return "ws://127.0.0.1:" + m_port + "/v1/stream"; }
    const std::string& port() const { return m_port; }

    // The next reported event that satisfies wanted; null when none came in time.
    json nextEvent(const std::function<bool(const json&)>& wanted)
    {
        const auto limit = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < limit) {
            const std::string line = m_process.readLine(kPatience);
            if (line.empty()) {
                break;
            }
            json event = json::parse(line);
            if (wanted(event)) {
                return event;
            }
        }
        return json();
    }

    json nextEvent(const std::string& kind)
    {
        return nextEvent([&](const json& event) { return event.at("event") == kind; });
    }

    // The client frames reported until (and with) the first close frame.
    std::vector<json> framesUntilClose()
    {
        std::vector<json> frames;
        for (;;) {
            json event = nextEvent("frame");
            if (event.is_null()) {
                return frames;
            }
            frames.push_back(event);
            if (event.at("opcode") == 8) {
                return frames;
            }
        }
    }

private:
    kztest::HelperProcess m_process;
    std::string m_port;
};

// Collects what a client's callback receives.
class Inbox {
public:
    KZ::WebSocketClient::callback_t callback()
    {
        return [this](const Bytes& message) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.push_back(message);
            m_changed.notify_all();
        };
    }

    // The messages once at least count arrived (or the patience ran out).
    std::vector<Bytes> await(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, kPatience, [&] { return m_messages.size() >= count; });
        return m_messages;
    }

    std::vector<Bytes> messages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Bytes> m_messages;
};

// Set by the client's end observer.
class EndFlag {
public:
    std::function<void()> observer()
    {
        return [this] {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ended = true;
            m_changed.notify_all();
        };
    }

    bool await()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_ended; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
};

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The text of what call raised, or "" when it raised nothing.
template <typename Call>
std::string raisedText(Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace kzws
