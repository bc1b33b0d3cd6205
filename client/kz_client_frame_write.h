#pragma once
// Writes the messages of one streamed frame (one framed message per model
// input) on the TCP client's stream connection: all of them in one system
// call when the socket takes them at once, and without waiting for the peer
// unless the socket's buffer is full.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace KZ {

// Writes every input of the frame as one framed message, in order. The bytes
// go out without waiting as far as the socket takes them; before the first
// wait for the peer, before_wait (when set) is called once, and the rest is
// written then however long the peer takes. A payload the 32-bit length
// cannot describe is refused before anything is sent (ERROR, incorrect
// parameter); a socket error raises its system text (ERROR, OS error).
// With a non-zero limit, a peer that takes nothing more for the limit (from
// the call or from the last bytes it took) makes it return false: part of the
// frame may have left, so the stream can carry nothing more; the same holds
// when the calling thread's interruption check (Utilities/kz_wait_interruption.h)
// ends a wait for the peer by raising. A peer that keeps
// taking bytes is waited for however long the frame takes. Returns true once
// every byte is sent.
bool frameWrite(asio::ip::tcp::socket& socket, const std::vector<std::vector<char>>& inputs,
                const std::function<void()>& before_wait, std::chrono::milliseconds limit);

// How requestWrite ended.
struct RequestWrite {
    enum Outcome {
        Written,   // every byte sent
        TimedOut,  // the peer took nothing for the limit: part of it may have left
        Failed,    // the socket failed (error holds its number): part of it may have left
    };
    Outcome outcome;
    int error;
};

// Writes text as one framed message (a control request, a stream's opening
// request) as frameWrite writes a frame: with a non-zero limit, a peer that
// takes nothing more for the limit (from the call or from the last bytes it
// took) ends it, and the calling thread's interruption check ends its waits
// by raising. A socket error is returned, not raised, so that the caller can
// tell a request that never reached the server. A text the 32-bit length
// cannot describe is refused before anything is sent.
RequestWrite requestWrite(asio::ip::tcp::socket& socket, const std::string& text, std::chrono::milliseconds limit);

}  // namespace KZ
