#pragma once
// Finding the runtime plug-in files: the directory they live in, their grouping
// by prefix, the order in which the versions of one prefix are tried, and the
// KZ_PLUGINS_ALLOWED filter.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KZ {

// One plug-in file: its version text and its path.
struct PluginCandidate {
    std::string version;
    std::string path;
};

// Plug-in files by prefix (byte-wise prefix order), highest version first.
using PluginCatalog = std::map<std::string, std::vector<PluginCandidate>>;

// Extension of plug-in files, compared exactly.
inline constexpr const char* PLUGIN_FILE_EXTENSION = ".kzp";

// Separator between a plug-in's prefix and its version in the file stem.
inline constexpr const char* PLUGIN_VERSION_SEPARATOR = "--";

// Compares two version texts component by component ("." separated, each read
// as a signed 32-bit number from its start, 0 when unreadable or missing).
// Negative when a < b, zero when equal, positive when a > b.
int pluginVersionCompare(const std::string& a, const std::string& b);

// Splits a file stem at the last "--" into {prefix, version}; a stem without
// "--" is all prefix with an empty version.
std::pair<std::string, std::string> pluginStemSplit(const std::string& stem);

// Lists directory (not recursively), keeps entries whose extension is exactly
// ".kzp" and groups them by prefix, each group sorted highest version first.
// Errors in opening or listing the directory (an empty path included) raise.
PluginCatalog pluginCatalogBuild(const std::string& directory);

// Whether a prefix may be loaded under the given KZ_PLUGINS_ALLOWED value:
// always when the variable is unset, else when the prefix occurs in its value.
bool pluginPrefixAllowed(const std::string& prefix, const std::optional<std::string>& allowed);

// The current value of KZ_PLUGINS_ALLOWED, or nothing when it is unset.
std::optional<std::string> pluginsAllowedGet();

// Directory of the binary that holds the core's code: the plug-in directory.
// Empty when the loader cannot tell.
std::string pluginDirectoryGet();

}  // namespace KZ
