#include "Utilities/kz_file_utilities.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <system_error>

#include "Utilities/kz_directory_walk.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_lock_descriptor.h"
#include "Utilities/kz_regular_file_open.h"

namespace fs = std::filesystem;

namespace KZ {

namespace {

// Files this process claimed through notUsedFileInDirBackupAndGet. The claim
// is an open descriptor holding an exclusive flock, so no other process can
// take the name between choosing it and opening it for writing.
class ClaimedFiles {
public:
    // Never destroyed: a trace writer may still rotate its file while static
    // objects are being torn down at exit. The descriptors close with the
    // process. Built in static storage rather than on the heap, so that the
    // copy of this code in a plug-in leaves no unreachable block behind when
    // the plug-in is unloaded (its fork handlers create it too).
    static ClaimedFiles& instance()
    {
        alignas(ClaimedFiles) static unsigned char storage[sizeof(ClaimedFiles)];
        static ClaimedFiles* const claims = new (storage) ClaimedFiles;
        return *claims;
    }

    // Drops this process's own earlier claim of path, if any.
    void release(const std::string& path)
    {
        const auto parents = parentsClaimsTake();
        LockDescriptor dropped;  // closed after the lock, never under it
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_fds.find(path);
        if (found != m_fds.end()) {
            dropped = std::move(found->second);
            m_fds.erase(found);
        }
    }

    // Creates path exclusively and locks it. False with errno EEXIST when it
    // already exists (whatever it is: a link is never followed), with the
    // failure's errno otherwise.
    bool claim(const std::string& path)
    {
        const auto parents = parentsClaimsTake();
        // Listed as it is opened, before it is locked, so that a fork never
        // leaves the claim held in a child. A new file is no other lock's.
        LockDescriptor claimed;
        if (!claimed.open([&] {
                return FileDescriptor(
                    ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            })) {
            return false;
        }
        struct stat status {};
        if (::fstat(claimed.get(), &status) != 0) {
            return false;
        }
        if (!claimed.enter(status, path).empty()) {
            errno = EEXIST;
            return false;
        }
        if (::flock(claimed.get(), LOCK_EX | LOCK_NB) != 0) {
            claimed.reset();
            errno = EEXIST;  // someone else locked the fresh file first: taken
            return false;
        }
        LockDescriptor replaced;  // closed after the lock, never under it
        const std::lock_guard<std::mutex> guard(m_lock);
        replaced = std::exchange(m_fds[path], std::move(claimed));
        return true;
    }

    // A new descriptor of the file this process claimed at path (sharing the
    // claim's open file and its lock), or -1 when it holds no claim there.
    int duplicate(const std::string& path)
    {
        const auto parents = parentsClaimsTake();
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_fds.find(path);
        return found == m_fds.end() || !found->second ? -1 : ::fcntl(found->second.get(), F_DUPFD_CLOEXEC, 0);
    }

    // Fork: the child must not keep the parent's claims alive. Their
    // descriptors were closed by the lock descriptors' handler, which runs
    // first (kz_fork_guard); the parent's own descriptors keep its locks.
    // The child's handler frees nothing (another thread of the parent may
    // have held the allocator's lock): the claims go at the first use.
    void forkPrepare() { m_lock.lock(); }
    void forkParent() { m_lock.unlock(); }
    void forkChild()
    {
        m_forked = true;
        m_lock.unlock();
    }

private:
    ClaimedFiles() = default;

    // In a forked child's first use, the parent's claims, to be let go of
    // once the caller no longer holds the lock; elsewhere none.
    std::map<std::string, LockDescriptor> parentsClaimsTake()
    {
        std::map<std::string, LockDescriptor> parents;
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_forked) {
            parents.swap(m_fds);
            m_forked = false;
        }
        return parents;
    }

