#pragma once
// Process-wide text log of a deliverable: errors, warnings, failed soft checks
// and plug-in load failures. One file per process under the traces directory.

#include <fstream>
#include <mutex>
#include <string>

namespace KZ {

class FileLogger {
public:
    static FileLogger& get_FileLogger();

    // printf-style; true when a non-empty text was written and the stream is good.
    // Never throws: the logger is the last resort of error reporting.
    bool _log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Closes the current file and starts a new one with its start line.
    bool clear();

    // Path of the file in use (the bare file name before the first opening).
    std::string filePath() const;

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;
    ~FileLogger();

    // The process-wide logger while it exists, else null (for fork handlers).
    static FileLogger* alive();
    // For the fork handlers: the logger, made now if it was never made, but
    // null once it was destroyed at exit.
    static FileLogger* forFork();
    // Fork handlers (see kz_fork_guard): the child starts a log file of its
    // own at its first line and never inherits a held lock. The child's
    // handler allocates and frees nothing (another thread of the parent may
    // have held the allocator's lock): the parent's file is let go of at the
    // child's first use of the logger.
    void forkPrepare();
    void forkParent();
    void forkChild();

private:
    FileLogger();
    bool clearLocked();
    // At a forked child's first use, under the lock: the stream and path are the parent's.
    void forkedRenewLocked();

    mutable std::recursive_mutex m_lock;
    std::string m_file_name;  // the bare name every new file is chosen from
    std::string m_file_path;
    std::ofstream m_stream;
    bool m_opened = false;
    int m_stream_fd_at_fork = -1;  // the stream's descriptor, read by the fork's preparation
    bool m_forked = false;         // a forked child that has not renewed the parent's stream yet
};

}  // namespace KZ
