#pragma once
// The deadline of one request of a peer on the task servers (a TCP command,
// an HTTP request, a WebSocket stream's configuration): due the request
// time-out after it began, so that a peer that sends it slowly, or not at
// all, is ended. The time the request waits for room in the memory budget
// counts only while the wait is its own peer's (ServerMemoryBudget::waitCounts:
// its peer's share is full, or nothing that holds the room it waits for
// moves); a wait for room that other peers hold and that moves (frames
// arriving or running, results being taken, requests arriving) is the
// server's, and pushes the deadline back: such a request is slowed, never
// failed, by other peers.
//
// The owner looks at its wait from time to time (waitLook); the time since
// the last look counts as that look found the wait.
//
// Threads: one at a time (the request's owner).
//
// Time the server does not read is not the client's either: where a due
// time has come while the client's bytes wait unread in the kernel's
// buffer (the server's threads were busy or not scheduled), the request is
// not ended then; its owner looks again a little later (requestBytesUnread).

#include <chrono>

namespace KZ {

// Whether the kernel holds bytes that the peer of socket fd sent and the
// server has not read yet. Any thread.
bool requestBytesUnread(int fd);

class ServerRequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // No deadline.
    ServerRequestDeadline() = default;
    explicit ServerRequestDeadline(Clock::time_point due) : m_due(due) {}

    // When the request is due now (time_point::max(): no deadline).
    Clock::time_point due() const { return m_due; }
    // Whether it has passed (with what the wait under way moved until now).
    bool passed(Clock::time_point now = Clock::now()) const;

    // A wait for room begins, is looked at, ends; each is told whether the
    // wait counts now. server_behind: the kernel holds bytes the client sent
    // that the server had not read when the wait began (a wait for room
    // leaves them unread on purpose from then on, so only this look can
    // tell): a due time that had come by then was the server's, and is
    // looked at again from the wait's start, which counts as waitCounts says.
    void waitBegin(bool counts, Clock::time_point now = Clock::now());
    void waitBegin(bool counts, bool server_behind, Clock::time_point now = Clock::now());
    void waitLook(bool counts, Clock::time_point now = Clock::now());
    void waitEnd(Clock::time_point now = Clock::now());
    bool waiting() const { return m_waiting; }

private:
    // The due time with the time since the last look counted as it found
    // the wait.
    Clock::time_point dueAt(Clock::time_point now) const;

    Clock::time_point m_due = Clock::time_point::max();
    bool m_waiting = false;
    bool m_counts = false;
    Clock::time_point m_looked{};
};

}  // namespace KZ