    std::mutex m_lock;
    std::map<std::string, LockDescriptor> m_fds;
    bool m_forked = false;  // a forked child that still lists its parent's claims
};

enum class Probe { Claimed, Busy };

// Claims candidate: a free name is created; a stale regular file (no live
// holder) is moved to backup first. Busy when another process holds it, wins
// the race, or the name is anything but a regular file (a FIFO there must
// never block the caller, nor be moved away; a link is not followed). A name
// that cannot be created for any other reason than existing raises what the
// system reported.
Probe probeCandidate(const std::string& candidate, const std::string& backup)
{
    ClaimedFiles::instance().release(candidate);
    if (ClaimedFiles::instance().claim(candidate)) {
        return Probe::Claimed;
    }
    if (errno != EEXIST) {
        const std::string reason = std::system_category().message(errno);
        throw KZException("Cannot create file " + candidate + ": " + reason, ERR_FILE_WRITE, ERROR);
    }
    // Closed in a forked child, which must not hold the stale file's lock.
    LockDescriptor stale;
    if (!stale.open([&] {
            return FileDescriptor(
                ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        })) {
        return Probe::Busy;
    }
    struct stat status {};
    if (::fstat(stale.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::flock(stale.get(), LOCK_EX | LOCK_NB) != 0) {
        return Probe::Busy;
    }
    // Still holding the stale file's lock, so nobody else can be renaming it.
    const bool moved = ::rename(candidate.c_str(), backup.c_str()) == 0;
    stale.reset();
    if (!moved) {
        return Probe::Busy;
    }
    return ClaimedFiles::instance().claim(candidate) ? Probe::Claimed : Probe::Busy;
}

// The application-data folder in the temporary directory, which every user
// may write: made for this user alone when missing, and taken only when it is
// a real directory of this user's that no one else may write. A link or
// another user's folder there would hand its owner the traces, and the cloud
// zoo's cache of models and scripts that this process runs.
void temporaryDirectoryOwnRequire(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const std::string reason = std::system_category().message(errno);
        throw KZException("Cannot create the application-data directory " + dir + ": " + reason, ERR_FILE_WRITE,
                          ERROR);
    }
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0) {
        const std::string reason = std::system_category().message(errno);
        throw KZException("Cannot use the application-data directory " + dir + ": " + reason, ERR_FILE_OPERATION,
                          ERROR);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw KZException("Cannot use the application-data directory " + dir +
                              " in the temporary directory, which is no directory of this user's alone: " +
                              fileStatusText(status),
                          ERR_FILE_OPERATION, ERROR);
    }
}

}  // namespace

std::string FileHelper::appdata_kz_dir()
{
    std::string home;
    if (const char* env_home = std::getenv("HOME")) {
        home = env_home;
    } else {
        struct passwd entry {};
        struct passwd* result = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
            result->pw_dir != nullptr) {
            home = result->pw_dir;
        }
    }

    if (home.empty()) {
        const std::string dir = (fs::temp_directory_path() / "Kezoro").generic_string();
        temporaryDirectoryOwnRequire(dir);
        return path_with_slash(dir);
    }
    fs::path dir = fs::path(path_with_slash(home)) / ".local/share/Kezoro";
    dir = dir.generic_string();
    if (!fs::exists(dir)) {
        fs::create_directories(dir);
    }
    return path_with_slash(dir.string());
}

void FileHelper::module_path(std::string* directory, std::string* stem, bool of_executable)
{
    std::string path;
    if (!of_executable) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void*>(&FileHelper::module_path), &info) != 0 &&
            info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            path = info.dli_fname;
        }
    }
    if (path.empty()) {
        // The kernel's link names the executable even after the process changed
        // its working directory, which a relative invocation name does not.
        std::error_code link_error;
        path = fs::read_symlink("/proc/self/exe", link_error).string();
    }
    if (path.empty()) {
        try {
            path = fs::weakly_canonical(program_invocation_name).string();
        } catch (const std::exception&) {
            path = program_invocation_name;
        }
    }

    const fs::path as_path(path);
    if (directory != nullptr) {
        std::string parent = as_path.parent_path().string();
        if (!parent.empty() && parent.back() != '/') {
            parent += '/';
        }
        *directory = parent;
    }
    if (stem != nullptr) {
        *stem = as_path.stem().string();
    }
}

std::string FileHelper::module_stem()
{
    // A plain buffer, which exit never frees: a logger or trace facility
    // first made while the process exits (a late first report) still reads
    // it. A file name's stem is at most NAME_MAX bytes.
    struct Stem {
        char text[NAME_MAX + 1];
        size_t length;
    };
    static const Stem stem = [] {
        std::string found = "module";
        try {
            module_path(nullptr, &found);
        } catch (const std::exception&) {
            found = "module";
        }
        Stem kept{};
        kept.length = std::min(found.size(), static_cast<size_t>(NAME_MAX));
        std::memcpy(kept.text, found.data(), kept.length);
        return kept;
    }();
    return std::string(stem.text, stem.length);
}

namespace {
const bool g_module_stem_found_at_load = (FileHelper::module_stem(), true);
}  // namespace

std::string FileHelper::path_with_slash(const std::string& path)
{
    if (path.empty()) {
        return std::string();
    }
    std::string result;
    result.reserve(path.size() + 1);
    for (const char c : path) {
        if (c == '/' && !result.empty() && result.back() == '/') {
            continue;
        }
        result += c;
    }
    if (result.back() != '/') {
        result += '/';
    }
    return result;
}

