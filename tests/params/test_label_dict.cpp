// Class-label dictionaries: one read per key, shared results, least-recently-
// used eviction after 100 keys, and errors that leave the cache as it was.
//
// The registry is process-wide, so every test works on files of its own; a
// file's content is changed after a lookup to tell a cached dictionary from a
// fresh read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_label_dict.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"

namespace {

using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;
using nlohmann::json;

class LabelDictTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kz_labels_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::trunc) << content;
        return path;
    }

    // A model-parameter document naming the label file, with a checksum unless null.
    static Params document(const std::string& labels_path, const char* checksum)
    {
        json document = {{"POST_PROCESS", json::array({{{"LabelsPath", labels_path}}})}};
        if (checksum != nullptr) {
            document["Checksum"] = checksum;
        }
        return Params(document);
    }

    static std::shared_ptr<json> lookup(const std::string& labels_path, const char* checksum)
    {
        return KZ::ClassLabelsRegistry::instance().dictionaryGet(document(labels_path, checksum));
    }

    std::filesystem::path m_dir;
};

TEST_F(LabelDictTest, SameKeyIsReadOnceAndShared)
{
    const std::string path = write("labels.json", R"({"0": "cat"})");
    const auto first = lookup(path, "c1");
    write("labels.json", R"({"0": "dog"})");
    const auto second = lookup(path, "c1");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ((*second)["0"], "cat");
}

TEST_F(LabelDictTest, EveryChecksumIsItsOwnKey)
{
    const std::string path = write("labels.json", R"({"0": "cat"})");
    const auto first = lookup(path, "c1");
    write("labels.json", R"({"0": "dog"})");
    const auto second = lookup(path, "c2");
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ((*first)["0"], "cat");
    EXPECT_EQ((*second)["0"], "dog");
    EXPECT_EQ(lookup(path, "c1").get(), first.get());
}

TEST_F(LabelDictTest, WithoutChecksumThePathAloneIsTheKey)
{
    const std::string path = write("labels.json", R"({"0": "cat"})");
    const auto first = lookup(path, nullptr);
    write("labels.json", R"({"0": "dog"})");
    EXPECT_EQ(lookup(path, nullptr).get(), first.get());
    EXPECT_EQ(lookup(path, "").get(), first.get());  // an empty checksum adds nothing to the key
    EXPECT_EQ((*lookup(path, "x"))["0"], "dog");
}

TEST_F(LabelDictTest, EmptyPathGivesAFreshEmptyObjectEveryTime)
{
    const auto first = KZ::ClassLabelsRegistry::instance().dictionaryGet(Params("{}"));
    const auto second = lookup("", "c1");
    EXPECT_EQ(*first, json::object());
    EXPECT_EQ(*second, json::object());
    EXPECT_NE(first.get(), second.get());
}

TEST_F(LabelDictTest, TheHundredAndFirstKeyEvictsTheLeastRecentlyUsed)
{
    const std::string path = write("labels.json", R"({"v": 1})");
    std::vector<std::shared_ptr<json>> held;
    for (int i = 0; i <= 100; ++i) {
        held.push_back(lookup(path, std::to_string(i).c_str()));
    }
    write("labels.json", R"({"v": 2})");
    // Key 0 was evicted by key 100 and is read again; key 2 is still cached.
    const auto again = lookup(path, "0");
    EXPECT_NE(again.get(), held[0].get());
    EXPECT_EQ((*again)["v"], 2);
    EXPECT_EQ((*held[0])["v"], 1);  // evicting drops only the registry's reference
    EXPECT_EQ(lookup(path, "2").get(), held[2].get());
}

TEST_F(LabelDictTest, AHitRenewsAnEntry)
{
    const std::string path = write("labels.json", R"({"v": 1})");
    std::vector<std::shared_ptr<json>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(lookup(path, std::to_string(i).c_str()));
    }
    EXPECT_EQ(lookup(path, "0").get(), held[0].get());
    lookup(path, "100");  // evicts key 1, the least recently used now
    write("labels.json", R"({"v": 2})");
    EXPECT_EQ(lookup(path, "0").get(), held[0].get());
    EXPECT_EQ((*lookup(path, "1"))["v"], 2);
}

TEST_F(LabelDictTest, ErrorsRaiseAndLeaveTheCacheUnchanged)
{
    struct Case {
        const char* file;       // name of the label file
        const char* content;    // null: the file does not exist
        KZ::KZErrorID id;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"missing.json", nullptr, KZ::ERR_FILE_READ, "Error reading file "},
        {"bad.json", "{\"0\": ", KZ::ERR_PARSING, "parse error"},
        {"list.json", "[1, 2]", KZ::ERR_EXECUTION_FAILED, "dict.is_object()"},
    };

    // Exactly 100 entries of this test: one insertion more would evict key 0.
    const std::string path = write("labels.json", R"({"v": 1})");
    const auto oldest = lookup(path, "0");
    for (int i = 1; i < 100; ++i) {
        lookup(path, std::to_string(i).c_str());
    }

    for (const auto& c : cases) {
        const std::string bad_path =
            c.content != nullptr ? write(c.file, c.content) : (m_dir / c.file).string();
        try {
            lookup(bad_path, "0");
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), c.id) << c.file;
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
    }
    write("labels.json", R"({"v": 2})");
    EXPECT_EQ(lookup(path, "0").get(), oldest.get());

    // A failed key is tried again, not remembered.
    write("list.json", R"({"ok": true})");
    EXPECT_EQ((*lookup((m_dir / "list.json").string(), "0"))["ok"], true);
}

TEST_F(LabelDictTest, ConcurrentLookupsOfANewKeyShareOneDictionary)
{
    const std::string path = write("labels.json", R"({"0": "cat"})");
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<json>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const auto dict = lookup(path, "shared");
                if (round == 0) {
                    results[static_cast<size_t>(t)] = dict;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result.get(), results[0].get());
        EXPECT_EQ((*result)["0"], "cat");
    }
}

}  // namespace
