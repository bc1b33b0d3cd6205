// Trace management: reading and setting the levels of the registered trace
// groups, and reading back the module's trace file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Core/kz_core_system.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_trace.h"
#include "tests/support/kz_planted_files.h"

using KZ::json;
using KZ::traceManageRequest;

namespace {

json levels()
{
    return traceManageRequest(json{{"config_get", true}}).at("config_get");
}

void tracePointWith(const std::string& marker)
{
    // The marker goes through "%s", so a percent sign in it is not taken as a format. The line
    // reaches the file only while CoreRuntime is at Basic or higher.
    KZ_TRACE_POINT_PRINTF(CoreRuntime, KZTrace::lvlBasic, "TraceManageTest::marker", "%s", marker.c_str());
}

std::string wholeTraceFile()
{
    // An empty object gives neither offset nor size, which asks for everything from the start of
    // the file.
    return traceManageRequest(json{{"trace_read", json::object()}}).at("trace_read").get<std::string>();
}

}  // namespace

// The trace file is read back by name: whatever stands there now that is
// not the trace file (a FIFO without a writer, a link to another file) is
// not opened, nor waited on; the answer is empty at once.
TEST(TraceManage, TraceReadOpensNothingButARegularFileAtTheTraceFilesName)
{
    const std::string secret_path = (std::filesystem::temp_directory_path() /
                                     ("kz_trace_read_secret_" + std::to_string(::getpid())))
                                        .string();
    // The link's target holds text, so following the link would show up in the outcome instead of
    // looking like an empty answer.
    std::ofstream(secret_path) << "not the trace";
    for (const kztest::Planted kind : {kztest::Planted::Fifo, kztest::Planted::Link}) {
        const std::string outcome = kztest::childOutcome([&] {
            traceManageRequest(json{{"config_set", {{"CoreRuntime", 1}}}});
            tracePointWith("before the swap");
            const std::string own = wholeTraceFile();
            // Shows that reading works before the swap; otherwise the empty answer afterwards
            // would prove nothing. Each setup failure returns its own text, which cannot be
            // mistaken for the expected "read: ''".
            if (own.find("before the swap") == std::string::npos) {
                return std::string("the trace file was not read");
            }
            KZTrace::TracingFacility* facility = ::manageTracingFacility(nullptr).first;
            const std::string path = facility->ownFileName();
            // Renaming frees the trace file's name, so the FIFO or the link can be put in its
            // place.
            if (::rename(path.c_str(), (path + ".moved").c_str()) != 0 || !kztest::plant(kind, path, secret_path)) {
                return std::string("cannot swap");
            }
            return "read: '" + wholeTraceFile() + "'";
        });
        EXPECT_EQ(outcome, "read: ''") << kztest::plantedText(kind);
    }
    std::remove(secret_path.c_str());
}

TEST(TraceManage, ConfigGetListsEveryRegisteredGroupWithItsLevelName)
{
    traceManageRequest(json{{"config_set", {{"CoreAgentCache", 1}, {"CoreRuntime", 3}, {"AIServer", 2}}}});
    const json got = levels();
    // The module's own groups alone. The number has to change when a group is added or removed,
    // and it holds only while no plug-in has registered groups of its own.
    EXPECT_EQ(got.size(), 27u);
    EXPECT_EQ(got.at("CoreAgentCache"), "Basic");
    EXPECT_EQ(got.at("CoreRuntime"), "Full");
    EXPECT_EQ(got.at("AIServer"), "Detailed");
    // This group was not named in the request above, so it reads None whatever an earlier test had
    // set.
    EXPECT_EQ(got.at("PosePostprocessYoloV8"), "None");
}