void FileHelper::fileClaimRelease(const std::string& path)
{
    ClaimedFiles::instance().release(path);
}

std::string FileHelper::notUsedFileInDirBackupAndGet(const std::string& directory, const std::string& file_name)
{
    const fs::path name(file_name);
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    const std::string base = path_with_slash(directory) + stem;

    if (!fs::exists(directory)) {
        fs::create_directories(directory);
    }

    for (int i = 0; i < 100; ++i) {
        const std::string suffix = i == 0 ? std::string() : "." + std::to_string(i);
        const std::string candidate = base + suffix + ext;
        if (probeCandidate(candidate, base + suffix + ".bak") == Probe::Claimed) {
            return candidate;
        }
    }
    // Raised without being collected: the callers (trace writer, logger)
    // retry later and decide themselves what to report, and how often.
    throw KZException("No unused file name left for " + base + ext + ": all candidates are held by live processes",
                      ERR_FILE_OPERATION, ERROR);
}

namespace {

[[noreturn]] void notRegularFileRaise(const std::string& path, mode_t mode)
{
    KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path + ": it is " + fileKindText(mode));
}

struct OpenedFile {
    int fd;
    uint64_t size;
};

// Opens a regular file for reading. Anything else is refused at once:
// opening a FIFO waits for a writer, a device or socket may never end, and a
// directory yields no bytes. The type is looked at before opening (opening a
// device can act on it) and again on the descriptor, which is opened without
// blocking, so that a FIFO put in place meanwhile cannot block either.
OpenedFile regularFileOpen(const std::string& path)
{
    FileHelper::regularFileRequire(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const mode_t kind = status.st_mode;
        ::close(fd);
        notRegularFileRaise(path, kind);
    }
    return OpenedFile{fd, static_cast<uint64_t>(status.st_size)};
}

// A regular file opened for reading, as a stream over its own descriptor.
class RegularFileInput {
public:
    RegularFileInput(const std::string& path, std::ios::openmode mode)
        : m_opened(regularFileOpen(path)), m_buffer(m_opened.fd, mode | std::ios::in), m_stream(&m_buffer)
    {
        if (!m_buffer.is_open()) {  // the buffer took no ownership
            ::close(m_opened.fd);
            KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path);
        }
    }
    RegularFileInput(const RegularFileInput&) = delete;
    RegularFileInput& operator=(const RegularFileInput&) = delete;

    std::istream& stream() { return m_stream; }
    // The size when opened.
    uint64_t size() const { return m_opened.size; }

private:
    const OpenedFile m_opened;
    __gnu_cxx::stdio_filebuf<char> m_buffer;  // closes the descriptor
    std::istream m_stream;
};

}  // namespace

std::string FileHelper::file2string(const std::string& path, bool binary)
{
    RegularFileInput input(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
    std::istream& in = input.stream();
    std::string content(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    if (in.bad()) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path);
    }
    return content;
}

void FileHelper::regularFileRequire(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path);
    }
    if (!S_ISREG(status.st_mode)) {
        notRegularFileRaise(path, status.st_mode);
    }
}

template <typename Byte>
std::vector<Byte> FileHelper::file2vector(const std::string& path)
{
    RegularFileInput input(path, std::ios::in | std::ios::binary);
    if (input.size() > static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max())) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ, "Error reading file " + path);
    }
    const auto size = static_cast<std::streamsize>(input.size());
    std::vector<Byte> data(static_cast<size_t>(size));
    detail::readExactly(input.stream(), reinterpret_cast<char*>(data.data()), size, path);
    return data;
}

void detail::readExactly(std::istream& in, char* destination, std::streamsize size, const std::string& path)
{
    if (size <= 0) {
        return;
    }
    in.read(destination, size);
    // A truncated file is an error, never zero-padded data.
    if (in.gcount() != size) {
        KZ_ERROR_ADD(ERROR, ERR_FILE_READ,
                     "Error reading file " + path + ": read " + std::to_string(in.gcount()) + " of " +
                         std::to_string(size) + " bytes");
    }
}

template std::vector<char> FileHelper::file2vector<char>(const std::string&);
template std::vector<unsigned char> FileHelper::file2vector<unsigned char>(const std::string&);

bool FileHelper::dir_exist(const std::string& path)
{
    // A path that cannot even be looked at (too long, a symbolic-link loop)
    // names nothing usable: it counts as absent instead of raising.
    std::error_code status_error;
    return fs::exists(path, status_error);
}

