// A client bound to 127.0.0.2 plays a peer on another host: privileged
// commands are refused and the server keeps serving. Forced shutdown runs in
// the stand-alone server program, which it ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/server/server_test_support.h"

extern char** environ;

namespace {

using kzsrv::Client;
using kzsrv::json;
using kzsrv::versioned;

class RemotePeer : public kzsrv::ServerTest {};

// Builds the text that tests search for inside a reply's message, so the server may add words
// around it. For "shutdown" it gives "Server shutdown from remote client is prohibited".
std::string refusal(const std::string& operation)
{
    return "Server " + operation + " from remote client is prohibited";
}

TEST_F(RemotePeer, PrivilegedCommandsAreRefusedAndServingGoesOn)
{
    const int port = serverStart();
    Client remote(port, "127.0.0.2");
    // Malformed requests are listed too: a force_shutdown that is no boolean and a dev_ctrl
    // without args must give the same refusal as well-formed ones, so a complaint about the
    // arguments must not come first.
    const struct {
        json command;
        std::string operation;
    } cases[] = {
        {{{"op", "shutdown"}}, "shutdown"},
        {{{"op", "shutdown"}, {"force_shutdown", true}, {"exit_code", 3}}, "shutdown"},
        {{{"op", "shutdown"}, {"force_shutdown", "not even a boolean"}}, "shutdown"},
        {{{"op", "zoo_manage"}, {"args", {{"rescan", true}}}}, "model zoo management"},
        {{{"op", "dev_ctrl"}, {"args", {{"req_type", "pwc"}}}}, "device control"},
        {{{"op", "dev_ctrl"}}, "device control"},
        {{{"op", "trace_manage"}, {"args", {{"config_set", {{"AIServer", 3}}}}}}, "trace management"},
    };
    for (const auto& c : cases) {
        const json reply = remote.command(versioned(c.command));
        EXPECT_EQ(reply.at("success"), false) << c.command;
        EXPECT_NE(reply.at("msg").get<std::string>().find(refusal(c.operation)), std::string::npos)
            << c.command << " gave " << reply.at("msg");
    }
    // Open to every peer: system information and device information.
    EXPECT_EQ(remote.command(versioned({{"op", "system_info"}})).at("success"), true);
    const json info = remote.command(versioned({{"op", "dev_ctrl"}, {"args", {{"req_type", "info"}}}}));
    // Only the absence of a refusal is checked here, not success, so the test does not depend on
    // the device query itself working.
    EXPECT_EQ(info.dump().find("prohibited"), std::string::npos) << info;
    EXPECT_TRUE(server().is_running());
    Client local(port);
    EXPECT_EQ(local.command(versioned({{"op", "modelzoo"}})).at("success"), true);
}

TEST_F(RemotePeer, RemoteControlSettingOpensOnlyDeviceAndTraceControl)
{
    // Set before the server starts and declared before the client, so it stays in scope for the
    // whole exchange.
    kztest::ScopedEnv open("KZ_SERVER_REMOTE_CONTROL", std::string("1"));
    Client remote(serverStart(), "127.0.0.2");
    const json levels = remote.command(versioned({{"op", "trace_manage"}, {"args", {{"config_get", true}}}}));
    EXPECT_EQ(levels.at("success"), true) << levels;
    const json zoo = remote.command(versioned({{"op", "zoo_manage"}, {"args", {{"rescan", true}}}}));
    EXPECT_NE(zoo.at("msg").get<std::string>().find(refusal("model zoo management")), std::string::npos) << zoo;
    const json stop = remote.command(versioned({{"op", "shutdown"}}));
    EXPECT_NE(stop.at("msg").get<std::string>().find(refusal("shutdown")), std::string::npos) << stop;
}

// The stand-alone server program on a free port of 127.0.0.1.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& zoo_dir)
    {
        int out[2];
        // Close-on-exec keeps both original descriptors out of the started program; the copy that
        // dup2 places on descriptor 1 stays open there.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // argv needs writable char pointers, so the arguments live in local strings that last
        // until the spawn call returns.
        std::string program = KZ_TEST_SERVER_PROGRAM;
        std::string port = "0";
        std::string zoo = zoo_dir;
        char* argv[] = {program.data(), port.data(), zoo.data(), nullptr};
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start the server program");
        }
        const std::string line = readLine();
        if (line.rfind("listening ", 0) != 0) {
            throw std::runtime_error("the server program did not start: '" + line + "'");
        }
        // The prefix "listening " is 10 characters long, so "listening 40123" yields 40123.
        m_port = std::stoi(line.substr(10));
    }
    // Kills and reaps a program that is still running, for example after a failed expectation;
    // nothing is signalled once exitStatus() has collected it.
    ~ServerProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    int port() const { return m_port; }

    // The exit status once the program has ended, waiting at most 30 s; -1
    // when it was still running or did not exit normally.
    int exitStatus()
    {
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The process is reaped and its id may be reused, so clearing it keeps the
                // destructor from killing a stranger.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }

private:
    std::string readLine()
    {
        std::string line;
        char c = 0;
        pollfd entry{m_out, POLLIN, 0};
        // The 30 s limit applies to each character, not to the whole line. If the program ends
        // early, read returns 0 and the partial or empty line goes back to the constructor, which
        // rejects it.
        while (::poll(&entry, 1, 30000) == 1 && ::read(m_out, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
};

TEST_F(RemotePeer, ForcedShutdownEndsTheProcessWithItsCodeOnlyForLocalClients)
{
    ServerProcess process(zooDir().string());
    {
        Client remote(process.port(), "127.0.0.2");
        // Asks for code 3 while the local client later asks for 7, so the final status shows which
        // request ended the program.
        const json refused =
            remote.command(versioned({{"op", "shutdown"}, {"force_shutdown", true}, {"exit_code", 3}}));
        EXPECT_NE(refused.at("msg").get<std::string>().find(refusal("shutdown")), std::string::npos) << refused;
        EXPECT_EQ(remote.command(versioned({{"op", "system_info"}})).at("success"), true);
    }
    Client local(process.port());
    // Sent without waiting for a reply, since the expected answer is a closed connection.
    local.sendJson(versioned({{"op", "shutdown"}, {"force_shutdown", true}, {"exit_code", 7}}));
    EXPECT_TRUE(local.closedByServer()) << "a forced shutdown sent a reply";
    EXPECT_EQ(process.exitStatus(), 7);
}

TEST_F(RemotePeer, ThePlainShutdownOfTheProgramExitsWithZero)
{
    ServerProcess process(zooDir().string());
    Client local(process.port());
    EXPECT_EQ(local.command(versioned({{"op", "shutdown"}})).at("success"), true);
    local.close();
    EXPECT_EQ(process.exitStatus(), 0);
}

}  // namespace
