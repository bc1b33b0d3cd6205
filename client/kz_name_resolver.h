#pragma once
// Name look-ups that the waiting thread can abandon. The C library's look-up
// cannot be cut short, so it runs on a shared, bounded set of threads of the
// resolver; a caller waits for the answer in slices that run its thread's
// interruption check (Utilities/kz_wait_interruption.h) and leaves when the
// check raises. A look-up that nobody waits for any more and that has not
// begun is dropped; one under way ends on its thread, which afterwards
// touches only the resolver's own state (the process's resolver is never
// destroyed), so nothing of the caller's outlives the call. A caller that
// asks for a name already being looked up waits for that look-up. A look-up
// that finds every thread held by abandoned look-ups waits for one of them a
// bounded time, then raises NameServiceBusy: a name service that answers
// nobody is told apart from a name that has no address.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace KZ {

// Raised by a look-up that could not begin: every thread of the resolver was
// held by earlier look-ups that nobody waits for any more.
class NameServiceBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NameResolver {
public:
    // The IPv4 addresses of a name (dotted decimal, in the order found, without
    // repeats), empty when the name has none. May raise.
    using lookup_t = std::function<std::vector<std::string>(const std::string& name)>;

    struct Limits {
        size_t waited;                   // look-ups that someone waits for, under way at once
        size_t threads;                  // threads in all, those of abandoned look-ups included
        std::chrono::milliseconds idle;  // a thread without a look-up for this long ends
        // Longest wait of a look-up that finds every thread held by abandoned
        // look-ups, before it raises NameServiceBusy.
        std::chrono::milliseconds busy = std::chrono::milliseconds(3000);
    };

    // The process's limits: 64 look-ups that are waited for, 192 threads in
    // all, so a scan that follows two abandoned ones still gets all 64; a
    // look-up starved by abandoned ones waits as long as a probe's connection
    // may take (3 s).
    static constexpr Limits kSystemLimits{64, 192, std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

    NameResolver(lookup_t lookup, Limits limits);

    // The process's resolver, over the C library's getaddrinfo; never
    // destroyed. A forked child starts one of its own (the parent's threads
    // are not there).
    static NameResolver& system();

    // The addresses of name, as lookup gives them (its error raised). The
    // wait runs the calling thread's interruption check between slices; when
    // the check raises, the caller's wait is abandoned and the check's
    // exception raised. No thread for the look-up at all: std::system_error.
    // Every thread held by abandoned look-ups for the busy limit, with this
    // one not begun: NameServiceBusy, "Looking up NAME: name service busy: N
    // earlier look-ups still waiting for an answer".
    std::vector<std::string> resolve(const std::string& name);

    // Threads that the resolver runs at the moment.
    size_t threads() const;

    struct State;  // shared with the resolver's threads

private:
    std::shared_ptr<State> m_state;
};

}  // namespace KZ
