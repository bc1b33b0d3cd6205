#pragma once
// The server-scan probes that run in this process, shared by every scan:
// scans on several threads at once split the descriptor window among them,
// and a probe that ran short while other scans were probing is tried once
// more alone (no other probe of the process running), so that a scan says it
// could not ask only when that is true of the process, not of the moment.

#include <cstddef>

namespace KZ {
namespace discovery {

// The census itself is the process's, never destroyed (probes of a scan
// left behind at the program's exit may still count out). A forked child
// starts a census of its own: the scans and probes its parent counted run on
// threads the child does not have, and the census's lock may be held by one
// of them. Whatever was counted in one census counts out there.
class ProbeCensus {
public:
    // One census (its counts and lock), opaque outside it.
    struct State;

    // A scan, counted while it lives.
    class Scan {
    public:
        Scan();
        ~Scan();
        Scan(const Scan&) = delete;
        Scan& operator=(const Scan&) = delete;

    private:
        State& m_state;
    };

    // Probes of one window, counted while it lives. Waits first while a probe
    // runs alone or waits to. With interruptible, the waits run the calling
    // thread's interruption check between slices (Utilities/kz_wait_interruption.h),
    // which may end them by raising; nothing is counted then.
    class Probes {
    public:
        Probes(size_t count, bool interruptible);
        ~Probes();
        Probes(const Probes&) = delete;
        Probes& operator=(const Probes&) = delete;

    private:
        State& m_state;
        const size_t m_count;
    };

    // One probe that runs alone, while it lives: waits until no other probe
    // of the process runs and no other probe runs alone, and holds later
    // windows back meanwhile. Interruptible as Probes.
    class Alone {
    public:
        explicit Alone(bool interruptible);
        ~Alone();
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;

    private:
        State& m_state;
    };

    // Scans under way now (at least 1 inside a Scan).
    static size_t scans();

    ProbeCensus() = delete;
};

}  // namespace discovery
}  // namespace KZ
