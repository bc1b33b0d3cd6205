#pragma once
// The key of a peer host in what the task servers count per peer (the
// connection accounts, the descriptor pool's rows, the memory budget's
// shares): its address as text, with an IPv4 address mapped into IPv6 (how a
// server bound to "::" sees an IPv4 client) written as the IPv4 address, so
// that one host is one peer whichever server of the process it connects to.
//
// Threads: any.

#include <string>

namespace KZ {

// The key of the peer at address (an address as text; other text is its own
// key).
std::string serverPeerKey(const std::string& address);

}  // namespace KZ
