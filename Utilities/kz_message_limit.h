#pragma once
// The largest message a peer of the task protocols is allowed to make this
// process hold, read from the environment in this one place:
//   KZ_SERVER_MAX_MESSAGE_BYTES  largest request body, WebSocket message or
//                                stream input a server takes, and largest
//                                result or control answer a client takes,
//                                and the most memory the client lets one
//                                take once decoded (default 256 MiB)
// Both the servers (Core/kz_server_settings.h) and the client library use it.

#include <cstdint>

namespace KZ {

// KZ_SERVER_MAX_MESSAGE_BYTES as a positive whole number of bytes; unset,
// empty, zero or not a number gives the default of 256 MiB.
uint64_t messageBytesLimit();

}  // namespace KZ
