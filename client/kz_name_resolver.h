#pragma once
// Name look-ups that the waiting thread can abandon. The C library's look-up
// cannot be cut short, so it runs on a shared, bounded set of threads of the
// resolver; a caller waits for the answer in slices that run its thread's
// interruption check (Utilities/kz_wait_interruption.h) and leaves when the
// check raises. A look-up that nobody waits for any more and that has not
// begun is dropped; one under way ends on its thread, which afterwards
// touches only the resolver's own state (the process's resolver is never
// destroyed), so nothing of the caller's outlives the call. A caller that
// asks for a name already being looked up waits for that look-up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KZ {

class NameResolver {
public:
    // The IPv4 addresses of a name (dotted decimal, in the order found, without
    // repeats), empty when the name has none. May raise.
    using lookup_t = std::function<std::vector<std::string>(const std::string& name)>;

    struct Limits {
        size_t waited;                   // look-ups that someone waits for, under way at once
        size_t threads;                  // threads in all, those of abandoned look-ups included
        std::chrono::milliseconds idle;  // a thread without a look-up for this long ends
    };

    // The process's limits: 64 look-ups that are waited for, 192 threads in
    // all, so a scan that follows two abandoned ones still gets all 64.
    static constexpr Limits kSystemLimits{64, 192, std::chrono::milliseconds(2000)};

    NameResolver(lookup_t lookup, Limits limits);

    // The process's resolver, over the C library's getaddrinfo; never
    // destroyed. A forked child starts one of its own (the parent's threads
    // are not there).
    static NameResolver& system();

    // The addresses of name, as lookup gives them (its error raised). The
    // wait runs the calling thread's interruption check between slices; when
    // the check raises, the caller's wait is abandoned and the check's
    // exception raised. No thread for the look-up at all: std::system_error.
    std::vector<std::string> resolve(const std::string& name);

    // Threads that the resolver runs at the moment.
    size_t threads() const;

    struct State;  // shared with the resolver's threads

private:
    std::shared_ptr<State> m_state;
};

}  // namespace KZ