TEST(TraceManage, ConfigSetAppliesTheListToEveryGroup)
{
    // Raises two other groups first, so that the next request has something to clear.
    traceManageRequest(json{{"config_set", {{"CoreTaskRunner", 3}, {"CoreModelZoo", 1}}}});
    const json response = traceManageRequest(json{{"config_set", {{"coreruntime", 2}}}});
    EXPECT_TRUE(response.is_null()) << "config_set adds nothing to the response";
    EXPECT_EQ(__kz_trace_CoreRuntime.load(), KZTrace::lvlDetailed) << "names compare without case";
    // Kept in a variable because items() only refers to the object: looping over levels().items()
    // directly would leave the loop reading a destroyed temporary.
    const json after = levels();
    for (const auto& [name, level] : after.items()) {
        if (name != "CoreRuntime") {
            EXPECT_EQ(level, "None") << name << " is not named, so it becomes None";
        }
    }
}

TEST(TraceManage, ConfigSetReadsBooleansAndTruncatesFractions)
{
    // true counts as 1 and false as 0, while 2.9 loses its fraction and becomes 2 instead of
    // rounding to 3.
    traceManageRequest(json{{"config_set", {{"CoreRuntime", true}, {"CoreTaskRunner", 2.9}, {"LegacyTrace", false}}}});
    EXPECT_EQ(__kz_trace_CoreRuntime.load(), 1u);
    EXPECT_EQ(__kz_trace_CoreTaskRunner.load(), 2u);
    EXPECT_EQ(__kz_trace_LegacyTrace.load(), 0u);
}

TEST(TraceManage, ConfigSetValuesOfTheWrongKindRaise)
{
    // Level names are output only: config_get reports "Full", but config_set takes numbers and
    // booleans, so its answer cannot be sent back as it is.
    EXPECT_THROW(traceManageRequest(json{{"config_set", {{"CoreRuntime", "full"}}}}), nlohmann::json::type_error);
    EXPECT_THROW(traceManageRequest(json{{"config_set", 3}}), nlohmann::json::type_error);
    // An array with an element raises, although an empty array is accepted as an empty list.
    EXPECT_THROW(traceManageRequest(json{{"config_set", json::array({1})}}), nlohmann::json::type_error);
    EXPECT_THROW(traceManageRequest(json::parse(R"({"trace_read": {"offset": "x"}})")), nlohmann::json::type_error);
    EXPECT_THROW(traceManageRequest(json::parse(R"({"trace_read": {"size": [1]}})")), nlohmann::json::type_error);
}

// A level outside the table (None to Full) is refused, never wrapped round
// or kept: -1 or 99 would trace everything while config_get reports None.
TEST(TraceManage, ConfigSetLevelsOutOfRangeAreRefusedAndChangeNothing)
{
    // Starts from 2, so an untouched level can be told from one reset to 0. CoreTaskRunner is not
    // named here and therefore starts at 0.
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 2}}}});
    // Written as text so that the parser picks the number type for each. Several would look valid
    // if cut to 32 bits: 4294967296 would become 0 and -4294967295 would become 1. Truncation
    // comes before the range check, so 4.5 counts as 4, one above Full, and -1.5 as -1.
    const char* levels_out_of_range[] = {"-1",  "-4294967295", "4294967296", "1e300",     "-1.5",
                                         "4",   "4.5",         "99",         "4294967295", "18446744073709551615"};
    for (const char* level : levels_out_of_range) {
        // CoreTaskRunner gets a valid level in the same request, yet must stay at 0: one bad level
        // refuses the whole request.
        const json request = json::parse(std::string(R"({"config_set": {"CoreTaskRunner": 1, "CoreRuntime": )") +
                                         level + "}}");
        EXPECT_THROW(traceManageRequest(request), nlohmann::json::out_of_range) << level;
        EXPECT_EQ(__kz_trace_CoreRuntime.load(), KZTrace::lvlDetailed) << level;
        EXPECT_EQ(__kz_trace_CoreTaskRunner.load(), 0u) << level;
    }
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 3.9}}}});
    EXPECT_EQ(__kz_trace_CoreRuntime.load(), KZTrace::lvlFull) << "the highest level of the table is taken";
    traceManageRequest(json{{"config_set", {{"CoreRuntime", -0.5}}}});
    EXPECT_EQ(__kz_trace_CoreRuntime.load(), 0u) << "a fraction above -1 truncates to 0";
}

