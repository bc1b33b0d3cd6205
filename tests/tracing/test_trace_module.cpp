// The module's facility and entry point, trace points and scope tracers
// through the macros, group registration, and errors in the trace.

#include <gtest/gtest.h>

#include <regex>

#include "Utilities/kz_error_handling.h"
#include "tests/tracing/tracing_test_helpers.h"

using KZTrace::TracingFacility;
using kztracetest::StreamFacility;

// The macros keep a group's level in a variable named __kz_trace_ plus the group name. These
// levels outlive a single test, so a test that traces through a group first stores the level it
// needs.
KZ_TRACE_GROUP_DEFINE(TestTraceAlpha);
KZ_TRACE_GROUP_DEFINE(TestTraceBeta);

namespace {

// Lends a facility to this module for the test's duration.
class LentFacility {
public:
    explicit LentFacility(TracingFacility* facility) { manageTracingFacility(facility); }
    // The remove token ends whatever loan is current, even if the test has lent another facility
    // since. Declare this object after the facility it lends, or in an inner block, so that the
    // loan ends before that facility is destroyed.
    ~LentFacility() { manageTracingFacility(KZTrace::facilityRemoveToken()); }
};

}  // namespace

TEST(ManageTracingFacility, LendAndTakeBack)
{
    // A null argument changes nothing and only asks: first is the facility in effect, second the
    // module's own. They are equal while nothing is lent.
    const auto initial = manageTracingFacility(nullptr);
    TracingFacility* const own = initial.second;
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(initial.first, own);
    EXPECT_EQ(manageTracingFacility(nullptr).second, own) << "the same facility on every call";

    TracingFacility host(10, 100, nullptr);
    TracingFacility other_host(10, 100, nullptr);
    struct Step {
        TracingFacility* argument;
        TracingFacility* first;
        TracingFacility* second;
    };
    // The rows run in order, each starting from the state the previous one left. A call that lends
    // or removes returns the facility that was in effect before it, and null as second. The last
    // row shows that removing with nothing lent is harmless.
    const Step steps[] = {
        {&host, own, nullptr},
        {nullptr, &host, own},
        {&other_host, &host, nullptr},
        {nullptr, &other_host, own},
        {KZTrace::facilityRemoveToken(), &other_host, nullptr},
        {nullptr, own, own},
        {KZTrace::facilityRemoveToken(), own, nullptr},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const auto result = manageTracingFacility(steps[i].argument);
        EXPECT_EQ(result.first, steps[i].first) << "step " << i;
        EXPECT_EQ(result.second, steps[i].second) << "step " << i;
    }
    // The two hosts are locals, so the module must be back on its own facility before they go out
    // of scope.
    EXPECT_EQ(KZTrace::effectiveFacility(), own);
}

TEST(TraceMacros, PointsFollowTheGroupLevelAndTheLentFacility)
{
    StreamFacility trace;
    {
        LentFacility lent(trace.facility.get());
        // At lvlDetailed the basic and detailed points pass and the full one is held back.
        __kz_trace_TestTraceAlpha.store(KZTrace::lvlDetailed);
        KZ_TRACE_POINT(TestTraceAlpha, KZTrace::lvlBasic, "Alpha::basic");
        KZ_TRACE_POINT(TestTraceAlpha, KZTrace::lvlDetailed, "Alpha::detailed");
        KZ_TRACE_POINT(TestTraceAlpha, KZTrace::lvlFull, "Alpha::full");
        KZ_TRACE_POINT_PRINTF(TestTraceAlpha, KZTrace::lvlDetailed, "Alpha::printf", "frame = %d", 42);
        KZ_TRACE_POINT_PRINTF(TestTraceAlpha, KZTrace::lvlFull, "Alpha::printf_full", "frame = %d", 43);
        // With the group off, even a basic point leaves no line.
        __kz_trace_TestTraceAlpha.store(KZTrace::lvlNone);
        KZ_TRACE_POINT(TestTraceAlpha, KZTrace::lvlBasic, "Alpha::off");
    }
    const std::string text = trace.finish();
    EXPECT_NE(text.find("[1] - Alpha::basic\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[2] - Alpha::detailed\n"), std::string::npos);
    EXPECT_NE(text.find("[2] - Alpha::printf: frame = 42\n"), std::string::npos);
    EXPECT_EQ(text.find("Alpha::full"), std::string::npos);
    EXPECT_EQ(text.find("Alpha::printf_full"), std::string::npos);
    EXPECT_EQ(text.find("Alpha::off"), std::string::npos);
}

