#include "Core/kz_server_request_deadline.h"

#include <algorithm>

#include <sys/ioctl.h>

namespace KZ {

bool requestBytesUnread(int fd)
{
    int unread = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

ServerRequestDeadline::Clock::time_point ServerRequestDeadline::dueAt(Clock::time_point now) const
{
    if (!m_waiting || m_counts || m_due == Clock::time_point::max() || now <= m_looked) {
        return m_due;
    }
    const Clock::duration moved = now - m_looked;
    return m_due >= Clock::time_point::max() - moved ? Clock::time_point::max() : m_due + moved;
}

bool ServerRequestDeadline::passed(Clock::time_point now) const
{
    return now >= dueAt(now);
}

void ServerRequestDeadline::waitBegin(bool counts, bool server_behind, Clock::time_point now)
{
    if (server_behind && !m_waiting && m_due <= now) {
        // Due again just after the wait's start: from there on only the
        // time the wait counts brings it.
        m_due = now + Clock::duration(1);
    }
    waitBegin(counts, now);
}

void ServerRequestDeadline::waitBegin(bool counts, Clock::time_point now)
{
    if (m_waiting) {
        waitLook(counts, now);
        return;
    }
    m_waiting = true;
    m_counts = counts;
    m_looked = now;
}

void ServerRequestDeadline::waitLook(bool counts, Clock::time_point now)
{
    if (!m_waiting) {
        return;
    }
    m_due = dueAt(now);
    m_looked = std::max(m_looked, now);
    m_counts = counts;
}

void ServerRequestDeadline::waitEnd(Clock::time_point now)
{
    if (!m_waiting) {
        return;
    }
    m_due = dueAt(now);
    m_waiting = false;
}

}  // namespace KZ
