#pragma once
// Reading zip archives (zlib's minizip unzip API).

#include <cstdint>
#include <limits>
#include <string>

namespace KZ {

// One open zip archive. Unpacking is all or an error: every entry name is
// checked before it is used (no absolute paths, no "." or ".." or empty
// parts), links and other special files are refused, files are created
// exclusively and never through a link, and every entry's size and CRC are
// verified. On an error the caller deletes the target directory.
class ZipReadHelper {
public:
    // Opens the archive; raises "Error opening .zip archive '...' for
    // reading (error code N)" (id 19) when it cannot.
    explicit ZipReadHelper(const std::string& archive_path);
    ~ZipReadHelper();
    ZipReadHelper(const ZipReadHelper&) = delete;
    ZipReadHelper& operator=(const ZipReadHelper&) = delete;

    // Unpacks every entry below directory (which must exist), writing at most
    // max_total_bytes in all: an archive whose entries declare more is
    // refused before anything is written, and the bytes are counted while
    // writing, since declared sizes may lie. Raises "Error extracting files from .zip
    // archive '...' to '...' (error code N)" (id 19) with the reason.
    void extractAllTo(const std::string& directory,
                      uint64_t max_total_bytes = std::numeric_limits<uint64_t>::max());

    // Closes the archive; later calls do nothing.
    void close();

private:
    // Raises unless the entries' declared sizes add up to at most max_total_bytes.
    void declaredSizeCheck(const std::string& directory, uint64_t max_total_bytes) const;
    [[noreturn]] void extractFailed(const std::string& directory, int code, const std::string& reason) const;

    std::string m_path;
    void* m_zip = nullptr;  // unzFile, kept out of this header
};

}  // namespace KZ
