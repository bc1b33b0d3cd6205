// Opening files at names someone else may have taken: what is kept, what is
// refused, and how the refusal names what stands there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Utilities/kz_regular_file_open.h"
#include "tests/support/kz_planted_files.h"

namespace fs = std::filesystem;

namespace {

class RegularFileOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kz_rfo_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir / "regular") << "content";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string at(const std::string& name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

// What each open makes of each thing at the name, run in a child so that an
// open that waited would fail the test rather than hang it.
TEST_F(RegularFileOpenTest, KeepsOnlyARegularFileAndTellsWhatElseIsThere)
{
    ASSERT_TRUE(kztest::plant(kztest::Planted::Fifo, at("fifo"), ""));
    ASSERT_TRUE(kztest::plant(kztest::Planted::Directory, at("directory"), ""));
    ASSERT_TRUE(kztest::plant(kztest::Planted::Link, at("link"), at("regular")));
    ASSERT_TRUE(kztest::plant(kztest::Planted::Link, at("dangling"), at("missing")));
    const std::string fifo = kztest::plantedText(kztest::Planted::Fifo) + ", not a regular file";
    const std::string link = kztest::plantedText(kztest::Planted::Link);
    const struct {
        const char* name;
        KZ::FinalLink links;
        std::string told;  // empty: kept, and reads "content"
    } cases[] = {
        {"regular", KZ::FinalLink::Refuse, ""},
        {"link", KZ::FinalLink::Follow, ""},
        {"link", KZ::FinalLink::Refuse, link + ", which is not followed"},
        {"fifo", KZ::FinalLink::Follow, fifo},
        {"fifo", KZ::FinalLink::Refuse, fifo},
        {"directory", KZ::FinalLink::Refuse, kztest::plantedText(kztest::Planted::Directory) + ", not a regular file"},
        {"dangling", KZ::FinalLink::Follow, "No such file or directory; " + link},
        {"missing", KZ::FinalLink::Refuse, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string outcome = kztest::childOutcome([&] {
            const KZ::RegularFileOpened opened = KZ::regularFileOpen(at(c.name), O_RDONLY, c.links);
            std::string text;
            if (opened.descriptor && KZ::descriptorReadRange(opened.descriptor.get(), 0, 100, text)) {
                return "kept: " + text;
            }
            return opened.reason;
        });
        EXPECT_EQ(outcome, c.told.empty() ? std::string("kept: content") : c.told)
            << c.name << (c.links == KZ::FinalLink::Follow ? " followed" : " not followed");
    }
}

// A missing file is created exclusively with the mode asked for, whatever the
// umask; one already there is opened, anything else at the name is refused.
TEST_F(RegularFileOpenTest, OpenOrCreateMakesAMissingFileForEveryone)
{
    const mode_t previous = ::umask(077);
    const KZ::RegularFileOpened created = KZ::regularFileOpenOrCreate(at("made"), O_RDONLY, 0666);
    ::umask(previous);
    ASSERT_TRUE(created.descriptor) << created.reason;
    EXPECT_EQ(created.status.st_mode & 07777, 0666u);
    EXPECT_TRUE(KZ::regularFileOpenOrCreate(at("made"), O_RDONLY, 0666).descriptor);
    ASSERT_TRUE(kztest::plant(kztest::Planted::Link, at("link"), at("target")));
    const KZ::RegularFileOpened through_link = KZ::regularFileOpenOrCreate(at("link"), O_RDONLY, 0666);
    EXPECT_FALSE(through_link.descriptor);
    EXPECT_FALSE(fs::exists(at("target"))) << "nothing was created through the link";
}

TEST_F(RegularFileOpenTest, ReadRangeStopsAtTheEnd)
{
    const KZ::RegularFileOpened opened = KZ::regularFileOpen(at("regular"), O_RDONLY, KZ::FinalLink::Refuse);
    ASSERT_TRUE(opened.descriptor);
    std::string text;
    EXPECT_TRUE(KZ::descriptorReadRange(opened.descriptor.get(), 2, 3, text));
    EXPECT_EQ(text, "nte");
    EXPECT_TRUE(KZ::descriptorReadRange(opened.descriptor.get(), 5, 1000, text));
    EXPECT_EQ(text, "ntent");
    EXPECT_TRUE(KZ::descriptorReadRange(opened.descriptor.get(), 100, 10, text));
    EXPECT_EQ(text, "ntent");
}

}  // namespace
