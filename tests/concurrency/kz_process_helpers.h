#pragma once
// Forked helper processes and a pipe to signal between them, for tests of
// locks that work across processes.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kztest {

// One-byte messages from one process to another.
class SignalPipe {
public:
    SignalPipe()
    {
        if (::pipe(m_fds) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~SignalPipe()
    {
        for (const int fd : m_fds) {
            if (fd != -1) {
                ::close(fd);
            }
        }
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool send(char message) const { return ::write(m_fds[1], &message, 1) == 1; }

    // Waits at most timeout_ms for one byte; '\0' on timeout or end of file.
    char receive(int timeout_ms = 20000) const
    {
        pollfd entry{m_fds[0], POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) {
            return '\0';
        }
        char message = '\0';
        return ::read(m_fds[0], &message, 1) == 1 ? message : '\0';
    }

private:
    int m_fds[2];
};

// A forked process running body; its exit status is body's result (100 when
// it threw). Killed and reaped on destruction if still running.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& body)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            int status = 100;
            try {
                status = body();
            } catch (...) {
            }
            ::_exit(status);
        }
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void kill(int signal_number = SIGKILL) const { ::kill(m_pid, signal_number); }

    // Like wait, but gives the child at most timeout_ms: a child still
    // running then is killed and reported as timedOut.
    static constexpr int timedOut = -2;
    int waitFor(int timeout_ms)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_reaped = true;
                if (WIFEXITED(status)) {
                    return WEXITSTATUS(status);
                }
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
            }
            if (done < 0) {
                return -1;
            }
            ::usleep(10000);
        }
        kill();
        wait();
        return timedOut;
    }

    // Exit status, or 128 + signal number when it was killed; -1 on error.
    int wait()
    {
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_reaped = true;
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// A name no other test process uses: the tag plus this process's id.
inline std::string uniqueName(const std::string& tag)
{
    return tag + "_" + std::to_string(::getpid());
}

}  // namespace kztest
