#pragma once
// Where the worker processes of a pool listen.
//
// "ipc" (what the engine uses): a Unix socket per worker in a directory that
// the pool makes for itself and that only its user may enter, so no other
// local user can connect to a worker, send it anything or take its place.
// "tcp": a port of the loopback interface, which any local user can connect
// to; the workers then take requests only with the secret's tokens, and the
// pool talks only to a worker that proved it holds its secret.

#include <string>

#include "Utilities/kz_lock_descriptor.h"

namespace KZ {

extern const char* const kWorkerProtocolIpc;  // "ipc"
extern const char* const kWorkerProtocolTcp;  // "tcp"

// The endpoint of the worker numbered port: tcp://127.0.0.1:<port>, or
// ipc://<ipc_dir>/pproc_<port>. Raises for any other protocol (ERROR, 5).
std::string workerEndpointGet(const std::string& protocol, const std::string& ipc_dir, int port);

// The directory of a pool's worker sockets: made with a fresh random name
// (kz-pproc-<process id>-XXXXXX, mode 0700) inside `base` ("tmp" or empty:
// the temporary directory, $TMPDIR or /tmp), and used only when it is a
// directory of this user's that nobody else may enter; removed with what it
// holds when the object goes. While the object lives it holds the
// directory's lock (kz_postprocess_client_sweep.h), and on making it, it
// removes the directories in `base` that pools of killed programs left.
// Raises (ERROR, 18) when it cannot be made, or when a socket's path in it
// would be too long for a Unix socket.
class WorkerSocketDirectory {
public:
    explicit WorkerSocketDirectory(const std::string& base);
    ~WorkerSocketDirectory();
    WorkerSocketDirectory(const WorkerSocketDirectory&) = delete;
    WorkerSocketDirectory& operator=(const WorkerSocketDirectory&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    // The directory, locked; closed at exec, and in a forked child, which
    // leaves its parent's workers alone and holds none of its locks.
    LockDescriptor m_directory;
};

}  // namespace KZ
