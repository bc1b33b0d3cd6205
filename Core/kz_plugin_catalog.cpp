/*
 * Turns a directory of plug-in files into ordered load candidates. Each file stem is split into
 * prefix and version, files are grouped by prefix, and each group is sorted by numeric version
 * comparison, so a caller walking it from the front meets the highest version first. The catalog
 * itself is not filtered: callers check each prefix against the allowed value themselves.
 */
#include "Core/kz_plugin_catalog.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace KZ {

namespace {

// Reads one version component: an optional '-' and digits at its start, any
// further characters ignored; 0 when it does not start with a number or does
// not fit into 32 bits.
int32_t versionComponentValue(const std::string& text, size_t begin, size_t end)
{
    size_t pos = begin;
    const bool negative = pos < end && text[pos] == '-';
    if (negative) {
        ++pos;
    }
    if (pos >= end || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
        return 0;
    }
    int64_t magnitude = 0;
    for (; pos < end && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        // The limit admits 2147483648, one above the positive maximum, because a minus sign makes
        // it the valid minimum; without the sign the range check below turns it into 0. Testing
        // after each digit also keeps the 64-bit value from overflowing on long digit runs.
        if (magnitude > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
            return 0;
        }
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// Splits a version text at "." into component values.
std::vector<int32_t> versionComponents(const std::string& version)
{
    std::vector<int32_t> components;
    size_t begin = 0;
    while (true) {
        const size_t dot = version.find('.', begin);
        const size_t end = dot == std::string::npos ? version.size() : dot;
        // Runs at least once, so an empty text yields a single 0, and "1." yields 1 and 0.
        components.push_back(versionComponentValue(version, begin, end));
        if (dot == std::string::npos) {
            break;
        }
        begin = dot + 1;
    }
    return components;
}

}  // namespace

int pluginVersionCompare(const std::string& a, const std::string& b)
{
    const std::vector<int32_t> left = versionComponents(a);
    const std::vector<int32_t> right = versionComponents(b);
    const size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        // Padding with 0 makes "1.2" equal to "1.2.0". "1.10" beats "1.9", since 10 and 9 are
        // compared as numbers, not as text.
        const int32_t l = i < left.size() ? left[i] : 0;
        const int32_t r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

std::pair<std::string, std::string> pluginStemSplit(const std::string& stem)
{
    // Of three hyphens the last two separate: "x---1" gives prefix "x-" and version "1".
    const size_t separator = stem.rfind(PLUGIN_VERSION_SEPARATOR);
    if (separator == std::string::npos) {
        return {stem, std::string()};
    }
    return {stem.substr(0, separator), stem.substr(separator + std::char_traits<char>::length(PLUGIN_VERSION_SEPARATOR))};
}

PluginCatalog pluginCatalogBuild(const std::string& directory)
{
    PluginCatalog catalog;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() != PLUGIN_FILE_EXTENSION) {
            continue;
        }
        // stem() cuts only the last extension, so the dots of a version survive: "a--1.2.kzp"
        // gives "a" and "1.2".
        auto [prefix, version] = pluginStemSplit(path.stem().string());
        catalog[prefix].push_back(PluginCandidate{version, path.string()});
    }
    for (auto& [prefix, candidates] : catalog) {
        std::sort(candidates.begin(), candidates.end(), [](const PluginCandidate& x, const PluginCandidate& y) {
            // Strictly greater, as std::sort requires; files with equal versions end up in no
            // defined order.
            return pluginVersionCompare(x.version, y.version) > 0;
        });
    }
    return catalog;
}

bool pluginPrefixAllowed(const std::string& prefix, const std::optional<std::string>& allowed)
{
    // A plain substring search, so a variable that is set but empty blocks every non-empty prefix.
    return !allowed || allowed->find(prefix) != std::string::npos;
}

std::optional<std::string> pluginsAllowedGet()
{
    const char* value = std::getenv("KZ_PLUGINS_ALLOWED");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string pluginDirectoryGet()
{
    Dl_info info{};
    // The function's own address leads the loader to the binary containing this code, be it a
    // shared library or the main program.
    if (::dladdr(reinterpret_cast<void*>(&pluginDirectoryGet), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::filesystem::path binary(info.dli_fname);
    if (!binary.has_parent_path()) {
        // The loader reports the main program by the name it was started with;
        // a bare name was found through PATH, so ask the kernel where it is.
        std::error_code error;
        // The error_code overload reports a failure without throwing, which lets the function
        // return an empty path instead.
        binary = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::string();
        }
    }
    return binary.parent_path().string();
}

}  // namespace KZ
