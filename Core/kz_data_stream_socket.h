#pragma once
// Data stream over one TCP client connection: every input tensor arrives as
// one framed message, every result leaves as one framed MessagePack message.
// The stream owns the connection and closes it when destroyed.

#include "Core/kz_data_stream.h"
#include "Utilities/kz_trace.h"
#include "server/kz_socket.h"

KZ_TRACE_GROUP_DECLARE(CoreDataStreamSocket);

namespace KZ {

class CoreDataStreamSocket : public CoreDataStreamIf {
public:
    // Takes over the server's connected socket.
    explicit CoreDataStreamSocket(main_protocol::socket_t&& socket);
    ~CoreDataStreamSocket() override;

    // One message per tensor; false when the peer closed between messages or
    // sent the zero-length end marker.
    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // The result's MessagePack encoding as one message; the frame number is
    // not sent (the client matches results to frames by order).
    void resultWrite(json&& result, int frame_number) override;

private:
    main_protocol::socket_t m_socket;
    int m_frame_counter = 0;
};

}  // namespace KZ
