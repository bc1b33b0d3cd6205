#pragma once
// Data stream over one TCP client connection: every input tensor arrives as
// one framed message, every result leaves as one framed MessagePack message.
// The stream owns the connection and closes it when destroyed.

#include <chrono>

#include "Core/kz_data_stream.h"
#include "Utilities/kz_trace.h"
#include "server/kz_socket.h"

KZ_TRACE_GROUP_DECLARE(CoreDataStreamSocket);

namespace KZ {

class CoreDataStreamSocket : public CoreDataStreamIf {
public:
    // How long a result may wait for a client that takes none when the
    // document names no device timeout.
    static constexpr double write_limit_without_timeout_ms = 100000.0;

    // Takes over the server's connected socket. device_timeout_ms is the
    // document's DEVICE "DeviceTimeout_ms": the longest a result may wait for
    // the client to take it (write_limit_without_timeout_ms when it is not
    // positive).
    explicit CoreDataStreamSocket(main_protocol::socket_t&& socket, double device_timeout_ms = -1.0);
    ~CoreDataStreamSocket() override;

    // One message per tensor; false when the peer closed between messages or
    // sent the zero-length end marker.
    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // The result's MessagePack encoding as one message; the frame number is
    // not sent (the client matches results to frames by order). A client that
    // does not take it within the write limit fails the frame (ERROR, timeout)
    // and ends the stream: the connection is shut down, so reading ends and
    // later writes fail at once instead of each waiting again. The writes run
    // under the ordered stream's lock on the shared worker pool, so an
    // unbounded wait would stall every job, not just this client's.
    void resultWrite(json&& result, int frame_number) override;

    // The connection, for a server that reports an error on it before or
    // instead of running a job over the stream.
    main_protocol::socket_t& socket() { return m_socket; }

private:
    main_protocol::socket_t m_socket;
    std::chrono::milliseconds m_write_limit;
    int m_frame_counter = 0;
};

}  // namespace KZ
