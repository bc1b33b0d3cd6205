// Loads the runtime plug-in named by its argument and creates its runtime,
// prints "loaded <type count>" (or "failed: <error text>" on one line, and
// ends), then holds the plug-in until its standard input closes, and cleans
// it up. With --fork-waiting-child after the plug-in, it then forks a child
// that only waits, as a worker pool's process does, and prints "child <pid>";
// the child outlives the program until it is killed.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <exception>

#include "Core/kz_runtime_device_type.h"

int main(int argc, char** argv)
{
    const bool fork_child = argc == 3 && std::string(argv[2]) == "--fork-waiting-child";
    if (argc != 2 && !fork_child) {
        std::fprintf(stderr, "usage: %s <plug-in file> [--fork-waiting-child]\n", argv[0]);
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("failed: %s\n", ::dlerror());
        return 1;
    }
    const auto count_types = reinterpret_cast<KZ::GetNumberOfSupportedDeviceTypesFn>(
        ::dlsym(library, KZ::ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES));
    const auto cleanup = reinterpret_cast<KZ::CleanupPluginFn>(::dlsym(library, KZ::ENTRY_CLEANUP_PLUGIN));
    if (count_types == nullptr || cleanup == nullptr) {
        std::printf("failed: entry points missing\n");
        return 1;
    }
    try {
        std::printf("loaded %d\n", count_types());
    } catch (const std::exception& error) {
        std::string text = error.what();
        std::replace(text.begin(), text.end(), '\n', ' ');  // one line for the reader
        std::printf("failed: %s\n", text.c_str());
        return 1;
    }
    std::fflush(stdout);
    if (fork_child) {
        if (::fork() == 0) {
            // Told once its fork handlers have run; then nothing of the
            // program's pipes, so that their reader sees them close when the
            // program ends.
            std::printf("child %d\n", static_cast<int>(::getpid()));
            std::fflush(stdout);
            const int nothing = ::open("/dev/null", O_RDWR);
            ::dup2(nothing, 0);
            ::dup2(nothing, 1);
            for (;;) {
                ::pause();
            }
        }
    }
    while (std::getchar() != EOF) {
    }
    cleanup();
    ::dlclose(library);
    return 0;
}
