#include "Utilities/kz_thread_name.h"

#include <pthread.h>

#include "Utilities/kz_utf8.h"

namespace KZ {

bool threadNameSet(const std::string& name)
{
    // Cut on a character boundary: half a character is no valid name text.
    const std::string cut = name.substr(0, utf8CutLength(name, threadNameMaxLength));
    return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

}  // namespace KZ