TEST(TraceMacros, ScopeTracers)
{
    StreamFacility trace;
    {
        LentFacility lent(trace.facility.get());
        __kz_trace_TestTraceBeta.store(KZTrace::lvlBasic);
        {
            // The tracers are destroyed in reverse order, so the inner exit is posted before the
            // outer one.
            KZ_TRACE_SCOPE_PRINTF(TestTraceBeta, KZTrace::lvlBasic, "Beta::outer", "job=%d", 7);
            KZ_TRACE_SCOPE(TestTraceBeta, KZTrace::lvlBasic, "Beta::inner");
        }
        {
            // Level 2 in a group at level 1: nothing; raised inside the scope,
            // the exit is posted without its entry.
            KZ_TRACE_SCOPE(TestTraceBeta, KZTrace::lvlDetailed, "Beta::late");
            __kz_trace_TestTraceBeta.store(KZTrace::lvlDetailed);
        }
        {
            KZ_TRACE_SCOPE(TestTraceBeta, KZTrace::lvlDetailed, "Beta::early");
            // The level is looked at again when the scope ends, so this entry is left without an
            // exit line.
            __kz_trace_TestTraceBeta.store(KZTrace::lvlNone);
        }
    }
    const auto lines = kztracetest::splitLines(trace.finish());
    std::vector<std::string> tails;
    for (const auto& line : lines) {
        const auto at = line.find("] AA [");
        ASSERT_NE(at, std::string::npos) << line;
        // Skips the six characters of "] AA [" so that a tail starts at the level digit, and cuts
        // off the duration because it differs from run to run. "] AA [1] / Beta::outer: job=7"
        // becomes "1] / Beta::outer: job=7".
        tails.push_back(line.substr(at + 6, line.find("  <--") == std::string::npos ? std::string::npos
                                                                                    : line.find("  <--") - at - 6));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{"1] / Beta::outer: job=7", "1]  / Beta::inner", "1]  \\ Beta::inner",
                                               "1] \\ Beta::outer", "2] ?\\ Beta::late", "2] / Beta::early"}));
}

TEST(TraceMacros, TracerKeepsTheFacilityItStartedWith)
{
    StreamFacility first;
    StreamFacility second;
    __kz_trace_TestTraceBeta.store(KZTrace::lvlBasic);
    {
        LentFacility lent(first.facility.get());
        KZ_TRACE_SCOPE(TestTraceBeta, KZTrace::lvlBasic, "Beta::moved");
        // Replaces the loan while the scope is open. The scope's exit must still go to the first
        // facility, next to its entry, while the new point goes to the second.
        manageTracingFacility(second.facility.get());
        KZ_TRACE_POINT(TestTraceBeta, KZTrace::lvlBasic, "Beta::point");
    }
    // Done after the scope has closed; switching the group off earlier would suppress the exit
    // line the test looks for.
    __kz_trace_TestTraceBeta.store(KZTrace::lvlNone);
    const std::string in_first = first.finish();
    const std::string in_second = second.finish();
    EXPECT_NE(in_first.find("/ Beta::moved"), std::string::npos);
    EXPECT_NE(in_first.find("\\ Beta::moved"), std::string::npos);
    EXPECT_NE(in_second.find("- Beta::point"), std::string::npos) << "a substitution takes effect at once";
}

