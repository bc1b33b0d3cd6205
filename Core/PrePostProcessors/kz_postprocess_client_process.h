#pragma once
// Child processes of the Python worker pool: the argument string of a worker,
// its splitting into words, and starting a child.

#include <string>
#include <vector>

namespace KZ {

// The words of an argument string, split the way a shell splits them: a
// backslash takes the next character literally (also inside quotes), single
// and double quotes group characters (a quote of the other kind inside them is
// ordinary), unquoted white space ends a word, and empty words are dropped.
std::vector<std::string> argumentStringSplit(const std::string& arguments);

// The word with a backslash before every character that splitting would
// otherwise take as a separator, quote or escape, so that argumentStringSplit
// gives it back unchanged. A word without such characters stays as it is.
std::string argumentQuote(const std::string& word);

// What a worker process is told on its command line.
struct WorkerArguments {
    std::string script_path;
    int parent_pid = 0;
    int port = 0;
    std::string protocol;
    std::string ipc_dir;
    int memory_limit_MB = 0;
    float time_limit_sec = 0.0f;
};

// script path + " --parent_pid <pid> --port_id <port> --protocol <p>
// --ipc_dir <dir> --memory_limit_MB <n> --time_limit_sec <t as %f>", every
// value quoted with argumentQuote; an empty value is written "--option=" so
// that it survives the split (which drops empty words).
std::string workerArgumentString(const WorkerArguments& arguments);

// A descriptor of the parent that a child gets as `target`.
struct ChildDescriptor {
    int source;
    int target;
};

// Starts program (looked up on PATH when it has no "/") with the words of
// arguments, with the parent's environment plus `environment_additions`
// ("NAME=value" entries, replacing variables of the same name). The
// descriptors are placed in order (no source may be the target of an earlier
// entry); other descriptors above 2 are not inherited. The child starts with
// only SIGINT blocked, whatever the starting thread blocks: a worker ignores
// SIGINT once it runs (Ctrl-C at a terminal reaches the whole process group),
// and one that arrives before stays pending until then. Signals this process
// ignores stay ignored (SIGHUP under nohup, say), as with any child.
// Returns the child's process id; failures raise std::runtime_error. The
// child is not waited for.
int run_python_script(const std::string& program, const std::string& arguments,
                      const std::vector<std::string>& environment_additions = {},
                      const std::vector<ChildDescriptor>& descriptors = {});

}  // namespace KZ
