// Plug-in discovery: version order, prefix/version split, directory scan and
// the KZ_PLUGINS_ALLOWED filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "Core/kz_plugin_catalog.h"

namespace {

namespace fs = std::filesystem;

// Checks how plug-in files are found and ranked: comparing versions, splitting a file stem into
// prefix and version, scanning a directory and applying the filter on prefixes. The pure functions
// are driven by tables of cases. The scan runs on a temporary directory filled with files that
// have only the right names, as nothing is loaded here. Split and comparison meet in the catalog,
// where files are grouped by prefix and sorted by version.
struct VersionCase {
    const char* a;
    const char* b;
    int expected;  // sign of the comparison
};

// Reduces a comparison result to -1, 0 or 1, since only its sign is checked: 7 gives 1 - 0 = 1 and
// -7 gives 0 - 1 = -1.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

TEST(PluginCatalog, VersionComparisonReadsNumericComponents)
{
    const VersionCase cases[] = {
        {"2", "2.0", 0},            // missing components count as 0
        {"", "0", 0},               // the empty version is 0
        {"1.10", "1.9", 1},         // numeric, not text order
        {"1.2", "1.10", -1},
        {"3", "2.99", 1},
        {"1.2rc", "1.2", 0},        // characters after the number are ignored
        {"1.x", "1.0", 0},          // a component without a number is 0
        {"-1", "0", -1},            // components are signed
        {"1.-2", "1", -1},
        {"2147483647", "1", 1},     // the largest 32-bit value
        {"2147483648", "0", 0},     // outside 32 bits counts as 0
        {"-2147483648", "0", -1},
        {"1..2", "1.0.2", 0},       // an empty component is 0
        {"+1", "0", 0},             // only '-' may precede the digits
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(sign(KZ::pluginVersionCompare(c.a, c.b)), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
        // The swapped call must give the opposite sign; a comparison without this symmetry could
        // not be used for sorting.
        EXPECT_EQ(sign(KZ::pluginVersionCompare(c.b, c.a)), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
    }
}

TEST(PluginCatalog, StemSplitsAtTheLastDoubleDash)
{
    // A single dash never splits. "a" and "a--" both give prefix "a" with an empty version.
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"a--b--1.2", {"a--b", "1.2"}},
        {"a", {"a", ""}},
        {"a--3", {"a", "3"}},
        {"a--", {"a", ""}},
        {"--7", {"", "7"}},
        {"a-b-1", {"a-b-1", ""}},
    };
    for (const auto& [stem, expected] : cases) {
        EXPECT_EQ(KZ::pluginStemSplit(stem), expected) << stem;
    }
}

// A new directory for one test, deleted with all its contents when the object goes out of scope.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "kz_plugin_catalog_XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory()
    {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // Creates no missing directories: "sub" has to exist before "sub/g.kzp" can be written.
    void file(const std::string& name) const { std::ofstream(m_path / name) << "x"; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(PluginCatalog, GroupsByPrefixHighestVersionFirst)
{
    ScratchDirectory dir;
    // The names are deliberately unsorted. "c.KZP", "d.kzp.bak" and "e.so" must be left out, since
    // the extension has to be exactly ".kzp".
    for (const char* name : {"a.kzp", "a--3.kzp", "a--1.10.kzp", "a--1.9.kzp", "a--b--1.2.kzp", "c.KZP",
                             "d.kzp.bak", "e.so", "b--2.0.kzp"}) {
        dir.file(name);
    }
    fs::create_directory(dir.path() / "f.kzp");
    fs::create_directory(dir.path() / "sub");
    dir.file("sub/g.kzp");  // not recursive

    const KZ::PluginCatalog catalog = KZ::pluginCatalogBuild(dir.path().string());

    std::vector<std::string> prefixes;
    for (const auto& [prefix, candidates] : catalog) {
        prefixes.push_back(prefix);
    }
    // Neither "sub" nor the "g" inside it appears, while the directory "f.kzp" does, because of
    // its name.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"a", "a--b", "b", "f"}));

    const auto& a = catalog.at("a");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].version, "3");
    EXPECT_EQ(a[1].version, "1.10");
    EXPECT_EQ(a[2].version, "1.9");
    // The file without a version comes last, as an empty version counts as 0.
    EXPECT_EQ(a[3].version, "");
    EXPECT_EQ(a[0].path, (dir.path() / "a--3.kzp").string());
    EXPECT_EQ(a[3].path, (dir.path() / "a.kzp").string());

    EXPECT_EQ(catalog.at("a--b").at(0).version, "1.2");
    EXPECT_EQ(catalog.at("f").at(0).path, (dir.path() / "f.kzp").string());  // a directory is still tried
}

TEST(PluginCatalog, EmptyDirectoryGivesNoCandidates)
{
    ScratchDirectory dir;
    // Finding nothing is a normal result, unlike a directory that cannot be listed, which raises.
    EXPECT_TRUE(KZ::pluginCatalogBuild(dir.path().string()).empty());
}

TEST(PluginCatalog, UnlistableDirectoryRaises)
{
    EXPECT_THROW(KZ::pluginCatalogBuild(""), fs::filesystem_error);
    EXPECT_THROW(KZ::pluginCatalogBuild("/nonexistent/kz_plugins"), fs::filesystem_error);
}

TEST(PluginCatalog, AllowedFilterMatchesSubstrings)
{
    struct Case {
        const char* prefix;
        // Unset and empty are different cases: without a value everything is allowed, with an
        // empty one almost nothing.
        std::optional<std::string> allowed;
        bool expected;
    };
    // The search runs in one direction only: "rkn" occurs in "rknn", but "rknn_plugin" does not,
    // so a shortened entry does not allow the longer prefix.
    const Case cases[] = {
        {"rknn_plugin", std::nullopt, true},   // unset allows everything
        {"rknn_plugin", "rknn", false},        // the prefix must occur in the value
        {"rkn", "rknn", true},
        {"deepx_plugin", "rknn_plugin,deepx_plugin", true},
        {"akida_plugin", "", false},           // set but empty allows only the empty prefix
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KZ::pluginPrefixAllowed(c.prefix, c.allowed), c.expected)
            << c.prefix << " with " << c.allowed.value_or("<unset>");
    }
}

TEST(PluginCatalog, PluginDirectoryIsTheDirectoryOfThisExecutable)
{
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    // Both sides are made canonical so that symbolic links or a different spelling of the same
    // directory do not matter.
    EXPECT_EQ(fs::canonical(KZ::pluginDirectoryGet()), fs::canonical(executable.parent_path()));
}

}  // namespace
