// The probe census of a forked child counts only the child's own probes: its
// parent's probes run on threads the child does not have, so a probe the
// child runs alone goes at once.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "client/kz_probe_census.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

using KZ::discovery::ProbeCensus;

// The child's probe alone, and a window after it; 0 when both went through.
int childProbesAlone()
{
    {
        const ProbeCensus::Alone alone(false);
    }
    const ProbeCensus::Probes window(1, false);
    return ProbeCensus::scans() == 0 ? 0 : 1;
}

constexpr int kChildWaitMs = 30000;
const char* const kChildStatuses = "1: the child counted its parent's scan; -2: its probe alone waited for good";

TEST(ProbeCensusFork, AChildForkedWhileAnotherThreadProbesRunsItsProbeAloneAtOnce)
{
    std::promise<void> counted;
    std::promise<void> release;
    auto released = release.get_future();
    std::thread prober([&counted, &released] {
        const ProbeCensus::Scan scan;
        const ProbeCensus::Probes window(1, false);
        counted.set_value();
        released.wait();
    });
    counted.get_future().wait();
    kztest::ChildProcess child(&childProbesAlone);
    const int status = child.waitFor(kChildWaitMs);
    release.set_value();
    prober.join();
    EXPECT_EQ(status, 0) << kChildStatuses;
}

// Probes the forking thread counted before the fork count out where they
// counted in, so the child's own census is not thrown out by them.
TEST(ProbeCensusFork, ProbesCountedBeforeTheForkCountOutInTheParentsCensus)
{
    std::optional<ProbeCensus::Scan> scan(std::in_place);
    std::optional<ProbeCensus::Probes> window(std::in_place, 2, false);
    kztest::ChildProcess child([&scan, &window] {
        window.reset();
        scan.reset();
        return childProbesAlone();
    });
    EXPECT_EQ(child.waitFor(kChildWaitMs), 0) << kChildStatuses;
    window.reset();
    scan.reset();
    EXPECT_EQ(ProbeCensus::scans(), 0u);
}

}  // namespace
