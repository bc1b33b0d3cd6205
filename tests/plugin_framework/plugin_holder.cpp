// Loads the runtime plug-in named by its argument and creates its runtime,
// prints "loaded <type count>" (or "failed: <error text>" on one line, and
// ends), then holds the plug-in until its standard input closes, and cleans
// it up.

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <exception>

#include "Core/kz_runtime_device_type.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <plug-in file>\n", argv[0]);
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
    while (std::getchar() != EOF) {
    }
    cleanup();
    ::dlclose(library);
    return 0;
}
