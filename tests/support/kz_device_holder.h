#pragma once
// Device mutexes held by another process, for tests of what the holder's
// neighbours see.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "Utilities/kz_interprocess_mutex.h"

namespace kztest {

// A child process that takes one device mutex and holds it until it is
// killed or, with hold_ms, for that long before it exits (still holding it).
class DeviceHolder {
public:
    DeviceHolder(KZ::InterprocessMutex& device, int hold_ms = -1)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // A test that crashes must not leave the device held, nor its
            // output pipe open, by a child nobody will kill.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(1);
            }
            ::close(ready[0]);
            const char taken = device.lock(-1) ? 1 : 0;
            (void)!::write(ready[1], &taken, 1);
            if (hold_ms >= 0) {
                ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
                ::_exit(0);  // ends holding the device: the next locker takes it over
            }
            while (true) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char taken = 0;
        m_ready = ::read(ready[0], &taken, 1) == 1 && taken == 1;
        ::close(ready[0]);
    }
    ~DeviceHolder() { kill(); }

    bool ready() const { return m_ready; }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace kztest
