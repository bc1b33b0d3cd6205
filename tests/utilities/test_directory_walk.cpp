// The directory-tree walk: what it visits and enters, what it passes over
// when the tree changes under it, and the descriptors it holds on a deep tree.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Utilities/kz_directory_walk.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_troubled_trees.h"

namespace fs = std::filesystem;
using KZ::DirectoryPassedOver;
using KZ::DirectoryWalkEntry;

namespace {

class DirectoryWalkTest : public ::testing::Test {
protected:
    DirectoryWalkTest()
    {
        std::string pattern = (fs::temp_directory_path() / "kz_walk_XXXXXX").string();
        m_base = ::mkdtemp(pattern.data());
    }
    ~DirectoryWalkTest() override
    {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }
    const fs::path& base() const { return m_base; }
    fs::path root() const { return m_base / "root"; }

    static void writeFile(const fs::path& path, const std::string& content)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Paths below the root of the entries visited, sorted.
    struct WalkRecord {
        std::vector<std::string> visited;
        std::vector<std::string> passed_over;  // "path: errno"
    };
    WalkRecord walk(const std::function<void(const DirectoryWalkEntry&)>& also = nullptr) const
    {
        WalkRecord record;
        KZ::directoryTreeWalk(
            root(),
            [&](const DirectoryWalkEntry& entry) {
                record.visited.push_back(entry.path.lexically_relative(root()).string());
                if (also) {
                    also(entry);
                }
            },
            [&](const DirectoryPassedOver& folder) {
                record.passed_over.push_back(folder.path.lexically_relative(root()).string() + ": " +
                                             std::to_string(folder.error));
            });
        std::sort(record.visited.begin(), record.visited.end());
        return record;
    }

private:
    fs::path m_base;
};

}  // namespace

// Every entry is visited with its type as listed; a link to a folder is
// visited, never entered.
TEST_F(DirectoryWalkTest, VisitsEveryEntryAndEntersNoLink)
{
    writeFile(root() / "a" / "b" / "deep.txt", "1");
    writeFile(root() / "top.txt", "2");
    writeFile(base() / "outside" / "secret.txt", "3");
    fs::create_symlink(base() / "outside", root() / "link");
    std::vector<std::pair<std::string, fs::file_type>> types;
    const auto record = walk([&](const DirectoryWalkEntry& entry) {
        types.emplace_back(entry.path.filename().string(), entry.type);
    });
    EXPECT_EQ(record.visited, (std::vector<std::string>{"a", "a/b", "a/b/deep.txt", "link", "top.txt"}));
    EXPECT_TRUE(record.passed_over.empty());
    for (const auto& [name, type] : types) {
        const fs::file_type expected = name == "link"       ? fs::file_type::symlink
                                       : name.find('.') != std::string::npos ? fs::file_type::regular
                                                                              : fs::file_type::directory;
        EXPECT_EQ(type, expected) << name;
    }
}

// A folder the walk has listed but not yet entered is changed by someone
// else: it is passed over with the reason, and the rest of the tree is walked.
// The visit of the folder's own entry comes just before the walk enters it,
// which is the moment the change is made here.
TEST_F(DirectoryWalkTest, AFolderChangedAfterItWasListedIsPassedOverAndTheRestWalked)
{
    struct Case {
        const char* change;
        std::function<void(const fs::path& folder, const fs::path& base)> make;
        int error;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); }, ENOENT},
        {"swapped for a link to a folder elsewhere",
         [](const fs::path& folder, const fs::path& base) {
             fs::remove_all(folder);
             fs::create_directory_symlink(base / "outside", folder);
         },
         ENOTDIR},  // as the link itself, which is no directory
        {"swapped for a file",
         [](const fs::path& folder, const fs::path&) {
             fs::remove_all(folder);
             std::ofstream(folder) << "now a file";
         },
         ENOTDIR},
        {"swapped for a FIFO",
         [](const fs::path& folder, const fs::path&) {
             fs::remove_all(folder);
             ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
         },
         ENOTDIR},
    };
    for (const Case& c : cases) {
        fs::remove_all(root());
        writeFile(root() / "first" / "doc", "1");
        writeFile(root() / "victim" / "doc", "2");
        writeFile(root() / "victim" / "inner" / "doc", "3");
        writeFile(root() / "last" / "doc", "4");
        writeFile(base() / "outside" / "secret", "5");
        const auto record = walk([&](const DirectoryWalkEntry& entry) {
            if (entry.path == root() / "victim") {
                c.make(entry.path, base());
            }
        });
        EXPECT_EQ(record.visited, (std::vector<std::string>{"first", "first/doc", "last", "last/doc", "victim"}))
            << c.change;
        EXPECT_EQ(record.passed_over, std::vector<std::string>{"victim: " + std::to_string(c.error)}) << c.change;
    }
}

// A folder that is a bind mount of its ancestor (a loop no link check
// catches) is entered once.
TEST_F(DirectoryWalkTest, AFolderMetAgainIsNotEnteredAgain)
{
    writeFile(root() / "doc", "1");
    fs::create_directories(root() / "again");
    const std::string outcome = kztest::childOutcome([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(root().c_str(), (root() / "again").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "no bind mount";
        }
        const auto record = walk();
        std::string text;
        for (const std::string& path : record.visited) {
            text += path + " ";
        }
        for (const std::string& folder : record.passed_over) {
            text += "| " + folder;
        }
        return text;
    });
    if (outcome == "no bind mount") {
        GTEST_SKIP() << "this process may not bind-mount";
    }
    EXPECT_EQ(outcome, "again doc | again: 0");
}

// The walk holds the same few descriptors whatever the depth: a chain of 400
// folders is walked with room for four more beside those already open.
TEST_F(DirectoryWalkTest, ADeepTreeIsWalkedWithAFewDescriptors)
{
    const fs::path deepest = kztest::nestedFoldersMake(root(), 400);
    writeFile(deepest / "doc", "x");
    const std::string outcome = kztest::childOutcome([&]() -> std::string {
        if (!kztest::descriptorLimitLower(4)) {
            return "cannot lower the descriptor limit";
        }
        const auto record = walk();
        return std::to_string(record.visited.size()) + " visited, " + std::to_string(record.passed_over.size()) +
               " passed over";
    });
    EXPECT_EQ(outcome, "401 visited, 0 passed over");
}
