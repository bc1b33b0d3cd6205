#pragma once
// Ends the engine's waits on a stopping task server's handler threads. A
// handler inside such a wait (system information or device control waiting
// for the devices of a type that another program holds, a stream's agent or
// a cloud model being fetched) would hold the server's end for as long as
// that program keeps the device. Each handler thread installs the check of
// this object (Utilities/kz_wait_interruption.h), which the engine's waits
// run between slices; once the stopping server has given its handlers their
// grace, the check throws at every handler's next slice, and the handler
// ends with what it took let go.

#include <atomic>

#include "Utilities/kz_wait_interruption.h"

namespace KZ {

class ServerWaitsEnd {
public:
    // The handlers' waits go on without limit again (a run that starts).
    void renew() { m_ended.store(false); }
    // Ends every handler's wait at its next slice, and every later one at once.
    void endAll() { m_ended.store(true); }

    // Installs the check on the calling handler thread while it lives. The
    // object must outlive the scope (the server joins its handlers first).
    class Scope {
    public:
        explicit Scope(const ServerWaitsEnd& waits)
            : m_scope([&waits] {
                  if (waits.m_ended.load()) {
                      throw WaitInterrupted();
                  }
              })
        {
        }

    private:
        const WaitInterruption::Scope m_scope;
    };

private:
    std::atomic<bool> m_ended{false};
};

}  // namespace KZ
