// The zoo base (loading and patching documents) and the local zoo (scan,
// lookup, listing, rescan).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_server_zoo_local.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_exception.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_troubled_trees.h"
#include "tests/zoo/zoo_test_support.h"

using KZ::ModelZooBase;
using KZ::ModelZooLocal;
using kzzoo::dummyModel;
using kzzoo::json;
using kzzoo::writeFile;
namespace fs = std::filesystem;

namespace {

class LocalZooTest : public kzzoo::ZooTest {
protected:
    fs::path zooDir() const { return base() / "zoo"; }
    void addModel(const fs::path& relative, const json& document) const
    {
        writeFile(zooDir() / relative, document.dump());
    }
    std::vector<std::string> listedNames(ModelZooLocal& zoo) const
    {
        std::vector<std::string> names;
        for (const json& entry : zoo.modelListGet()) {
            names.push_back(entry.at("name"));
        }
        return names;
    }
};

json withoutKey(json document, const std::string& key)
{
    document.erase(key);
    return document;
}

std::string errorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST_F(LocalZooTest, ModelFileLoadReportsEveryProblemInTheEntry)
{
    json other_device = dummyModel("c");
    other_device["DEVICE"][0] = {{"RuntimeAgent", "NOPE"}, {"DeviceType", "NONE"}};
    const struct {
        std::string text;
        ModelZooBase::ModelStatus status;
        std::string message;
    } cases[] = {
        {dummyModel("c").dump(), ModelZooBase::Loaded, ""},
        {withoutKey(dummyModel("c"), "ConfigVersion").dump(), ModelZooBase::LoadError,
         "'ConfigVersion' parameter is not specified for model 'm'"},
        {withoutKey(dummyModel("c"), "Checksum").dump(), ModelZooBase::LoadError,
         "'Checksum' parameter is not specified for model 'm'"},
        {other_device.dump(), ModelZooBase::NotSupported,
         "Model 'm' requires 'NOPE/NONE' device, but no such device is found in the system"},
        {"[1, 2]", ModelZooBase::LoadError, "Error loading model 'm': "},
        {"{not json", ModelZooBase::LoadError, "Error loading model 'm': "},
    };
    for (const auto& c : cases) {
        writeFile(base() / "m.json", c.text);
        const ModelZooBase::ZooModelInfo info = ModelZooBase::modelFileLoad(base() / "m.json", "m");
        EXPECT_EQ(info.status, c.status) << c.text;
        EXPECT_EQ(info.message.rfind(c.message, 0), 0u) << info.message;
        EXPECT_EQ(info.directory, c.status == ModelZooBase::Loaded ? base() : fs::path()) << c.text;
    }
    EXPECT_EQ(ModelZooBase::modelFileLoad(base() / "missing.json", "x").status, ModelZooBase::LoadError);
}

// The listing fills in the runtime-overridable parameters, InputH through
// "ModelInputH" say: a document where one cannot be read is a load error
// naming it, so that it is left out instead of making every listing of the
// zoo fail.
TEST_F(LocalZooTest, ADocumentWhoseListedParametersCannotBeReadIsNotLoaded)
{
    json fraction = dummyModel("1");
    fraction["MODEL_PARAMETERS"][0]["ModelInputH"] = 224.5;
    json wrong_kind = dummyModel("2");
    wrong_kind["MODEL_PARAMETERS"][0]["ModelInputW"] = "wide";
    for (const auto& [document, named] :
         {std::pair{fraction, std::string("parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 0 ]'")},
          std::pair{wrong_kind, std::string("parameter 'ModelInputW' in section 'MODEL_PARAMETERS[ 0 ]'")}}) {
        writeFile(base() / "m.json", document.dump());
        const ModelZooBase::ZooModelInfo info = ModelZooBase::modelFileLoad(base() / "m.json", "m");
        EXPECT_EQ(info.status, ModelZooBase::LoadError) << document;
        EXPECT_EQ(info.message.rfind("Error loading model 'm': ", 0), 0u) << info.message;
        EXPECT_NE(info.message.find(named), std::string::npos) << info.message;
    }
    addModel("good.json", dummyModel("3"));
    addModel("fraction.json", fraction);
    ModelZooLocal zoo(zooDir().string());
    zoo.rescanModelZooDir();
    EXPECT_EQ(listedNames(zoo), (std::vector<std::string>{"good"}));
    EXPECT_EQ(zoo.modelListGet().size(), 1u);
}

// A valid document padded with spaces to `bytes` bytes.
std::string documentOfSize(const json& document, uintmax_t bytes)
{
    std::string text = document.dump();
    text.resize(static_cast<size_t>(bytes), ' ');
    return text;
}

bool warningRecorded(const std::string& text)
{
    for (const auto& record : KZ::ErrorHandling::get_error_collection().records()) {
        if (record.type == KZ::WARNING && record.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A large data file beside the models (annotations, say) is not read whole
// at every scan: a ".json" file larger than any model document is skipped
// with a warning, even when its text would be a valid document.
TEST_F(LocalZooTest, ScanSkipsFilesLargerThanAModelDocumentWithAWarning)
{
    const uintmax_t limit = ModelZooBase::kModelDocumentMaxBytes;
    ASSERT_GE(limit, uintmax_t{1} << 20) << "a bound of a few MiB";
    ASSERT_LE(limit, uintmax_t{16} << 20);
    addModel("small.json", dummyModel("1"));
    writeFile(zooDir() / "at_limit.json", documentOfSize(dummyModel("2"), limit));
    writeFile(zooDir() / "annotations" / "too_large.json", documentOfSize(dummyModel("3"), limit + 1));

    ModelZooLocal zoo(zooDir().string());
    zoo.rescanModelZooDir();
    EXPECT_EQ(listedNames(zoo), (std::vector<std::string>{"at_limit", "small"}));
    const std::string skipped = (zooDir() / "annotations" / "too_large.json").string();
    EXPECT_TRUE(warningRecorded("AI server model zoo: " + skipped + " is skipped: its " + std::to_string(limit + 1) +
                                " bytes are more than the " + std::to_string(limit)))
        << "the skip is reported";

    // Loading it on its own refuses it too, by its size.
    const ModelZooBase::ZooModelInfo info = ModelZooBase::modelFileLoad(skipped, "too_large");
    EXPECT_EQ(info.status, ModelZooBase::LoadError);
    EXPECT_NE(info.message.find("model document " + skipped + " holds " + std::to_string(limit + 1) +
                                " bytes, more than the " + std::to_string(limit)),
              std::string::npos)
        << info.message;
}

// A file whose size the file system cannot tell in advance (a pipe here) is
// read only up to the bound.
TEST_F(LocalZooTest, ModelFileLoadRefusesAFifoAtOnce)
{
    // Opening a FIFO waits for a writer: a zoo entry that is one must be
    // refused without opening it, or the scan would wait for good.
    const fs::path pipe_path = base() / "endless.json";
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
    const ModelZooBase::ZooModelInfo info = ModelZooBase::modelFileLoad(pipe_path, "endless");
    EXPECT_EQ(info.status, ModelZooBase::LoadError);
    EXPECT_NE(info.message.find("Error reading file " + pipe_path.string() + ": it is "), std::string::npos)
        << info.message;
}

// The names the zoo lists, joined by spaces.
std::string listedText(ModelZooLocal& zoo)
{
    std::string text;
    for (const json& entry : zoo.modelListGet()) {
        text += (text.empty() ? "" : " ") + entry.at("name").get<std::string>();
    }
    return text;
}

// A rescan returns at once whatever stands at a document's name (a FIFO no
// writer will come to, a link to one, a directory), and lists the others.
TEST_F(LocalZooTest, ARescanWithFifoDocumentsReturnsAtOnceAndListsTheOthers)
{
    addModel("good.json", dummyModel("1"));
    ASSERT_EQ(::mkfifo((zooDir() / "endless.json").c_str(), 0600), 0);
    fs::create_symlink(zooDir() / "endless.json", zooDir() / "linked.json");
    fs::create_directories(zooDir() / "folder.json");
    const std::string outcome = kztest::childOutcome([&] {
        ModelZooLocal zoo(zooDir().string());
        zoo.rescanModelZooDir();
        return listedText(zoo);
    });
    EXPECT_EQ(outcome, "good");
}

// A document swapped for a FIFO and back, again and again, while rescans
// run: the type is judged on the opened descriptor, so no look at the name
// can race with the swap, no rescan ever waits, and every one lists the
// steady document.
TEST_F(LocalZooTest, SwappingADocumentForAFifoDuringRescansNeverHoldsThem)
{
    addModel("steady.json", dummyModel("1"));
    const std::string raced = (zooDir() / "race.json").string();
    const std::string fresh = (zooDir() / "swap.tmp").string();
    const std::string document = dummyModel("2").dump();
    const std::string outcome = kztest::childOutcome(
        [&] {
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                for (int i = 0; !stop.load(); ++i) {
                    std::remove(fresh.c_str());
                    const bool made = i % 2 == 0 ? ::mkfifo(fresh.c_str(), 0600) == 0
                                                 : (writeFile(fresh, document), true);
                    if (made) {
                        ::rename(fresh.c_str(), raced.c_str());
                    }
                }
            });
            ModelZooLocal zoo(zooDir().string());
            std::string trouble;
            for (int scan = 0; scan < 400 && trouble.empty(); ++scan) {
                zoo.rescanModelZooDir();
                const std::string listed = listedText(zoo);
                if (listed.find("steady") == std::string::npos) {
                    trouble = "scan " + std::to_string(scan) + " listed '" + listed + "'";
                }
            }
            stop.store(true);
            swapper.join();
            return trouble.empty() ? std::string("all rescans returned") : trouble;
        },
        std::nullopt, std::chrono::seconds(120));
    EXPECT_EQ(outcome, "all rescans returned");
}

// Folders added and removed by another program (a sync tool) while rescans
// run: a folder gone between the listing and the entering is passed over,
// and every rescan succeeds and lists the documents that stay.
TEST_F(LocalZooTest, FoldersAddedAndRemovedDuringRescansNeverFailThem)
{
    addModel("steady.json", dummyModel("1"));
    addModel("deep/er/also_steady.json", dummyModel("2"));
    ModelZooLocal zoo(zooDir().string());
    std::string trouble;
    int scans = 0;
    {
        const kztest::FolderChurn churn(zooDir(), 1500);
        do {
            ++scans;
            try {
                zoo.rescanModelZooDir();
            } catch (const std::exception& error) {
                trouble = "scan " + std::to_string(scans) + " raised: " + error.what();
                break;
            }
            const std::string listed = listedText(zoo);
            if (listed != "also_steady steady") {
                trouble = "scan " + std::to_string(scans) + " listed '" + listed + "'";
                break;
            }
        } while (!churn.done());
    }
    EXPECT_EQ(trouble, "") << "after " << scans << " rescans";
}

// A folder the walk has entered already, met again through a bind mount of
// the zoo inside itself (a loop no link check catches), is passed over with
// a warning naming it; the documents are listed once.
TEST_F(LocalZooTest, AFolderMetAgainIsPassedOverWithAWarning)
{
    addModel("good.json", dummyModel("1"));
    addModel("plain/inside.json", dummyModel("2"));
    fs::create_directories(zooDir() / "mirror");
    const std::string outcome = kztest::childOutcome([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(zooDir().c_str(), (zooDir() / "mirror").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "no bind mount";
        }
        ModelZooLocal zoo(zooDir().string());
        zoo.rescanModelZooDir();
        const bool warned = warningRecorded("AI server model zoo: the folder " + (zooDir() / "mirror").string() +
                                            " is passed over: it is a directory the walk has entered already");
        return listedText(zoo) + (warned ? ", warned" : ", no warning");
    });
    if (outcome == "no bind mount") {
        GTEST_SKIP() << "this process may not bind-mount";
    }
    EXPECT_EQ(outcome, "good inside, warned");
}

// A chain of 400 nested folders under a descriptor limit far below 400: the
// walk holds a few descriptors whatever the depth, and lists the documents
// at the top and at the bottom.
TEST_F(LocalZooTest, ADeepZooIsScannedUnderALowDescriptorLimit)
{
    addModel("top.json", dummyModel("1"));
    writeFile(kztest::nestedFoldersMake(zooDir(), 400) / "bottom.json", dummyModel("2").dump());
    const std::string outcome = kztest::childOutcome([&]() -> std::string {
        if (!kztest::descriptorLimitLower(16)) {
            return "cannot lower the descriptor limit";
        }
        ModelZooLocal zoo(zooDir().string());
        zoo.rescanModelZooDir();
        return listedText(zoo);
    });
    EXPECT_EQ(outcome, "bottom top");
}

TEST_F(LocalZooTest, PatchingPointsFileReferencesIntoTheModelDirectory)
{
    json document = dummyModel("c");
    document["MODEL_PARAMETERS"][0]["ModelPath"] = "sub/net.rknn";
    document["POST_PROCESS"][0]["LabelsPath"] = "";
    auto params = std::make_shared<KZ::ModelParams<KZ::ModelParamsWriteAccess>>(document);
    const json overrides = {{"POST_PROCESS", json::array({{{"PythonFile", "../../x.py"}}})},
                            {"DEVICE", json::array({{{"DeviceTimeout_ms", 77}}})},
                            {"CloudToken", "secret-token"}};
    const auto patched =
        ModelZooBase::modelParamsPatch(params, KZ::ModelParamsReadAccess(overrides), fs::path("/zoo/m"));
    EXPECT_EQ(patched.get(), params.get()) << "changed in place";
    const json& got = patched->documentGet();
    EXPECT_EQ(got["MODEL_PARAMETERS"][0]["ModelPath"], "/zoo/m/net.rknn");
    EXPECT_EQ(got["POST_PROCESS"][0]["LabelsPath"], "");
    EXPECT_EQ(got["POST_PROCESS"][0]["PythonFile"], "/zoo/m/x.py");
    EXPECT_EQ(got["DEVICE"][0]["DeviceTimeout_ms"], 77);
    EXPECT_FALSE(got.contains("CloudToken")) << "a handed-out document never carries the token";

    json no_python = dummyModel("c");
    auto plain = std::make_shared<KZ::ModelParams<KZ::ModelParamsWriteAccess>>(no_python);
    const json empty = json::object();
    ModelZooBase::modelParamsPatch(plain, KZ::ModelParamsReadAccess(empty), fs::path("/zoo/m"));
    EXPECT_FALSE(plain->documentGet()["POST_PROCESS"][0].contains("PythonFile"));
}

TEST_F(LocalZooTest, PatchingRefusesReferencesWithoutAFileName)
{
    for (const std::string reference : {"dir/", "..", ".", "a/..", "/"}) {
        json document = dummyModel("c");
        document["MODEL_PARAMETERS"][0]["ModelPath"] = reference;
        auto params = std::make_shared<KZ::ModelParams<KZ::ModelParamsWriteAccess>>(document);
        const json empty = json::object();
        EXPECT_NE(errorText([&] {
                      ModelZooBase::modelParamsPatch(params, KZ::ModelParamsReadAccess(empty), fs::path("/zoo/m"));
                  }).find("'ModelPath' value '" + reference + "' does not name a file"),
                  std::string::npos)
            << reference;
    }
}

TEST_F(LocalZooTest, ScanListsLoadableDocumentsByName)
{
    addModel("good.json", dummyModel("1"));
    addModel("a.b.json", dummyModel("2"));
    addModel("CAPS.JSON", dummyModel("3"));
    addModel("no_checksum.json", withoutKey(dummyModel("4"), "Checksum"));
    json other_device = dummyModel("5");
    other_device["DEVICE"][0]["DeviceType"] = "NONE";
    addModel("other_device.json", other_device);
    addModel("deep/er/nested.json", dummyModel("6"));
    writeFile(zooDir() / "notes.txt", "not a model");

    ModelZooLocal zoo(zooDir().string());
    EXPECT_TRUE(zoo.modelListGet().empty()) << "nothing before the first rescan";
    zoo.rescanModelZooDir();
    EXPECT_EQ(listedNames(zoo), (std::vector<std::string>{"a.b", "good", "nested"}));
    EXPECT_NE(errorText([&] { zoo.modelInfoGet("no_checksum", KZ::ModelParamsReadAccess(json::object())); })
                  .find("AI server model zoo: Cannot find the model in the model zoo with name = no_checksum"),
              std::string::npos);
    EXPECT_NE(errorText([&] { zoo.modelInfoGet("other_device", KZ::ModelParamsReadAccess(json::object())); })
                  .find("Cannot find the model in the model zoo with name = other_device"),
              std::string::npos);
}

TEST_F(LocalZooTest, TheFirstFileOfANameWins)
{
    addModel("one/twin.json", dummyModel("1"));
    addModel("two/twin.json", dummyModel("2"));
    ModelZooLocal zoo(zooDir().string());
    zoo.rescanModelZooDir();
    ASSERT_EQ(listedNames(zoo), std::vector<std::string>{"twin"});
    // The walk's order decides; the winner is the file met first.
    std::string first;
    for (const auto& entry : fs::recursive_directory_iterator(zooDir())) {
        if (entry.path().filename() == "twin.json") {
            first = json::parse(kzzoo::readFile(entry.path())).at("Checksum");
            break;
        }
    }
    const json empty = json::object();
    EXPECT_EQ(zoo.modelInfoGet("twin", KZ::ModelParamsReadAccess(empty))->documentGet()["Checksum"], first);
}

TEST_F(LocalZooTest, LookupsHandOutIndependentPatchedCopies)
{
    json document = dummyModel("1");
    document["CloudToken"] = "stored-token";
    addModel("sub/m.json", document);
    ModelZooLocal zoo(zooDir().string());
    zoo.rescanModelZooDir();

    const json overrides = {{"DEVICE", json::array({{{"DeviceTimeout_ms", 5}}})}};
    const auto first = zoo.modelInfoGet("m", KZ::ModelParamsReadAccess(overrides));
    const json empty = json::object();
    const auto second = zoo.modelInfoGet("m", KZ::ModelParamsReadAccess(empty));
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->documentGet()["DEVICE"][0]["DeviceTimeout_ms"], 5);
    EXPECT_FALSE(second->documentGet()["DEVICE"][0].contains("DeviceTimeout_ms"));
    EXPECT_EQ(first->documentGet()["MODEL_PARAMETERS"][0]["ModelPath"], (zooDir() / "sub" / "net.bin").string());
    EXPECT_FALSE(first->documentGet().contains("CloudToken"));

    const std::vector<json> list = zoo.modelListGet();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].begin().key(), "ModelParams") << "keys are sorted";
    const json listed = json::parse(list[0].at("ModelParams").get<std::string>());
    EXPECT_EQ(listed["MODEL_PARAMETERS"][0]["ModelPath"], "net.bin") << "the stored document, not rewritten";
    EXPECT_FALSE(listed.contains("CloudToken")) << "lists carry no token";
}

TEST_F(LocalZooTest, RescanFollowsTheDirectoryAndKeepsTheListWhenItFails)
{
    addModel("a.json", dummyModel("1"));
    addModel("b.json", dummyModel("2"));
    ModelZooLocal zoo(zooDir().string());
    zoo.rescanModelZooDir();
    fs::remove(zooDir() / "b.json");
    zoo.rescanModelZooDir();
    EXPECT_EQ(listedNames(zoo), std::vector<std::string>{"a"});

    fs::remove_all(zooDir());
    EXPECT_THROW(zoo.rescanModelZooDir(), fs::filesystem_error);
    EXPECT_EQ(listedNames(zoo), std::vector<std::string>{"a"});
}

TEST_F(LocalZooTest, AnEmptyDirectoryTextScansTheCurrentDirectory)
{
    addModel("here.json", dummyModel("1"));
    const fs::path before = fs::current_path();
    fs::current_path(zooDir());
    ModelZooLocal zoo("");
    zoo.rescanModelZooDir();
    fs::current_path(before);
    EXPECT_EQ(listedNames(zoo), std::vector<std::string>{"here"});
}