// A byte position or count that no size can be is refused, never wrapped
// round nor converted with undefined behaviour.
TEST(TraceManage, TraceReadRangesOutOfRangeAreRefused)
{
    // 1e20 is refused because it exceeds the largest 64-bit size, about 1.8e19. Negative values
    // are refused for the offset and the size alike.
    const char* ranges[] = {R"({"offset": 1e300})", R"({"offset": -1})", R"({"offset": -2.5})",
                            R"({"size": 1e20})",    R"({"size": -1e300})", R"({"size": -1})"};
    for (const char* range : ranges) {
        const json request = json::parse(std::string(R"({"trace_read": )") + range + "}");
        EXPECT_THROW(traceManageRequest(request), nlohmann::json::out_of_range) << range;
    }
    // Both values fit in 64 bits, but their sum does not. Such a window is allowed and must not
    // raise.
    EXPECT_NO_THROW(traceManageRequest(json::parse(R"({"trace_read": {"offset": 1e19, "size": 18446744073709551615}})")));
}

TEST(TraceManage, EmptyConfigSetClearsEveryGroupWithoutANewTraceFile)
{
    const std::string cases[] = {"{}", "null", "[]"};
    for (const std::string& empty : cases) {
        // Needed in each round, because the round before left CoreRuntime at None and the marker
        // would not be traced.
        traceManageRequest(json{{"config_set", {{"CoreRuntime", 1}}}});
        const std::string marker = "kept-" + empty;
        tracePointWith(marker);
        ASSERT_NE(wholeTraceFile().find(marker), std::string::npos);

        traceManageRequest(json{{"config_set", json::parse(empty)}});
        const json after = levels();
        for (const auto& [name, level] : after.items()) {
            EXPECT_EQ(level, "None") << name << " after config_set " << empty;
        }
        // The marker is still readable although every group is now None: clearing the levels
        // neither replaces the file nor stops it from being read.
        EXPECT_NE(wholeTraceFile().find(marker), std::string::npos) << "same trace file after config_set " << empty;
    }
}

TEST(TraceManage, NonEmptyConfigSetStartsAFreshTraceFile)
{
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 1}}}});
    tracePointWith("before-reopen");
    // Makes sure the marker was in the old file, so that its absence below really shows a new one.
    ASSERT_NE(wholeTraceFile().find("before-reopen"), std::string::npos);

    // CoreTaskRunner is added so that the new file's header has a name to search for that no trace
    // point here writes.
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 1}, {"CoreTaskRunner", 2}}}});
    const std::string fresh = wholeTraceFile();
    EXPECT_EQ(fresh.find("before-reopen"), std::string::npos);
    EXPECT_NE(fresh.find("CoreTaskRunner"), std::string::npos) << "the new header lists the levels:\n" << fresh;
}

TEST(TraceManage, TraceReadWindows)
{
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 1}}}});
    tracePointWith("window-marker");
    const std::string whole = wholeTraceFile();
    ASSERT_GT(whole.size(), 20u);
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(whole.rfind("----", 0), 0u) << "the whole file starts with its header";

    const json window = traceManageRequest(json{{"trace_read", {{"offset", 5}, {"size", 10}}}});
    // Offset 5 with size 10 covers bytes 5 to 14.
    EXPECT_EQ(window.at("trace_read"), whole.substr(5, 10));
    const json tail = traceManageRequest(json{{"trace_read", {{"offset", 7}}}});
    // Only as many bytes as the earlier read held are compared, since the file may have grown
    // between the two reads.
    EXPECT_EQ(tail.at("trace_read").get<std::string>().substr(0, whole.size() - 7), whole.substr(7));
    // An offset of 2^30 lies far beyond the end of the file and gives an empty string, not an
    // error.
    const json beyond = traceManageRequest(json{{"trace_read", {{"offset", 1u << 30}}}});
    EXPECT_EQ(beyond.at("trace_read"), "");
}