TEST(TraceGroupRegistration, FixedListInTheModuleRegistry)
{
    kztracetest::FreshHome home;
    // Must be written before the registration below, since the module reads its configuration at
    // its first registration. The lower-case name still has to match TestTraceBeta.
    home.writeConfig("testtracebeta=full\n");
    TracingFacility* const own = manageTracingFacility(nullptr).second;
    const size_t before = own->groups().groupCount();
    // Finds the groups by the address of their level variable, so a group registered twice would
    // show up as two positions.
    const auto positions = [own] {
        std::vector<size_t> alpha;
        std::vector<size_t> beta;
        const auto groups = own->groups().groups();
        for (size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].level == &__kz_trace_TestTraceAlpha) {
                alpha.push_back(i);
            }
            if (groups[i].level == &__kz_trace_TestTraceBeta) {
                beta.push_back(i);
            }
        }
        return std::make_pair(alpha, beta);
    };
    // True when the groups are already in the registry, for example when the test is repeated in
    // the same process. The group count must then stay the same instead of growing by two.
    const bool registered_before = !positions().first.empty();

    {
        // The registration object is gone at the end of this block, and the checks below expect
        // its groups to remain listed.
        KZTrace::TraceGroupsRegistration registration{KZ_TRACE_GROUP_ENTRY(TestTraceAlpha),
                                                      KZ_TRACE_GROUP_ENTRY(TestTraceBeta)};
    }
    // Registering again (from another place in the module) adds nothing.
    KZ_TRACE_GROUP_REGISTER(TestTraceBeta);

    const auto found = positions();
    ASSERT_EQ(found.first.size(), 1u);
    ASSERT_EQ(found.second.size(), 1u);
    EXPECT_EQ(found.second[0], found.first[0] + 1) << "registered in list order";
    EXPECT_STREQ(own->groups().groups()[found.first[0]].name, "TestTraceAlpha");
    EXPECT_EQ(own->groups().groupCount(), before + (registered_before ? 0 : 2));
    if (before == 0) {
        // This was the module's first registration: it read the configuration.
        EXPECT_EQ(__kz_trace_TestTraceBeta.load(), KZTrace::lvlFull);
    }
    own->groups().traceGroupsApply({});
}

TEST(ErrorTrace, RaisedErrorIsTracedIntoTheEffectiveFacility)
{
    StreamFacility trace;
    {
        LentFacility lent(trace.facility.get());
        // The percent sign must reach the trace as it is, so the text may not be used as a format
        // string.
        EXPECT_THROW(KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_FILE_NOT_FOUND, "no such model: 100%"), KZException);
        // A warning does not throw, but it is traced at level 0 like the error.
        KZ_WARNING_ADD(KZ::ERR_TIMEOUT, "slow device");
    }
    const std::string text = trace.finish();
    // The source line is matched as digits, so edits to this file do not break the test. The file
    // appears without its directory.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\] AA \[0\] - File not found: no such model: 100% \(test_trace_module\.cpp: \d+ \[ErrorTrace_RaisedErrorIsTracedIntoTheEffectiveFacility_Test::TestBody\]\)\n)")))
        << text;
    EXPECT_NE(text.find("[0] - Timeout detected: slow device ("), std::string::npos) << text;
}

TEST(ErrorTrace, FailedSoftCheckIsTracedAsPlainText)
{
    StreamFacility trace;
    {
        LentFacility lent(trace.facility.get());
        testing::internal::CaptureStdout();
        // The condition holds conversion specifiers with no arguments behind them and must be
        // copied literally. The expected line also shows "dir/file.cpp" shortened to file.cpp and
        // "void f(int)" to f.
        KZ::ErrorHandling::assertHandle("dir/file.cpp", "12", "void f(int)", "x %d %s < 5", false);
        KZ::ErrorHandling::assertHandle("dir/file.cpp", "13", "void f(int)", "never", true);
        testing::internal::GetCapturedStdout();
    }
    const std::string text = trace.finish();
    EXPECT_NE(text.find("[0] - Assertion failed: Assertion failed: 'x %d %s < 5'. file.cpp: 12 [f]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("never"), std::string::npos);
}

TEST(ErrorTrace, ErrorReachesTheModulesOwnTraceFile)
{
    TracingFacility* const own = manageTracingFacility(nullptr).first;
    // With a facility lent, the error would go there and not into the file read below.
    ASSERT_EQ(own, manageTracingFacility(nullptr).second) << "no facility is lent";
    EXPECT_THROW(KZ_ERROR_ADD(KZ::CRITICAL, KZ::ERR_DEVICE_BUSY, "busy"), KZException);
    // Records reach the file asynchronously, so it is read only after the flush has completed.
    own->flushAndWait();
    const std::string text = kztracetest::readFile(own->ownFileName());
    EXPECT_NE(text.find("[0] - Device is busy: busy (test_trace_module.cpp: "), std::string::npos) << text;
}
