#include "Core/kz_data_stream_socket.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace KZ {

namespace {

// Throws asio's system error ("remote_endpoint: ...") when the connection is gone.
std::string clientAddress(const main_protocol::socket_t& socket)
{
    return socket.remote_endpoint().address().to_string();
}

}  // namespace

CoreDataStreamSocket::CoreDataStreamSocket(main_protocol::socket_t&& socket) : m_socket(std::move(socket)) {}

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
    main_protocol::write(m_socket, encoded.data(), encoded.size(), false);
}

}  // namespace KZ
