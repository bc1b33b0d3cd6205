#pragma once
// A helper program that a test starts and talks to over pipes (stand-in
// servers print their port as their first line).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kztest {

// A program started with pipes to its standard input and output; stopped by
// its process id (SIGTERM, then reaped) when the object goes.
class HelperProcess {
public:
    explicit HelperProcess(const std::vector<std::string>& arguments)
    {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_stdin = to_child[1];
        m_stdout = from_child[0];
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }
    ~HelperProcess() { stop(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // One line of the program's output, waiting at most limit; empty on time-out.
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_stdout, POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) {
                continue;
            }
            char c = 0;
            if (::read(m_stdout, &c, 1) != 1 || c == '\n') {
                return line;
            }
            line += c;
        }
        return std::string();
    }

    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        for (int* fd : {&m_stdin, &m_stdout}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

}  // namespace kztest
