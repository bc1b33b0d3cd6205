#pragma once
// A helper program, started as another process, that holds a runtime
// plug-in loaded: it prints one line ("loaded <type count>" or "failed:
// <error>") and keeps the plug-in until its standard input closes. Used to
// check what a plug-in that admits one process does in a second one.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

extern char** environ;

namespace kztest {

class PluginHolderProcess {
public:
    // Starts program with the plug-in's path as its argument (and option,
    // when not empty), in this process's environment; with a user, as that
    // user (this process must be allowed to change its user).
    PluginHolderProcess(const std::string& program, const std::string& plugin_path,
                        std::optional<std::pair<uid_t, gid_t>> user = std::nullopt,
                        const std::string& option = std::string())
    {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            throw std::runtime_error("pipe");
        }
        char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(plugin_path.c_str()),
                             option.empty() ? nullptr : const_cast<char*>(option.c_str()), nullptr};
        if (user) {
            startAs(program, arguments, *user, to_child, from_child);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_input = to_child[1];
        m_output = ::fdopen(from_child[0], "r");
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start the holder");
        }
    }

    ~PluginHolderProcess() { end(); }
    PluginHolderProcess(const PluginHolderProcess&) = delete;
    PluginHolderProcess& operator=(const PluginHolderProcess&) = delete;

    // The holder's first line.
    std::string firstLine()
    {
        char line[4096] = {0};
        if (std::fgets(line, sizeof(line), m_output) == nullptr) {
            return std::string();
        }
        return line;
    }

    // Lets the holder clean up and end normally.
    void end()
    {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        reap();
    }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
        }
        end();
    }

private:
    // fork and exec: between them only calls that are safe in a child of a
    // threaded process.
    void startAs(const std::string& program, char* const arguments[], std::pair<uid_t, gid_t> user,
                 const int (&to_child)[2], const int (&from_child)[2])
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.second) != 0 || ::setuid(user.first) != 0) {
                ::_exit(126);
            }
            ::execve(program.c_str(), arguments, environ);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_input = to_child[1];
        m_output = ::fdopen(from_child[0], "r");
        if (m_pid < 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start the holder");
        }
    }

    void reap()
    {
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output != nullptr) {
            std::fclose(m_output);
            m_output = nullptr;
        }
    }

    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
};

}  // namespace kztest
