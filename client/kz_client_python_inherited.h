#pragma once
// Sessions a forked child finds in the model objects it inherited. Their
// connection is shared with the parent and their threads stayed there: using
// one would mix the child's frames into the parent's stream, and ending one
// would close the parent's connection or wait for threads the child does not
// have. So the child keeps such a session for good, never using or destroying
// it, and makes its own when it needs one.

#include <unistd.h>

#include <memory>
#include <utility>

namespace KZPython {

// The process a session was made in.
inline int sessionProcess()
{
    return static_cast<int>(::getpid());
}

// Empties session when it was made in another process (maker), keeping that
// process's session for good.
template <typename Session>
void inheritedSessionForget(std::shared_ptr<Session>& session, int maker)
{
    if (session && maker != sessionProcess()) {
        static_cast<void>(new std::shared_ptr<Session>(std::move(session)));
        session.reset();
    }
}

}  // namespace KZPython
