#pragma once
// What someone else may put where the engine expects a file of its own: a
// FIFO with no writer (an open that waits for one never returns), a symbolic
// link, a directory, or root's private file (opened by an unprivileged user:
// root opens any file whatever its mode). Each case runs the engine's side in
// a forked child with a generous bound, so that an open that waits fails the
// test instead of hanging it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kztest {

enum class Planted { Fifo, Link, Directory, PrivateFile };

struct PlantedCase {
    Planted kind;
    const char* name;
};

inline const std::vector<PlantedCase>& plantedCases()
{
    static const std::vector<PlantedCase> cases = {
        {Planted::Fifo, "a FIFO without a writer"},
        {Planted::Link, "a symbolic link to a file of the user's"},
        {Planted::Directory, "a directory"},
        {Planted::PrivateFile, "root's file of mode 0600, opened as another user"},
    };
    return cases;
}

// Name and uid as the engine names an owner: "root (uid 0)".
inline std::string ownerText(uid_t uid)
{
    const struct passwd* entry = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry != nullptr ? std::string(entry->pw_name) + " (" + number + ")" : number;
}

// What the engine says stands at the path, as the refusal tells it.
inline std::string plantedText(Planted kind)
{
    const std::string owner = ownerText(::geteuid());
    switch (kind) {
        case Planted::Fifo:
            return "it is a FIFO owned by " + owner + " with mode 0644";
        case Planted::Link:
            return "it is a symbolic link owned by " + owner + " with mode 0777";
        case Planted::Directory:
            return "it is a directory owned by " + owner + " with mode 0755";
        case Planted::PrivateFile:
            return "Permission denied; it is a regular file owned by " + owner + " with mode 0600";
    }
    return std::string();
}

// Puts kind at path, in place of anything there; a link points at link_target.
inline bool plant(Planted kind, const std::string& path, const std::string& link_target)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    switch (kind) {
        case Planted::Fifo:
            return ::mkfifo(path.c_str(), 0644) == 0 && ::chmod(path.c_str(), 0644) == 0;
        case Planted::Link:
            return ::symlink(link_target.c_str(), path.c_str()) == 0;
        case Planted::Directory:
            return ::mkdir(path.c_str(), 0755) == 0 && ::chmod(path.c_str(), 0755) == 0;
        case Planted::PrivateFile: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd >= 0 && ::close(fd) == 0 && ::chmod(path.c_str(), 0600) == 0;
        }
    }
    return false;
}

// An unprivileged user: "nobody", or 65534 when the user database has none.
inline std::pair<uid_t, gid_t> otherUser()
{
    const struct passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr ? std::make_pair(nobody->pw_uid, nobody->pw_gid) : std::make_pair(65534u, 65534u);
}

// Whether the case can be played here: another user's file needs root.
inline bool plantedCasePlayable(Planted kind)
{
    return kind != Planted::PrivateFile || ::geteuid() == 0;
}

// The user the engine's side runs as in the case: the other user for the
// private file, else this process's own.
inline std::optional<std::pair<uid_t, gid_t>> engineUserFor(Planted kind)
{
    if (kind == Planted::PrivateFile) {
        return otherUser();
    }
    return std::nullopt;
}

inline constexpr const char* kNoAnswer = "no answer within the bound (the child waited)";

// Runs body in a forked child, as user when given, and returns the text it
// returned; kNoAnswer when none came within limit (the child is killed then).
inline std::string childOutcome(const std::function<std::string()>& body,
                                std::optional<std::pair<uid_t, gid_t>> user = std::nullopt,
                                std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
            text = "cannot change the user";
        } else {
            try {
                text = body();
            } catch (const std::exception& error) {
                text = std::string("raised: ") + error.what();
            } catch (...) {
                text = "raised something else";
            }
        }
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "no child";
    }
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{fds[0], POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else {
            ended = true;  // the child closed its end: it is done
        }
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended ? text : kNoAnswer;
}

}  // namespace kztest
