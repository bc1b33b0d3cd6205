#include "Utilities/kz_thread_name.h"

#include <pthread.h>

namespace KZ {

bool threadNameSet(const std::string& name)
{
    const std::string cut = name.substr(0, threadNameMaxLength);
    return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

}  // namespace KZ
