#pragma once
// TCP keep-alive on the task servers' connections. A peer that vanishes
// without a word (a camera that loses power sends no FIN) would otherwise
// keep its connection, and a place among the server's connections, until the
// server restarts; with keep-alive the system probes an idle connection and
// ends it once the probes go unanswered, so its slot comes back within
// minutes. Live peers answer the probes themselves: idle streams stay.

#include "Core/kz_server_settings.h"

namespace KZ {

// Turns keep-alive on for the connected socket fd with the given timings.
// False when the system refused an option; the connection is served all the
// same.
bool keepAliveEnable(int fd, const ServerSettings::KeepAlive& timing);

}  // namespace KZ
