/*
 * Checks the file helpers against a real file system: finding directories, claiming file names,
 * reading, walking and moving trees, and the memory limit taken from the environment. Most tests
 * build what they need in a TempDir and point the helpers at it by path or through environment
 * variables. A claim on a name belongs to a living process, so the claim tests fork children that
 * hold names or locks and report over a pipe or by exit status. In those tests the order counts:
 * the parent asks only once the child has answered, and ends the child only after that.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_test_support.h"
#include "tests/support/kz_troubled_trees.h"

namespace fs = std::filesystem;
using KZ::FileHelper;

namespace {

// Owns one fresh directory and removes it with all its contents at the end of the scope. Don't
// copy it, because each copy would remove the same directory.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X in place, so the pattern must be a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "kz_fu_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // The overload with an error code does not report a failed removal by throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The temporary stream is closed at the end of the statement, so the content can be read as soon
// as this returns. An existing file is replaced.
void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

TEST(AppDataDir, FollowsHome)
{
    TempDir dir;
    {
        // The extra slashes must not show up in the result.
        kztest::ScopedEnv home("HOME", dir.path().string() + "//");
        const std::string expected = dir.path().string() + "/.local/share/Kezoro/";
        EXPECT_EQ(FileHelper::appdata_kz_dir(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
    {
        // An empty HOME counts as no home: the folder then lies directly in TMPDIR, without
        // ".local/share".
        kztest::ScopedEnv home("HOME", std::string());
        kztest::ScopedEnv tmp("TMPDIR", dir.path().string());
        EXPECT_EQ(FileHelper::appdata_kz_dir(), dir.path().string() + "/Kezoro/");
    }
    {
        // Unset is not the same as empty. A home directory is still found, so the test can only
        // ask for the fixed end of the path.
        kztest::ScopedEnv home("HOME", std::nullopt);
        const std::string result = FileHelper::appdata_kz_dir();
        EXPECT_NE(result.find("/.local/share/Kezoro/"), std::string::npos) << result;
    }
}

// Without a home directory the folder lies in the temporary directory, where
// anyone may have put something at its name first: only a directory of the
// user's own that no one else may write is taken, and a missing one is made so.
TEST(AppDataDir, InTheTemporaryDirectoryOnlyTheUsersOwnPrivateDirectoryIsTaken)
{
    struct Case {
        const char* name;
        // Puts something at the folder's name before the helper looks there, and returns false if
        // that could not be done, which fails the test instead of checking the wrong thing.
        std::function<bool(const fs::path& at, const fs::path& elsewhere)> plant;
        const char* refusal;  // empty: taken
        bool needs_root;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&, const fs::path&) { return true; }, "", false},
        {"a private directory of the user's",
         [](const fs::path& at, const fs::path&) { return ::mkdir(at.c_str(), 0700) == 0; }, "", false},
        {"a link to a directory of the user's",
         [](const fs::path& at, const fs::path& elsewhere) {
             // The target is a private directory of the user's own, so the link itself is the only
             // reason to refuse.
             return ::mkdir(elsewhere.c_str(), 0700) == 0 && ::symlink(elsewhere.c_str(), at.c_str()) == 0;
         },
         "it is a symbolic link owned by ", false},
        {"a directory others may write",
         [](const fs::path& at, const fs::path&) {
             // The umask removes bits from the mode given to mkdir, for example 0777 becomes 0755
             // with 022, so chmod has to set them again.
             return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0;
         },
         "it is a directory owned by ", false},
        {"a regular file",
         [](const fs::path& at, const fs::path&) {
             writeFile(at, "x");
             return fs::is_regular_file(at);
         },
         "it is a regular file owned by ", false},
        {"another user's directory",
         [](const fs::path& at, const fs::path&) {
             const auto other = kztest::otherUser();
             // Mode 0755 lets no one but the owner write, so only the ownership can cause the
             // refusal.
             return ::mkdir(at.c_str(), 0755) == 0 && ::chown(at.c_str(), other.first, other.second) == 0;
         },
         "it is a directory owned by ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            continue;  // playing another user needs root
        }
        TempDir dir;
        const fs::path at = dir.path() / "Kezoro";
        ASSERT_TRUE(c.plant(at, dir.path() / "elsewhere"));
        kztest::ScopedEnv home("HOME", std::string());
        kztest::ScopedEnv tmp("TMPDIR", dir.path().string());
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(FileHelper::appdata_kz_dir(), at.string() + "/");
            struct stat status {};
            // lstat and not stat, since stat would follow a link and report the directory behind
            // it.
            ASSERT_EQ(::lstat(at.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, ::geteuid());
            // The mask 077 covers the bits of group and others, so the directory must be closed to
            // both, for reading too.
            EXPECT_EQ(status.st_mode & 077, 0u);
            continue;
        }
        try {
            (void)FileHelper::appdata_kz_dir();
            ADD_FAILURE() << "taken";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_FILE_OPERATION);
            EXPECT_NE(std::string(error.what()).find(at.string() + " in the temporary directory"), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        }
        // A refusal must come before anything is created behind the planted link.
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "traces"));
    }
}

// Runs of slashes shrink to one and a missing final slash is added. The empty path stays empty,
// because adding a slash would turn it into the root directory.
TEST(PathWithSlash, Cases)
{
    EXPECT_EQ(FileHelper::path_with_slash(""), "");
    EXPECT_EQ(FileHelper::path_with_slash("a//b"), "a/b/");
    EXPECT_EQ(FileHelper::path_with_slash("a/"), "a/");
    EXPECT_EQ(FileHelper::path_with_slash("/x///y//"), "/x/y/");
}

// The directory comes back with its final slash, so directory and stem can be joined as they are.
TEST(ModulePath, ExecutableStem)
{
    std::string dir, stem;
    FileHelper::module_path(&dir, &stem, true);
    EXPECT_EQ(stem, "test_utilities");
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(fs::exists(dir + stem));
}

// Holds an exclusive flock on path in a child process until told to stop.
class LockHolder {
public:
    // The child opens the file, tries to lock it and answers over the ready pipe. The constructor
    // waits for that answer, so the lock is in place when it returns.
    explicit LockHolder(const std::string& path)
    {
        int ready[2], stop[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(stop), 0);
        pid_ = ::fork();
        // The child must close its own copy of the write end of the stop pipe. Its read() below
        // returns only when no process holds that end open any more, so with the copy it would
        // wait for itself.
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const char answer = locked ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char c;
            (void)!::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_fd_ = stop[1];
        char answer = 'n';
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        ::close(ready[0]);
    }
    // Closing the write end gives the child's read() an end of file; the child exits, which drops
    // the lock, and waitpid collects it. A holder created later has inherited the write ends of
    // earlier ones, so holders must be destroyed in reverse order, as local variables are. The
    // other way round, waitpid would wait for a child that never sees the end of file.
    ~LockHolder()
    {
        ::close(stop_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;
};

TEST(NotUsedFile, FreeNameStaleBackupAndBusyName)
{
    TempDir dir;
    const std::string d = dir.path().string();
    const fs::path log = dir.path() / "kz_log.X.txt";

    // Empty directory: the plain name.
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(d + "/sub", "kz_log.X.txt"), d + "/sub/kz_log.X.txt");

    // A stale file (no live holder) is moved to its backup and the name reused.
    writeFile(log, "old");
    // The backup takes the name with ".txt" replaced by ".bak".
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.X.txt"), log.string());
    EXPECT_EQ(FileHelper::file2string((dir.path() / "kz_log.X.bak").string()), "old");
}

TEST(NotUsedFile, LiveHolderInAnotherProcessSkipsToNumberedName)
{
    TempDir dir;
    const std::string d = dir.path().string();
    LockHolder holder(d + "/kz_log.X.txt");
    // The number goes before the extension: "kz_log.X.txt" becomes "kz_log.X.1.txt".
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.X.txt"), d + "/kz_log.X.1.txt");
    // The name this process claimed is not handed out again while claimed elsewhere.
    LockHolder second(d + "/kz_trace.txt");
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(d, "kz_trace.txt"), d + "/kz_trace.1.txt");
}

TEST(NotUsedFile, TwoProcessesNeverGetTheSameName)
{
    TempDir dir;
    const std::string d = dir.path().string();
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The name is sent only after it has been claimed, so a parent that has read it knows that
        // the claim stands. This fixes the order: the child gets the plain name and the parent the
        // numbered one.
        const std::string name = FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.Y.txt");
        (void)!::write(channel[1], name.data(), name.size());
        ::close(channel[1]);
        ::pause();  // stays alive (holding its claim) until killed
        ::_exit(0);
    }
    ::close(channel[1]);
    // read() does not end the text with a null character, so the string is cut to the number of
    // bytes received before it is compared.
    std::string child_name(256, '\0');
    const ssize_t n = ::read(channel[0], child_name.data(), child_name.size());
    ASSERT_GT(n, 0);
    child_name.resize(static_cast<size_t>(n));
    ::close(channel[0]);

    // Asked while the child is still alive; once it is killed its claim is gone and the plain name
    // would be free again.
    const std::string mine = FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.Y.txt");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(child_name, d + "/kz_log.Y.txt");
    EXPECT_EQ(mine, d + "/kz_log.Y.1.txt");
}

TEST(NotUsedFile, ReleasedClaimFreesTheNameWhileTheProcessLives)
{
    TempDir dir;
    const std::string d = dir.path().string();
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The name is written to the pipe after both releases, so it reaches the parent only when
        // releasing a name that was never claimed does no harm. The parent then has to get the
        // same plain name although the child still lives.
        const std::string name = FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.Z.txt");
        FileHelper::fileClaimRelease(name);
        FileHelper::fileClaimRelease(d + "/never-claimed.txt");  // ignored
        (void)!::write(channel[1], name.data(), name.size());
        ::close(channel[1]);
        ::pause();  // alive, but no longer holding the name
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string child_name(256, '\0');
    const ssize_t n = ::read(channel[0], child_name.data(), child_name.size());
    ::close(channel[0]);
    // Nothing is asserted before the child has been killed and collected, since a failing ASSERT
    // leaves the test at once and the child would stay paused. When nothing was read, the call is
    // skipped and the ASSERT below reports it.
    const std::string mine = n > 0 ? FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.Z.txt") : std::string();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(child_name.substr(0, size_t(n)), d + "/kz_log.Z.txt");
    EXPECT_EQ(mine, d + "/kz_log.Z.txt");
}

TEST(NotUsedFile, NameWithoutExtensionGetsBakAppended)
{
    TempDir dir;
    writeFile(dir.path() / "trace", "x");
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(dir.path().string(), "trace"), (dir.path() / "trace").string());
    EXPECT_TRUE(fs::exists(dir.path() / "trace.bak"));
}

TEST(NotUsedFile, RaisesWhenEveryCandidateIsHeld)
{
    TempDir dir;
    const std::string d = dir.path().string();
    // Every candidate name is held under an exclusive lock, as live writers hold theirs.
    std::vector<int> held;
    // The candidates are "kz_full.txt" and then "kz_full.1.txt" to "kz_full.99.txt", 100 names in
    // all.
    for (int i = 0; i < 100; ++i) {
        const std::string name = d + "/kz_full" + (i == 0 ? std::string() : "." + std::to_string(i)) + ".txt";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Such a lock belongs to the open file and not to the process, so it stands against a new
        // opening of the same name even in the child, which inherits these descriptors.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The exit status carries the result: 7 for the expected error id, 1 for another id, 0
        // when a name was handed out after all.
        try {
            FileHelper::notUsedFileInDirBackupAndGet(d, "kz_full.txt");
        } catch (const KZException& e) {
            ::_exit(e.id() == KZ::ERR_FILE_OPERATION ? 7 : 1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : held) {
        ::close(fd);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Whatever someone put at a candidate name in the traces directory (which
// lies in the system's temporary directory when there is no home) is passed
// over at once: no FIFO is waited on, no link is followed, nothing is moved.
TEST(NotUsedFile, ANameThatIsNoRegularFileIsPassedOver)
{
    TempDir dir;
    const std::string d = dir.path().string();
    const fs::path target = dir.path() / "users_own_file";
    writeFile(target, "kept");
    for (const kztest::Planted kind : {kztest::Planted::Fifo, kztest::Planted::Link, kztest::Planted::Directory}) {
        ASSERT_TRUE(kztest::plant(kind, d + "/kz_log.P.txt", target.string()));
        const std::string outcome =
            kztest::childOutcome([&] { return FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.P.txt"); });
        // The expected name shows that the planted entry was skipped, and the missing ".bak" that
        // it was not treated as a stale log and moved away.
        EXPECT_EQ(outcome, d + "/kz_log.P.1.txt") << kztest::plantedText(kind);
        EXPECT_FALSE(fs::exists(dir.path() / "kz_log.P.bak")) << kztest::plantedText(kind);
        std::error_code ignored;
        // Lets each kind start without the numbered file left by the one before.
        fs::remove(dir.path() / "kz_log.P.1.txt", ignored);
    }
    // The link pointed at this file, so a claim made through the link could have changed its
    // content.
    EXPECT_EQ(FileHelper::file2string(target.string()), "kept");
}

// A trace or log stream is opened on the claimed file itself, never on its
// name again: a FIFO put at the name after the claim is not opened (nor
// waited on), and the lines go into the claimed file wherever it was moved.
TEST(NotUsedFile, TheClaimedFileIsOpenedThroughTheClaimNotByName)
{
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string aside = d + "/moved.txt";
    const std::string outcome = kztest::childOutcome([&] {
        const std::string path = FileHelper::notUsedFileInDirBackupAndGet(d, "kz_log.C.txt");
        // Swaps the entry after the claim: the claimed file lives on under another name and a FIFO
        // takes its place. Opening that name for writing would wait for a reader that never comes.
        if (::rename(path.c_str(), aside.c_str()) != 0 || ::mkfifo(path.c_str(), 0644) != 0) {
            return std::string("cannot swap");
        }
        std::ofstream stream;
        if (!FileHelper::claimedFileStreamOpen(stream, path)) {
            return std::string("not opened");
        }
        FileHelper::lockFileStreamUnderlyingFileHandle(stream);
        stream << "line\n";
        stream.close();
        std::ofstream unclaimed;
        // No claim exists for this name, so the call must return false. A stream that was never
        // opened still counts as good(), so the check of good() below demands more: the refusal
        // has to leave the stream in a failed state, where later writes go nowhere.
        const bool opened_unclaimed = FileHelper::claimedFileStreamOpen(unclaimed, d + "/other.txt");
        return FileHelper::file2string(aside) + (opened_unclaimed || unclaimed.good() ? "unclaimed opened" : "");
    });
    EXPECT_EQ(outcome, "line\n");
    EXPECT_TRUE(fs::is_fifo(dir.path() / "kz_log.C.txt"));
    // A refused opening must not create the file either.
    EXPECT_FALSE(fs::exists(dir.path() / "other.txt"));
}

TEST(FileRead, StringAndVector)
{
    TempDir dir;
    const fs::path file = dir.path() / "data.bin";
    // The length is given because the text contains a null character; without it the string would
    // end after "ab".
    writeFile(file, std::string("ab\0cd", 5));
    EXPECT_EQ(FileHelper::file2string(file.string(), true), std::string("ab\0cd", 5));
    const auto bytes = FileHelper::file2vector<unsigned char>(file.string());
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'a', 'b', 0, 'c', 'd'}));

    const fs::path empty = dir.path() / "empty";
    writeFile(empty, "");
    // An empty file is a valid file and gives an empty vector, not an error.
    EXPECT_TRUE(FileHelper::file2vector<char>(empty.string()).empty());
}

TEST(FileRead, MissingFileRaises)
{
    const std::string path = "/nonexistent/kz/file.bin";
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) {
                FileHelper::file2vector<char>(path);
            } else {
                FileHelper::file2string(path);
            }
            ADD_FAILURE() << "no error";
        } catch (const KZException& e) {
            EXPECT_EQ(e.id(), KZ::ERR_FILE_READ);
            EXPECT_NE(std::string(e.what()).find("Error reading file " + path), std::string::npos);
        }
    }
}

// On Linux a directory can be opened for reading and only the read itself fails, so a successful
// opening proves nothing. Each reader has to end in the same error as for a missing file, not in
// another exception, which the last handler reports by the reader's name.
TEST(FileRead, ADirectoryRaisesTheFileReadingError)
{
    TempDir dir;
    const std::string path = dir.path().string();
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"file2string", [&] { FileHelper::file2string(path); }},
        {"file2string binary", [&] { FileHelper::file2string(path, true); }},
        {"file2vector<char>", [&] { FileHelper::file2vector<char>(path); }},
        {"file2vector<unsigned char>", [&] { FileHelper::file2vector<unsigned char>(path); }},
    };
    for (const auto& [name, read] : readers) {
        try {
            read();
            ADD_FAILURE() << name << ": no error";
        } catch (const KZException& e) {
            EXPECT_EQ(e.id(), KZ::ERR_FILE_READ) << name;
            EXPECT_NE(std::string(e.what()).find("Error reading file " + path), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }
}

// Runs read on a thread: its error text, or "no error"; "no answer" when it
// did not return within a bound far beyond an immediate refusal. A writer then
// releases an open(2) that waits on a FIFO, so the test itself never hangs.
std::string readOutcome(const std::string& path, const std::function<void()>& read)
{
    std::promise<std::string> outcome;
    std::future<std::string> answer = outcome.get_future();
    std::thread reader([&] {
        try {
            read();
            outcome.set_value("no error");
        } catch (const KZException& e) {
            outcome.set_value(e.id() == KZ::ERR_FILE_READ ? e.what() : "another error id: " + std::string(e.what()));
        } catch (const std::exception& e) {
            outcome.set_value(std::string("not an engine error: ") + e.what());
        }
    });
    // A wait with a limit is the reason for the thread: a blocked open(2) could not be given up
    // from within the same thread.
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // With O_NONBLOCK this opening succeeds only if a reader is waiting at the FIFO and fails
        // at once otherwise, so it cannot hang itself. Closing the descriptor then gives the
        // reader an end of file.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // The thread uses outcome and read by reference, so it has to end before they go out of scope.
    reader.join();
    // A late result is dropped on purpose: an answer that came only because of the writer is still
    // "no answer".
    return answered ? answer.get() : "no answer";
}

// A model or settings file that is a FIFO, socket or device is refused at
// once, naming the path and what it is; a symbolic link to a regular file is read.
TEST(FileRead, AnythingButARegularFileIsRefusedAtOnceNamingWhatItIs)
{
    TempDir dir;
    const fs::path fifo = dir.path() / "model.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = dir.path() / "model.sock";
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a short array of fixed size. Strictly smaller leaves room for the final null
        // character, and a longer path would be cut and name another file.
        ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);  // the socket file stays
    }
    const fs::path device = dir.path() / "model.dev";
    // A link to an existing device needs no root, unlike making a device node. It also shows that
    // the kind is judged behind the link, and a reader that accepted it would never reach an end
    // of file.
    fs::create_symlink("/dev/zero", device);
    const fs::path regular = dir.path() / "model.bin";
    writeFile(regular, "weights");
    const fs::path link = dir.path() / "model.link";
    fs::create_symlink(regular, link);

    const std::vector<std::pair<fs::path, std::string>> kinds = {
        {fifo, "a FIFO"},
        {socket_path, "a socket"},
        {device, "a character device"},
        {dir.path(), "a directory"},
    };
    for (const auto& [path_value, kind] : kinds) {
        const std::string path = path_value.string();
        const std::vector<std::pair<const char*, std::function<void()>>> readers = {
            {"file2string", [&] { FileHelper::file2string(path); }},
            {"file2string binary", [&] { FileHelper::file2string(path, true); }},
            {"file2vector<char>", [&] { FileHelper::file2vector<char>(path); }},
            {"file2vector<unsigned char>", [&] { FileHelper::file2vector<unsigned char>(path); }},
            {"regularFileRequire", [&] { FileHelper::regularFileRequire(path); }},
        };
        for (const auto& [name, read] : readers) {
            const std::string outcome = readOutcome(path, read);
            // The newlines around the text require it to be a complete line of the message, so
            // nothing may follow the kind. For the FIFO that line ends with ": it is a FIFO".
            EXPECT_NE(outcome.find("\nError reading file " + path + ": it is " + kind + "\n"), std::string::npos)
                << name << " of " << kind << ": " << outcome;
        }
    }
    EXPECT_EQ(FileHelper::file2string(link.string()), "weights");
    EXPECT_EQ(FileHelper::file2vector<char>(link.string()), (std::vector<char>{'w', 'e', 'i', 'g', 'h', 't', 's'}));
    EXPECT_NO_THROW(FileHelper::regularFileRequire(link.string()));
}

// Asking for 8 bytes of a stream that holds 3 stands for a file that got shorter after its size
// was taken. The buffer must not be passed on with five bytes that were never read.
TEST(FileRead, ShortReadRaisesInsteadOfPadding)
{
    std::istringstream truncated("abc");
    std::vector<char> buffer(8);
    try {
        KZ::detail::readExactly(truncated, buffer.data(), 8, "model.bin");
        ADD_FAILURE() << "no error";
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), KZ::ERR_FILE_READ);
        EXPECT_NE(std::string(e.what()).find("read 3 of 8 bytes"), std::string::npos) << e.what();
    }
}

TEST(Directories, ExistCreateSizeMove)
{
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    EXPECT_FALSE(FileHelper::dir_exist(tree.string()));
    // Creates the missing parents too. The result tells whether something was created, so the same
    // call gives false the second time.
    EXPECT_TRUE(FileHelper::dir_create_if_not_exist((tree / "a/b").string()));
    EXPECT_FALSE(FileHelper::dir_create_if_not_exist((tree / "a/b").string()));
    writeFile(tree / "a/one", std::string(100, 'x'));
    writeFile(tree / "a/b/two", std::string(20, 'y'));
    writeFile(dir.path() / "big", std::string(5000, 'z'));
    fs::create_symlink(dir.path() / "big", tree / "link_to_big");
    EXPECT_TRUE(FileHelper::dir_exist((tree / "a/one").string()));  // any kind of file
    // 100 + 20 bytes. The 5000 bytes behind the link don't count, because a link is not followed.
    EXPECT_EQ(FileHelper::dir_size(tree.string()), 120u);

    const fs::path moved = dir.path() / "moved";
    // Something already in the destination, to show that the move replaces the directory and does
    // not merge into it.
    fs::create_directories(moved / "old");
    FileHelper::move_dir(tree.string(), moved.string());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(moved / "old"));
    EXPECT_EQ(FileHelper::file2string((moved / "a/b/two").string()), std::string(20, 'y'));
}

// A tree of device-like entries: what counts is every entry that is not a
// directory (after following a link) whose whole name matches.
TEST(Directories, CountFilesMatchingWildcard)
{
    TempDir dir;
    const fs::path dev = dir.path() / "dev";
    fs::create_directories(dev / "sub");
    // The name fits "dxrt?", but a directory is not counted.
    fs::create_directories(dev / "dxrtX");
    fs::create_directories(dir.path() / "elsewhere");
    for (const char* name : {"dxrt0", "dxrt1", "dxrt", "dxrt10", "sub/dxrtY", "axb", "a.b", "aXbc"}) {
        writeFile(dev / name, "");
    }
    writeFile(dir.path() / "elsewhere" / "dxrtZ", "");
    ASSERT_EQ(::mkfifo((dev / "dxrtF").c_str(), 0600), 0);
    fs::create_symlink(dev / "dxrt0", dev / "dxrtL");
    // A link without a target cannot be a directory, so it counts.
    fs::create_symlink(dev / "missing", dev / "dxrtB");
    fs::create_symlink(dir.path() / "elsewhere", dev / "dxrtD");  // a directory by its link, never entered

    struct Case {
        const char* wildcard;
        int expected;
    };
    // "?" stands for exactly one character, so "dxrt?" finds neither "dxrt" nor "dxrt10", while
    // "dxrt*" finds both. A dot matches any character, which is why "a.b" also finds "axb". For
    // "*" the sum is the eight plain files, the FIFO and the two links "dxrtL" and "dxrtB". Upper
    // and lower case differ.
    const Case cases[] = {
        {"dxrt?", 6},  // dxrt0 dxrt1 sub/dxrtY dxrtF dxrtL dxrtB
        {"dxrt*", 8},  // and dxrt, dxrt10
        {"*", 11},
        {"a.b", 2},  // axb and a.b
        {"a?b*", 3},
        {"dxrt1", 1},
        {"xrt?", 0},  // the whole name must match
        {"DXRT?", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileHelper::count_files_matching_wildcard(dev.string(), c.wildcard), c.expected) << c.wildcard;
    }
    // A missing directory raises the standard library's error and does not count as zero files.
    EXPECT_THROW(FileHelper::count_files_matching_wildcard((dir.path() / "none").string(), "*"),
                 fs::filesystem_error);
}

// The walks of the directory helpers, each over a tree holding files of 100
// and 20 bytes named "dxrt0" and "dxrt1": its size, and its files counted.
struct TreeWalkCase {
    const char* walk;
    // Both helpers are brought to one result type, so the same tests can run either of them.
    std::function<uint64_t(const fs::path& tree)> run;
    uint64_t expected;
};

const TreeWalkCase kTreeWalks[] = {
    {"dir_size", [](const fs::path& tree) { return FileHelper::dir_size(tree.string()); }, 120},
    {"count_files_matching_wildcard",
     [](const fs::path& tree) {
         return static_cast<uint64_t>(FileHelper::count_files_matching_wildcard(tree.string(), "dxrt?"));
     },
     2},
};

// A chain of 400 nested folders under a descriptor limit far below 400: the
// files at the top and at the bottom are all found.
TEST(Directories, HelpersWalkADeepTreeUnderALowDescriptorLimit)
{
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    // The comma expression creates the directory first and then gives the path of the file in it.
    writeFile((fs::create_directories(tree), tree / "dxrt0"), std::string(100, 'x'));
    writeFile(kztest::nestedFoldersMake(tree, 400) / "dxrt1", std::string(20, 'y'));
    for (const TreeWalkCase& c : kTreeWalks) {
        const std::string outcome = kztest::childOutcome([&]() -> std::string {
            // The limit is lowered inside the callback, after the tree has been built. A walk that
            // kept one descriptor open for each level would run out long before the file at the
            // bottom.
            if (!kztest::descriptorLimitLower(16)) {
                return "cannot lower the descriptor limit";
            }
            return std::to_string(c.run(tree));
        });
        EXPECT_EQ(outcome, std::to_string(c.expected)) << c.walk;
    }
}

// Folders added and removed by another program while the helpers walk: a
// folder gone between the listing and the entering is passed over, and
// every walk succeeds and finds the files that stay.
TEST(Directories, HelpersWalkATreeChangedUnderThem)
{
    // Each helper gets a tree and a churn of its own, so leftover folders from one run cannot
    // affect the next.
    for (const TreeWalkCase& c : kTreeWalks) {
        TempDir dir;
        const fs::path tree = dir.path() / "tree";
        fs::create_directories(tree / "a" / "b");
        writeFile(tree / "dxrt0", std::string(100, 'x'));
        writeFile(tree / "a" / "b" / "dxrt1", std::string(20, 'y'));
        std::string trouble;
        int walks = 0;
        {
            // The churn's files are empty and named otherwise: what it adds
            // changes neither the size nor the count.
            const kztest::FolderChurn churn(tree, 1000);
            // At least one walk is made even if the churn is already over, and the loop stops at
            // the first wrong result, so that trouble names the walk that failed first.
            do {
                ++walks;
                try {
                    const uint64_t got = c.run(tree);
                    if (got != c.expected) {
                        trouble = "walk " + std::to_string(walks) + " found " + std::to_string(got);
                    }
                } catch (const std::exception& error) {
                    trouble = "walk " + std::to_string(walks) + " raised: " + error.what();
                }
            } while (trouble.empty() && !churn.done());
        }
        EXPECT_EQ(trouble, "") << c.walk << " after " << walks << " walks";
    }
}

TEST(Directories, APathThatCannotBeLookedAtDoesNotExist)
{
    TempDir dir;
    // The two links point at each other, so following either of them never ends and the system
    // reports an error.
    fs::create_symlink(dir.path() / "b", dir.path() / "a");
    fs::create_symlink(dir.path() / "a", dir.path() / "b");
    // A single name of 5000 characters is longer than the file system allows, which is again an
    // error other than "not found".
    const std::string too_long = (dir.path() / std::string(5000, 'x')).string();
    for (const std::string& path : {(dir.path() / "a").string(), (dir.path() / "a/inside").string(), too_long}) {
        // Starts as true, so a call that throws before giving a result also fails the second
        // check.
        bool exists = true;
        EXPECT_NO_THROW(exists = FileHelper::dir_exist(path)) << path.substr(0, 80);
        EXPECT_FALSE(exists) << path.substr(0, 80);
    }
}

// Moves that make no sense are refused before anything is deleted.
TEST(Directories, MoveRefusesBeforeTouchingTheDestination)
{
    // The move replaces its destination. If the source is the destination or lies inside it,
    // clearing the destination would delete the very data to be moved, and a missing source would
    // leave nothing in its place. The rows reach such pairs directly, by another spelling and
    // through a link, so comparing the two paths as text is not enough.
    struct Case {
        const char* name;
        const char* source;       // below the scratch directory
        const char* destination;  // likewise
    };
    const Case cases[] = {
        {"missing source", "missing", "dest"},
        {"onto itself", "dest", "dest"},
        {"onto itself by another spelling", "dest/./sub/..", "dest"},
        {"into itself", "dest", "dest/sub/inner"},
        {"onto its parent", "dest/sub", "dest"},
        {"onto its grandparent", "dest/sub/deeper", "dest"},
        {"through a link onto itself", "dest", "link_to_dest"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "dest/sub/deeper");
        writeFile(dir.path() / "dest/keep", "precious");
        writeFile(dir.path() / "dest/sub/deeper/file", "also precious");
        fs::create_directory_symlink(dir.path() / "dest", dir.path() / "link_to_dest");
        // An exception alone does not prove that nothing was lost, so both files are read
        // afterwards.
        EXPECT_THROW(FileHelper::move_dir((dir.path() / c.source).string(), (dir.path() / c.destination).string()),
                     fs::filesystem_error)
            << c.name;
        EXPECT_EQ(FileHelper::file2string((dir.path() / "dest/keep").string()), "precious") << c.name;
        EXPECT_EQ(FileHelper::file2string((dir.path() / "dest/sub/deeper/file").string()), "also precious")
            << c.name;
    }
}

// "model2" begins with "model" as text but does not lie inside it. A check for "into itself" has
// to compare whole path components, or this valid move would be refused.
TEST(Directories, MoveIntoASiblingWithACommonPrefix)
{
    TempDir dir;
    fs::create_directories(dir.path() / "model");
    fs::create_directories(dir.path() / "model2");
    writeFile(dir.path() / "model/file", "data");
    writeFile(dir.path() / "model2/old", "replaced");
    FileHelper::move_dir((dir.path() / "model").string(), (dir.path() / "model2").string());
    EXPECT_FALSE(fs::exists(dir.path() / "model"));
    EXPECT_FALSE(fs::exists(dir.path() / "model2/old"));
    EXPECT_EQ(FileHelper::file2string((dir.path() / "model2/file").string()), "data");
}

TEST(MemoryLimit, ParsesSuffixesWithFloorAndCeiling)
{
    // Taken before any row sets the variable, so it is the machine's own limit only if
    // KZ_MEMORY_LIMIT_BYTES is not already set where the tests are started.
    const uint64_t ram = FileHelper::systemRAMLimitGet();
    constexpr uint64_t GiB = 1024ULL * 1024 * 1024;
    struct Case {
        std::optional<std::string> value;
        uint64_t expected;
    };
    // The result is never below 1 GiB nor above ram: "512m" is half a GiB and is raised to one,
    // and "2048M" is 2 GiB. An unknown suffix leaves plain bytes, so "2147483648x" is 2 GiB as
    // well. 17179869184 is 2 to the power of 34, and times 2 to the power of 30 it makes exactly 2
    // to the power of 64. In 64 bits that would wrap to zero and end at the lower bound instead of
    // at ram.
    const Case cases[] = {
        {std::nullopt, ram},
        {std::string(), ram},
        {std::string("2G"), std::min(2 * GiB, ram)},
        {std::string(" 3g trailing"), std::min(3 * GiB, ram)},
        {std::string("512m"), GiB},
        {std::string("2048M"), std::min(2 * GiB, ram)},
        {std::string("4194304k"), std::min(4 * GiB, ram)},
        {std::string("no digits"), GiB},
        {std::string("1099511627776000"), ram},
        {std::string("2147483648x"), std::min(2 * GiB, ram)},
        // Numbers too large for 64 bits saturate, before or after their
        // multiplier; a minus sign is no number.
        {std::string("17179869184G"), ram},
        {std::string("18014398509481984k"), ram},
        {std::string("99999999999999999999999"), ram},
        {std::string("-1"), GiB},
        {std::string(" -5G"), GiB},
    };
    for (const Case& c : cases) {
        kztest::ScopedEnv env("KZ_MEMORY_LIMIT_BYTES", c.value);
        EXPECT_EQ(FileHelper::systemRAMLimitGet(), c.expected) << (c.value ? *c.value : "<unset>");
    }
}

}  // namespace

namespace {

TEST(ModulePath, ExecutableDirectorySurvivesChangeOfWorkingDirectory)
{
    std::string before, stem;
    // The right answer, taken while the working directory is still the one the process was started
    // in.
    FileHelper::module_path(&before, &stem, true);
    const fs::path old_cwd = fs::current_path();
    // Started by a relative name from its own directory, then moved elsewhere.
    fs::current_path(before);
    // If the name "./" plus the stem were resolved only now, from "/", the result would be the
    // root directory.
    std::string relative_name = "./" + stem;
    char* const saved_name = program_invocation_name;
    program_invocation_name = relative_name.data();
    fs::current_path("/");
    std::string after;
    // Either output may be left out by passing a null pointer, as here for the stem.
    FileHelper::module_path(&after, nullptr, true);
    // The global pointer refers to the buffer of a local string and must be set back before that
    // string is destroyed. The working directory is also shared by the whole process, so it is
    // restored before the check.
    program_invocation_name = saved_name;
    fs::current_path(old_cwd);
    EXPECT_EQ(after, before);
}

}  // namespace