TEST(TraceManage, RequestsWithoutKnownKeysGetNull)
{
    // The array holds "config_get" as an element, not as a key, so it asks for nothing. Null and
    // plain numbers are accepted as requests too.
    const json requests[] = {json(), json(5), json::array({"config_get"}), json{{"other", 1}}};
    for (const json& request : requests) {
        EXPECT_TRUE(traceManageRequest(request).is_null()) << request.dump();
    }
}

TEST(TraceManage, KeysAreHandledInOrderGetBeforeSet)
{
    traceManageRequest(json{{"config_set", {{"CoreRuntime", 3}}}});
    // The response shows level 3 as "Full" while the variable ends at 1, so the read came before
    // the write. The 1 given for config_get works as true does elsewhere.
    const json response = traceManageRequest(json{{"config_get", 1}, {"config_set", {{"CoreRuntime", 1}}}});
    EXPECT_EQ(response.at("config_get").at("CoreRuntime"), "Full") << "read before the set of the same request";
    EXPECT_EQ(__kz_trace_CoreRuntime.load(), 1u);
}

TEST(TraceManage, GroupsOfLoadedPluginsAreManagedWithTheModulesOwn)
{
    {
        // The inner scope matters: the plug-in's group stays registered while core is held, and
        // the check after the closing brace relies on its release.
        const auto core = KZ::CoreSystem::instance();  // loads the test plug-ins
        // The lower-case name finds the group, which is then listed under its registered spelling,
        // "Kzt_sync".
        traceManageRequest(json{{"config_set", {{"kzt_sync", 2}}}});
        const json got = levels();
        EXPECT_EQ(got.at("Kzt_sync"), "Detailed") << got.dump();
        EXPECT_EQ(got.at("CoreRuntime"), "None");
        EXPECT_GT(got.size(), 27u);
    }
    EXPECT_FALSE(levels().contains("Kzt_sync")) << "an unloaded plug-in's group leaves the registry";
}

TEST(TraceManage, TraceReadIsValidUtf8WhateverTheFileHolds)
{
    KZ::moduleRegistrationsEnsure();
    // Sets the level directly in the group's variable, so no config_set request is involved and
    // none starts a new trace file.
    __kz_trace_CoreRuntime.store(KZTrace::lvlBasic);
    // Lines cut inside a character at their limit (of three paddings at
    // least one cut falls inside), and one naming a Latin-1 file.
    std::string run;
    // A run of 300 bytes made of three-byte characters, so two of every three byte positions in it
    // fall inside a character.
    for (int i = 0; i < 100; ++i) {
        run += "\xE2\x82\xAC";
    }
    // Each padding shifts the character boundaries by one byte. If the text were cut at 2000
    // bytes, the cut would fall 200, 199 or 198 bytes into the run, and only 198 is a multiple of
    // 3.
    for (size_t pad = 0; pad < 3; ++pad) {
        tracePointWith(std::string(1800 + pad, 'x') + run);
    }
    // The byte E9 followed by a dot is not valid UTF-8, so the answer must carry the replacement
    // character U+FFFD (EF BF BD) in its place.
    tracePointWith("caf\xE9.jpg");
    const std::string whole = wholeTraceFile();
    // By default dump() throws on a string that is not valid UTF-8, which makes it the validity
    // check here.
    EXPECT_NO_THROW((void)json(whole).dump()) << "the answer must serialise";
    EXPECT_NE(whole.find("caf\xEF\xBF\xBD.jpg"), std::string::npos);
    // A window that starts inside a character.
    const size_t euro = whole.find("\xE2\x82\xAC");
    ASSERT_NE(euro, std::string::npos);
    // Starts at the second byte of a character: the five bytes are the last two of that one and
    // the whole of the next.
    const json window = traceManageRequest(json{{"trace_read", {{"offset", euro + 1}, {"size", 5}}}});
    EXPECT_NO_THROW((void)window.dump());
}
