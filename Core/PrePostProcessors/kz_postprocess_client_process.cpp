// Child processes of the Python worker pool.

#include "Core/PrePostProcessors/kz_postprocess_client_process.h"

#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace KZ {

std::vector<std::string> argumentStringSplit(const std::string& arguments)
{
    std::vector<std::string> words;
    std::string word;
    bool escaped = false;
    bool in_double = false;
    bool in_single = false;
    const auto wordEnd = [&] {
        if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    };
    for (const char c : arguments) {
        if (escaped) {
            word += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (in_double || in_single) {
            word += c;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            wordEnd();
        } else {
            word += c;
        }
    }
    wordEnd();
    return words;
}

std::string argumentQuote(const std::string& word)
{
    std::string quoted;
    quoted.reserve(word.size());
    for (const char c : word) {
        if (c == '\\' || c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c))) {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

std::string workerArgumentString(const WorkerArguments& arguments)
{
    char time_limit[64];
    std::snprintf(time_limit, sizeof(time_limit), "%f", static_cast<double>(arguments.time_limit_sec));
    const auto option = [](const char* name, const std::string& value) {
        return value.empty() ? std::string(" ") + name + "=" : std::string(" ") + name + " " + argumentQuote(value);
    };
    return argumentQuote(arguments.script_path) + option("--parent_pid", std::to_string(arguments.parent_pid)) +
           option("--port_id", std::to_string(arguments.port)) + option("--protocol", arguments.protocol) +
           option("--ipc_dir", arguments.ipc_dir) +
           option("--memory_limit_MB", std::to_string(arguments.memory_limit_MB)) +
           option("--time_limit_sec", time_limit);
}

namespace {

// Spawn file actions that place the given descriptors and close every other
// descriptor above 2 in the child; the closing happens in the child itself,
// so descriptors that other threads open meanwhile are not inherited either.
class SpawnFileActions {
public:
    explicit SpawnFileActions(const std::vector<ChildDescriptor>& descriptors)
    {
        if (const int status = ::posix_spawn_file_actions_init(&m_actions)) {
            throw std::runtime_error(std::string("posix_spawn_file_actions_init failed: ") + std::strerror(status));
        }
        int first_closed = 3;
        for (const ChildDescriptor& descriptor : descriptors) {
            check(::posix_spawn_file_actions_adddup2(&m_actions, descriptor.source, descriptor.target),
                  "posix_spawn_file_actions_adddup2");
            first_closed = std::max(first_closed, descriptor.target + 1);
        }
        check(::posix_spawn_file_actions_addclosefrom_np(&m_actions, first_closed),
              "posix_spawn_file_actions_addclosefrom_np");
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    const posix_spawn_file_actions_t* get() const { return &m_actions; }

private:
    void check(int status, const char* operation)
    {
        if (status != 0) {
            ::posix_spawn_file_actions_destroy(&m_actions);
            throw std::runtime_error(std::string(operation) + " failed: " + std::strerror(status));
        }
    }

    posix_spawn_file_actions_t m_actions;
};

// The parent's environment with the additions replacing variables of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& additions)
{
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string& addition : additions) {
            replaced = replaced || addition.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            environment.push_back(variable);
        }
    }
    environment.insert(environment.end(), additions.begin(), additions.end());
    return environment;
}

// Spawn attributes that give the child a signal mask of its own: what the
// starting thread blocks is not inherited, and SIGINT is blocked.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        if (const int status = ::posix_spawnattr_init(&m_attributes)) {
            throw std::runtime_error(std::string("posix_spawnattr_init failed: ") + std::strerror(status));
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        check(::posix_spawnattr_setsigmask(&m_attributes, &blocked), "posix_spawnattr_setsigmask");
        check(::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK), "posix_spawnattr_setflags");
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    void check(int status, const char* operation)
    {
        if (status != 0) {
            ::posix_spawnattr_destroy(&m_attributes);
            throw std::runtime_error(std::string(operation) + " failed: " + std::strerror(status));
        }
    }

    posix_spawnattr_t m_attributes;
};

std::vector<char*> pointersOf(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

int run_python_script(const std::string& program, const std::string& arguments,
                      const std::vector<std::string>& environment_additions,
                      const std::vector<ChildDescriptor>& descriptors)
{
    std::vector<std::string> argument_texts = argumentStringSplit(arguments);
    argument_texts.insert(argument_texts.begin(), program);
    std::vector<char*> argv = pointersOf(argument_texts);
    std::vector<std::string> environment_texts = childEnvironment(environment_additions);
    std::vector<char*> envp = pointersOf(environment_texts);

    const SpawnFileActions actions(descriptors);
    const SpawnAttributes attributes;
    pid_t child = 0;
    const int status =
        ::posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (status != 0) {
        throw std::runtime_error(std::string("posix_spawnp failed: ") + std::strerror(status));
    }
    return static_cast<int>(child);
}

}  // namespace KZ
