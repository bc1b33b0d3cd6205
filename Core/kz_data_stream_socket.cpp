#include "Core/kz_data_stream_socket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// Throws asio's system error ("remote_endpoint: ...") when the connection is gone.
std::string clientAddress(const main_protocol::socket_t& socket)
{
    return socket.remote_endpoint().address().to_string();
}

}  // namespace

namespace {

std::chrono::milliseconds writeLimitOf(double device_timeout_ms)
{
    // The comparison is false for NaN, which therefore gets the default too.
    const double limit_ms = device_timeout_ms > 0 ? device_timeout_ms
                                                  : CoreDataStreamSocket::write_limit_without_timeout_ms;
    // Anything beyond a day is as good as no limit, and a day fits every clock.
    constexpr double longest_ms = 24.0 * 3600.0 * 1000.0;
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(limit_ms, longest_ms))));
}

}  // namespace

CoreDataStreamSocket::CoreDataStreamSocket(main_protocol::socket_t&& socket, double device_timeout_ms)
    : m_socket(std::move(socket)), m_write_limit(writeLimitOf(device_timeout_ms))
{
}

CoreDataStreamSocket::~CoreDataStreamSocket()
{
    asio::error_code ignored;
    m_socket.shutdown(main_protocol::socket_t::shutdown_both, ignored);
    m_socket.close(ignored);
}

bool CoreDataStreamSocket::frameRead(BasicTensorVector& frame, int* frame_number)
{
    const std::string client = clientAddress(m_socket);
    KZ_TRACE_SCOPE_PRINTF(CoreDataStreamSocket, KZTrace::lvlDetailed, "CoreDataStreamSocket::frameRead",
                          "frame %d, %zu, %s", m_frame_counter, frame.size(), client.c_str());
    frameSizeCheck(frame);
    if (frame_number != nullptr) {
        *frame_number = m_frame_counter;
    }
    ++m_frame_counter;
    for (BasicTensor& tensor : frame) {
        if (main_protocol::read(m_socket, &tensor, false) == 0) {
            return false;
        }
    }
    return true;
}

void CoreDataStreamSocket::resultWrite(json&& result, int frame_number)
{
    const std::string client = clientAddress(m_socket);
    KZ_TRACE_SCOPE_PRINTF(CoreDataStreamSocket, KZTrace::lvlDetailed, "CoreDataStreamSocket::resultWrite",
                          "frame = %d (%s)", frame_number, client.c_str());
    const std::string encoded = JsonHelper::jsonSerializeStr(result);
    if (!main_protocol::writeWithin(m_socket, encoded.data(), encoded.size(), m_write_limit)) {
        // Part of a message may be out: the framing is lost, so the stream ends.
        asio::error_code ignored;
        m_socket.shutdown(main_protocol::socket_t::shutdown_both, ignored);
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT,
                     "Client " + client + " took no result within " + std::to_string(m_write_limit.count()) +
                         " ms; the stream ends");
    }
}

}  // namespace KZ