bool FileHelper::regular_file_exist(const std::string& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool FileHelper::dir_create_if_not_exist(const std::string& path)
{
    if (fs::exists(path)) {
        return false;
    }
    fs::create_directories(path);
    return true;
}

uint64_t FileHelper::dir_size(const std::string& path)
{
    uint64_t total = 0;
    const auto fileAdd = [&total](const DirectoryWalkEntry& entry) {
        if (entry.type != fs::file_type::regular) {
            return;  // links are not counted, nor what they point at
        }
        std::error_code gone;  // removed since it was listed: nothing to count
        const uintmax_t size = fs::file_size(entry.path, gone);
        if (!gone) {
            total += size;
        }
    };
    const auto folderPassOver = [](const DirectoryPassedOver& folder) {
        KZ_WARNING_ADD(ERR_FILE_OPERATION, "Directory size: the folder " + folder.path.string() +
                                               " is passed over, its files not counted: " + folder.reason);
    };
    directoryTreeWalk(path, fileAdd, folderPassOver);
    return total;
}

int FileHelper::count_files_matching_wildcard(const std::string& directory, const std::string& wildcard)
{
    std::string pattern;
    for (const char c : wildcard) {
        pattern += c == '*' ? std::string(".*") : std::string(1, c);
    }
    pattern.insert(0, "^");
    for (char& c : pattern) {
        if (c == '?') {
            c = '.';
        }
    }
    const std::regex name_pattern(pattern, std::regex::ECMAScript);
    int count = 0;
    const auto entryCount = [&](const DirectoryWalkEntry& entry) {
        std::error_code ignored;  // a broken link has no target type: it is not a directory
        if (fs::is_directory(fs::status(entry.path, ignored))) {
            return;
        }
        if (std::regex_match(entry.path.filename().string(), name_pattern)) {
            ++count;
        }
    };
    // Unreadable folders of a device tree are common and say nothing;
    // others (one removed as its device went) are reported.
    const auto folderPassOver = [](const DirectoryPassedOver& folder) {
        if (folder.error != EACCES) {
            KZ_WARNING_ADD(ERR_FILE_OPERATION, "Counting files: the folder " + folder.path.string() +
                                                   " is passed over: " + folder.reason);
        }
    };
    directoryTreeWalk(directory, entryCount, folderPassOver);
    return count;
}

namespace {

// True when inner is outer itself or lies below it (both absolute and free of
// symbolic links, "." and "..").
bool pathWithin(const fs::path& inner, const fs::path& outer)
{
    auto inner_part = inner.begin();
    for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
        if (outer_part->empty()) {
            continue;  // the empty last element of a path ending in "/"
        }
        if (inner_part == inner.end() || *inner_part != *outer_part) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void moveRefused(const std::string& why, const std::string& source, const std::string& destination,
                              std::errc code)
{
    throw fs::filesystem_error("move_dir: " + why, source, destination, std::make_error_code(code));
}

}  // namespace

void FileHelper::move_dir(const std::string& source, const std::string& destination)
{
    // Everything is checked before the destination is touched: removing it
    // first would lose data when the source is missing, is the destination,
    // or lies inside it (the destination is then its parent).
    if (!fs::exists(fs::symlink_status(source))) {
        moveRefused("the source does not exist", source, destination, std::errc::no_such_file_or_directory);
    }
    const fs::path real_source = fs::weakly_canonical(fs::absolute(source));
    const fs::path real_destination = fs::weakly_canonical(fs::absolute(destination));
    if (pathWithin(real_source, real_destination)) {
        moveRefused("the source is the destination or lies inside it", source, destination,
                    std::errc::invalid_argument);
    }
    if (pathWithin(real_destination, real_source)) {
        moveRefused("the destination lies inside the source", source, destination, std::errc::invalid_argument);
    }

    if (fs::exists(fs::symlink_status(destination))) {
        fs::remove_all(destination);
    }
    std::error_code rename_error;
    fs::rename(source, destination, rename_error);
    if (!rename_error) {
        return;
    }
    fs::create_directories(destination);
    fs::copy(source, destination,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    fs::remove_all(source);
}

namespace {

// The byte count of a KZ_MEMORY_LIMIT_BYTES text: a decimal number with an
// optional K, M or G multiplier. A number too large for 64 bits, or made too
// large by its multiplier, saturates instead of wrapping; a minus sign is no
// number (0).
uint64_t memoryLimitParse(const char* text)
{
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    if (*digits == '-') {
        return 0;
    }
    char* end = nullptr;
    const uint64_t number = std::strtoull(digits, &end, 10);  // ULLONG_MAX when it does not fit
    uint64_t multiplier = 1;
    switch (end != nullptr ? *end : '\0') {
    case 'K':
    case 'k':
        multiplier = 1024ULL;
        break;
    case 'M':
    case 'm':
        multiplier = 1024ULL * 1024ULL;
        break;
    case 'G':
    case 'g':
        multiplier = 1024ULL * 1024ULL * 1024ULL;
        break;
    default:
        break;
    }
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    return number > most / multiplier ? most : number * multiplier;
}

}  // namespace

uint64_t FileHelper::systemRAMLimitGet()
{
    const uint64_t ram = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const char* limit_text = std::getenv("KZ_MEMORY_LIMIT_BYTES");
    if (limit_text == nullptr || limit_text[0] == '\0') {
        return ram;
    }
    constexpr uint64_t floor_bytes = 1024ULL * 1024ULL * 1024ULL;
    const uint64_t limit = std::max(memoryLimitParse(limit_text), floor_bytes);
    return std::min(limit, ram);
}

namespace {

// The standard stream hides its descriptor: move its buffer into a file
// buffer subclass that can reach it, act on it, and move the buffer back.
template <typename Action>
void withStreamDescriptor(std::ofstream& stream, Action action)
{
    struct DescriptorFileBuf : std::filebuf {
        explicit DescriptorFileBuf(std::filebuf&& other) : std::filebuf(std::move(other)) {}
        int handle() { return _M_file.fd(); }
    };
    DescriptorFileBuf borrowed(std::move(*stream.rdbuf()));
    const int fd = borrowed.handle();
    if (fd >= 0) {
        action(fd);
    }
    *stream.rdbuf() = std::move(static_cast<std::filebuf&>(borrowed));
}

}  // namespace

void FileHelper::lockFileStreamUnderlyingFileHandle(std::ofstream& stream)
{
    withStreamDescriptor(stream, [](int fd) {
        (void)::flock(fd, LOCK_EX | LOCK_NB);  // a refused lock is ignored
    });
}

bool FileHelper::claimedFileStreamOpen(std::ofstream& stream, const std::string& path)
{
    if (stream.is_open()) {
        stream.close();
    }
    stream.clear();
    const int fd = ClaimedFiles::instance().duplicate(path);
    if (fd < 0) {
        stream.setstate(std::ios::failbit);
        return false;
    }
    // A file buffer over the descriptor, moved into the stream's own buffer
    // (the buffer classes move their open file along).
    __gnu_cxx::stdio_filebuf<char> opened(fd, std::ios::out);
    if (!opened.is_open()) {
        ::close(fd);
        stream.setstate(std::ios::failbit);
        return false;
    }
    *stream.rdbuf() = std::move(static_cast<std::filebuf&>(opened));
    return stream.rdbuf()->is_open();
}

bool FileHelper::outputStreamOpen(std::ofstream& stream, const std::string& path, bool append)
{
    if (stream.is_open()) {
        stream.close();
    }
    stream.clear();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        stream.setstate(std::ios::failbit);
        return false;
    }
    __gnu_cxx::stdio_filebuf<char> opened(fd, std::ios::out);
    if (!opened.is_open()) {
        const int error = errno;
        ::close(fd);
        errno = error;
        stream.setstate(std::ios::failbit);
        return false;
    }
    *stream.rdbuf() = std::move(static_cast<std::filebuf&>(opened));
    return stream.rdbuf()->is_open();
}

void FileHelper::abandonFileStream(std::ofstream& stream)
{
    if (!stream.is_open()) {
        return;
    }
    withStreamDescriptor(stream, &FileHelper::descriptorToNull);
    stream.close();
    stream.clear();
}

int FileHelper::fileStreamDescriptor(std::ofstream& stream)
{
    int found = -1;
    if (stream.is_open()) {
        withStreamDescriptor(stream, [&found](int fd) { found = fd; });
    }
    return found;
}

void FileHelper::descriptorToNull(int fd)
{
    if (fd < 0) {
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup3(null_fd, fd, O_CLOEXEC);  // no exec'd program gets it either
        ::close(null_fd);
    }
}

void detail::claimsForkPrepare()
{
    ClaimedFiles::instance().forkPrepare();
}

void detail::claimsForkParent()
{
    ClaimedFiles::instance().forkParent();
}

void detail::claimsForkChild()
{
    ClaimedFiles::instance().forkChild();
}

}  // namespace KZ
