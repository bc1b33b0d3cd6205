#pragma once
// What one TCP command holds in the server's memory budget while it is read
// and served: its text and its parsed form, twice its bytes, counted from
// before the bytes are kept (the TCP server takes the whole command's count
// at its length, so that a waiting command holds no half of its room) until
// the object goes, in the budget and in its peer's share. The first
// kUnwaitedRequestBytes of that never wait, so control commands and stream
// requests are read while frames fill the budget; beyond them a command is
// never let past the budget or its peer's share: its reading waits for room
// (its client is slowed) until the command cannot arrive (its connection was
// reset or shut, or its client ended its sending short of it), its deadline
// (the request time-out, Core/kz_server_request_deadline.h: a wait for room
// other peers hold that moves does not count) passes or the server stops,
// and a command whose count could never fit its peer's share beside what its
// streams keep (Core/kz_server_request_room.h) is refused at its length.
//
// Threads: the connection's own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_request_deadline.h"

namespace KZ {

class CommandAdmission {
public:
    // What a command counts per byte of its text.
    static constexpr uint64_t kCostPerByte = 2;

    // cannot_arrive: whether the rest of the command can no longer come
    // (asked every few tens of milliseconds while it waits); deadline: the
    // command's, which the wait pushes back while it does not count, and
    // which ends the wait once passed (it must outlive the object); waiting:
    // told true before a wait for room (the wait ends at the deadline by
    // itself) and false after one that got its room; bytes_unread: whether
    // the kernel holds bytes the client sent that the server has not read
    // (requestBytesUnread), asked as a wait begins: a deadline that came
    // while the server was that far behind was the server's, as it is for
    // the connection's own watch of the deadline and for an HTTP request.
    CommandAdmission(std::shared_ptr<ServerMemoryBudget> budget,
                     std::shared_ptr<const ServerMemoryBudget::Peer> peer, std::function<bool()> cannot_arrive,
                     ServerRequestDeadline& deadline, std::function<void(bool)> waiting,
                     std::function<bool()> bytes_unread);

    CommandAdmission(const CommandAdmission&) = delete;
    CommandAdmission& operator=(const CommandAdmission&) = delete;

    // Raises (ERROR, overflow) for a command of length bytes whose count
    // could never fit its peer's share of the budget beside what its streams
    // keep.
    void lengthCheck(uint64_t length) const;

    // The reader's admission of bytes more of the command's buffer: true
    // once they are counted; false when the wait for room ended first (the
    // reason is then in refusal()).
    bool admit(size_t bytes);

    // Why admit said no, for the error answer.
    const char* refusal() const { return m_refusal; }

    // What the command holds in the budget now.
    uint64_t held() const { return m_held.bytes(); }

    // Gives back what the command held (a stream takes over from here).
    void release() { m_held.reset(); }

private:
    const std::shared_ptr<ServerMemoryBudget> m_budget;
    const std::shared_ptr<const ServerMemoryBudget::Peer> m_peer;
    const std::function<bool()> m_cannot_arrive;
    ServerRequestDeadline& m_deadline;
    const std::function<void(bool)> m_waiting;
    const std::function<bool()> m_bytes_unread;
    ServerMemoryBudget::Share m_held;
    uint64_t m_unwaited = 0;  // of what was counted, the part that did not wait
    const char* m_refusal = "";
};

}  // namespace KZ
