// A library whose load waits, inside the dynamic loader, until the loading
// program says go: while it waits, the loader's lock is held, as it is while
// a plug-in's static objects are made or destroyed. The descriptors come from
// the environment: one to say the load started, one to read the go from.
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

namespace {

__attribute__((constructor)) void holdTheLoad()
{
    const char* const started = std::getenv("KZ_TEST_LOAD_STARTED_FD");
    const char* const go = std::getenv("KZ_TEST_LOAD_GO_FD");
    if (started == nullptr || go == nullptr) {
        return;
    }
    char byte = 1;
    if (::write(std::atoi(started), &byte, 1) == 1) {
        while (::read(std::atoi(go), &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace
