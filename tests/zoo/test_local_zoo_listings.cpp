// Listings of a local zoo: what they write, that one in progress holds up
// no other request to the zoo, and that one charged to a memory budget as it
// is written stops where the budget has no room. A listing is stopped deterministically in
// the middle, at one of its allocations (tests/zoo/allocation_pause.h), with
// whatever it holds there still held; lookups, rescans and other listings
// must then complete before it goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_server_answer_text.h"
#include "Core/kz_server_item_cost.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_zoo_local.h"
#include "Utilities/kz_exception.h"
#include "tests/zoo/allocation_pause.h"
#include "tests/zoo/zoo_test_support.h"

using KZ::AnswerText;
using KZ::ModelZooLocal;
using kzzoo::dummyModel;
using kzzoo::json;
using kzzoo::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr int kModels = 1000;

// Long enough only for a test that fails: everything waited for here comes at once.
constexpr std::chrono::seconds kFailureLimit(60);

std::string modelName(int index)
{
    const std::string digits = std::to_string(index);
    return "m" + std::string(4 - digits.size(), '0') + digits;
}

class LocalZooListingTest : public kzzoo::ZooTest {
protected:
    LocalZooListingTest() : m_zoo(zooDir().string())
    {
        for (int index = 0; index < kModels; ++index) {
            writeFile(zooDir() / (modelName(index) + ".json"), dummyModel("c" + std::to_string(index)).dump());
        }
        m_zoo.rescanModelZooDir();
    }

    fs::path zooDir() const { return base() / "zoo"; }
    ModelZooLocal& zoo() { return m_zoo; }

private:
    // Held, so that loading each document does not make a core system of its own.
    std::shared_ptr<KZ::CoreSystem> m_core = KZ::CoreSystem::instance();
    ModelZooLocal m_zoo;
};

// A listing's names, in order, however it was written.
using Listing = std::function<std::vector<std::string>(ModelZooLocal&)>;

std::vector<std::string> namesOfEntries(const std::vector<json>& entries)
{
    std::vector<std::string> names;
    for (const json& entry : entries) {
        names.push_back(entry.at("name").get<std::string>());
    }
    return names;
}

std::vector<std::string> namesWritten(ModelZooLocal& zoo, ModelZooLocal::ListingForm form)
{
    AnswerText text;
    zoo.modelListWrite(form, text);
    const json listed = json::parse(text.joined());
    if (form == ModelZooLocal::ListingForm::NamedTexts) {
        return namesOfEntries(listed.get<std::vector<json>>());
    }
    std::vector<std::string> names;
    for (const auto& [name, document] : listed.items()) {
        names.push_back(name);
    }
    return names;
}

const struct {
    const char* name;
    Listing list;
} kListings[] = {
    {"modelListGet", [](ModelZooLocal& zoo) { return namesOfEntries(zoo.modelListGet()); }},
    {"modelListWrite NamedTexts",
     [](ModelZooLocal& zoo) { return namesWritten(zoo, ModelZooLocal::ListingForm::NamedTexts); }},
    {"modelListWrite DocumentsByName",
     [](ModelZooLocal& zoo) { return namesWritten(zoo, ModelZooLocal::ListingForm::DocumentsByName); }},
};

std::vector<std::string> expectedNames(int count)
{
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        names.push_back(modelName(index));
    }
    return names;
}

}  // namespace

// Each listing is held at an allocation well inside its loop over the
// models: a lookup (what opening a model does), a rescan that finds one
// more model, and another listing then all complete while it stays held.
// The held listing goes on with the table it began with; the next one
// lists the new model.
TEST_F(LocalZooListingTest, AListingInProgressHoldsUpNoLookupRescanOrOtherListing)
{
    const json no_overrides = json::object();
    int added = 0;
    for (const auto& listing : kListings) {
        SCOPED_TRACE(listing.name);
        const int before = kModels + added;
        kztest::AllocationPause pause;
        auto held = std::async(std::launch::async, [&] {
            pause.armOnThisThread(1000);
            std::vector<std::string> names = listing.list(zoo());
            pause.disarmThisThread();
            return names;
        });
        ASSERT_TRUE(pause.heldWithin(kFailureLimit)) << "the listing never reached its allocation";

        writeFile(zooDir() / (modelName(before) + ".json"), dummyModel("new").dump());
        ++added;
        const struct {
            const char* name;
            std::function<std::string()> request;
            std::string expected;
        } requests[] = {
            {"lookup",
             [&] { return zoo().modelInfoGet("m0500", KZ::ModelParamsReadAccess(no_overrides))->Checksum_get(0); },
             "c500"},
            {"rescan",
             [&] {
                 zoo().rescanModelZooDir();
                 return std::string("rescanned");
             },
             "rescanned"},
            {"another listing", [&] { return std::to_string(namesOfEntries(zoo().modelListGet()).size()); },
             std::to_string(before + 1)},
        };
        for (const auto& request : requests) {
            auto done = std::async(std::launch::async, request.request);
            const bool completed = done.wait_for(kFailureLimit) == std::future_status::ready;
            EXPECT_TRUE(completed) << request.name << " waited for the listing in progress";
            EXPECT_TRUE(pause.held()) << "the listing was still in progress";
            if (!completed) {
                pause.release();
            }
            EXPECT_EQ(done.get(), request.expected) << request.name;
        }
        pause.release();
        EXPECT_EQ(held.get(), expectedNames(before)) << "the held listing lists the table it began with";
        EXPECT_EQ(listing.list(zoo()), expectedNames(before + 1));
    }
}

// Both written forms carry what modelListGet lists: the full stored
// document (file references as stored, every overridable parameter filled
// in, no access token), compact; a name that is not UTF-8 has its bad bytes
// replaced instead of failing the listing.
TEST_F(LocalZooListingTest, WrittenListingsCarryTheListedDocuments)
{
    json with_token = dummyModel("t");
    with_token["CloudToken"] = "secret-token";
    writeFile(zooDir() / "sub" / "token.json", with_token.dump());
    writeFile(zooDir() / "bad\xff" "name.json", dummyModel("b").dump());
    zoo().rescanModelZooDir();

    const std::vector<json> entries = zoo().modelListGet();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kModels + 2));
    json by_name = json::object();
    json named_texts = json::array();
    for (const json& entry : entries) {
        const std::string name = json(entry.at("name")).dump(-1, ' ', false, json::error_handler_t::replace);
        by_name[json::parse(name).get<std::string>()] = json::parse(entry.at("ModelParams").get<std::string>());
        named_texts.push_back(
            json{{"name", json::parse(name)}, {"ModelParams", entry.at("ModelParams")}});
    }
    const json token = by_name.at("token");
    EXPECT_FALSE(token.contains("CloudToken"));
    EXPECT_EQ(token["MODEL_PARAMETERS"][0]["ModelPath"], "net.bin") << "as stored, not rewritten";
    EXPECT_TRUE(token["DEVICE"][0].contains("DeviceTimeout_ms")) << "overridable parameters filled in";
    EXPECT_TRUE(by_name.contains("bad\xef\xbf\xbdname")) << "the bad byte replaced";

    for (const auto form : {ModelZooLocal::ListingForm::NamedTexts, ModelZooLocal::ListingForm::DocumentsByName}) {
        AnswerText text;
        zoo().modelListWrite(form, text);
        const std::string written = text.joined();
        EXPECT_EQ(text.size(), written.size());
        const json& expected = form == ModelZooLocal::ListingForm::NamedTexts ? named_texts : by_name;
        EXPECT_EQ(json::parse(written), expected);
        EXPECT_EQ(written, expected.dump()) << "compact, keys in the library's order";
    }
}

// A listing charged to its peer as it is written takes each piece from the
// budget as it begins, never waiting: past the budget or the peer's share it
// is refused, having held at most a piece past that limit, and what it held
// comes back with the text; within both it is written whole, charged at
// least at its size, and that charge is the answer's once taken over.
TEST_F(LocalZooListingTest, AChargedListingStopsWhereTheBudgetHasNoRoomAndIsWholeWithin)
{
    const std::string address = "127.0.0.2";
    for (const auto form : {ModelZooLocal::ListingForm::NamedTexts, ModelZooLocal::ListingForm::DocumentsByName}) {
        AnswerText reference;
        zoo().modelListWrite(form, reference);
        const uint64_t size = reference.size();
        ASSERT_GT(size, 4 * AnswerText::kPieceBytes) << "the listing must take several pieces";
        const struct {
            const char* name;
            uint64_t limit;
            uint64_t peer_limit;
            bool fits;
        } cases[] = {
            {"within the budget and the share", 4 * size, 4 * size, true},
            {"past the budget", size / 2, size / 2, false},
            {"past the peer's share", 4 * size, size / 2, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (form == ModelZooLocal::ListingForm::NamedTexts ? ", named texts"
                                                                                                : ", by name"));
            const auto budget = KZ::ServerMemoryBudget::create(c.limit, c.peer_limit);
            const auto peer = budget->peer(address);
            AnswerText text;
            text.chargeTo(budget, peer, "the zoo listing");
            if (c.fits) {
                zoo().modelListWrite(form, text);
                EXPECT_EQ(text.joined(), reference.joined());
                EXPECT_GE(budget->held(address), KZ::serverItemCost(size));
                EXPECT_LE(budget->held(address), c.limit);
                KZ::ServerMemoryBudget::Share charge = text.chargeTake();
                EXPECT_EQ(charge.bytes(), budget->held(address)) << "the answer's charge is what was taken";
                text = AnswerText();
                EXPECT_EQ(budget->held(), charge.bytes()) << "held until the charge goes";
                charge.reset();
            } else {
                try {
                    zoo().modelListWrite(form, text);
                    ADD_FAILURE() << "a listing of " << size << " bytes went into " << c.limit << " and a share of "
                                  << c.peer_limit;
                } catch (const KZException& error) {
                    EXPECT_EQ(error.id(), KZ::ERR_INSUFFICIENT_MEMORY) << error.what();
                    EXPECT_NE(std::string(error.what()).find("no room for the zoo listing now"), std::string::npos)
                        << error.what();
                }
                EXPECT_LT(text.size(), size);
                EXPECT_LE(budget->held(address), std::min(c.limit, c.peer_limit) + AnswerText::pieceCost());
                EXPECT_GT(budget->held(address), std::min(c.limit, c.peer_limit) / 2) << "it stopped only when full";
                text = AnswerText();
            }
            EXPECT_EQ(budget->held(), 0u) << "all back once the text has gone";
        }
    }
}

// The first piece of a charged text never waits, as a request's first bytes
// never do: a small answer is given however full the budget is, and only a
// piece beyond it is refused.
TEST(ChargedAnswerText, TheFirstPieceGoesInAFullBudgetAndOnlyALaterOneIsRefused)
{
    const uint64_t limit = 4 * AnswerText::pieceCost();
    const auto budget = KZ::ServerMemoryBudget::create(limit, limit);
    KZ::ServerMemoryBudget::Share filling = budget->add(limit);
    AnswerText text;
    text.chargeTo(budget, budget->peer("127.0.0.2"), "the answer");
    text.append(std::string(AnswerText::kPieceBytes, 'a'));
    EXPECT_EQ(budget->held(), limit + AnswerText::pieceCost());
    EXPECT_THROW(text.append("b"), KZException);
    EXPECT_EQ(text.size(), AnswerText::kPieceBytes);
    filling.reset();
    text.append("b");
    EXPECT_EQ(budget->held(), 2 * AnswerText::pieceCost()) << "room again once the budget has some";
    text = AnswerText();
    EXPECT_EQ(budget->held(), 0u);
}
