// The count of CPUs a process may use: quota texts of both control-group
// versions, the affinity count combined with a quota, and the search of the
// process's own group (and its parents) over fixture files laid out as
// /proc/self/mountinfo and /proc/self/cgroup describe them.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "Utilities/kz_spin_wait.h"
#include "Utilities/kz_usable_cpus.h"

namespace fs = std::filesystem;
namespace UsableCpus = KZ::UsableCpus;

namespace {

TEST(UsableCpus, CpuMaxTexts)
{
    const struct {
        const char* text;
        unsigned cpus;
    } cases[] = {
        {"max 100000", 0},      {"max 100000\n", 0},     {"150000 100000", 1}, {"50000 100000", 1},
        {"200000 100000\n", 2}, {"400000 50000", 8},     {"1000 100000", 1},   {"", 0},
        {"100000", 0},          {"abc 100000", 0},       {"100000 0", 0},      {"-5 100000", 0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(UsableCpus::quotaCpusFromCpuMax(entry.text), entry.cpus) << '"' << entry.text << '"';
    }
}

TEST(UsableCpus, CfsQuotaTexts)
{
    const struct {
        const char* quota;
        const char* period;
        unsigned cpus;
    } cases[] = {
        {"-1", "100000", 0},      {"-1\n", "100000\n", 0}, {"150000", "100000", 1}, {"50000\n", "100000\n", 1},
        {"300000\n", "100000\n", 3}, {"x", "100000", 0},   {"100000", "0", 0},      {"", "", 0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(UsableCpus::quotaCpusFromCfs(entry.quota, entry.period), entry.cpus)
            << entry.quota << " / " << entry.period;
    }
}

TEST(UsableCpus, TheQuotaNarrowsTheAffinityMask)
{
    const struct {
        unsigned affinity;
        unsigned quota;
        unsigned cpus;
    } cases[] = {
        {8, 0, 8}, {1, 0, 1}, {8, 1, 1}, {2, 4, 2}, {8, 3, 3}, {0, 0, 1}, {0, 2, 1},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(UsableCpus::combine(entry.affinity, entry.quota), entry.cpus)
            << "affinity " << entry.affinity << ", quota " << entry.quota;
    }
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kz_cpus_XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
const std::string kHybridMounts =
    "25 20 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n"
    "29 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "30 25 0:27 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n";

TEST(UsableCpus, QuotaOfTheProcessGroupAndItsParents)
{
    const struct {
        const char* what;
        std::string mountinfo;
        std::string cgroups;
        std::map<std::string, std::string> files;
        unsigned cpus;
    } cases[] = {
        {"v2, no limit anywhere", kV2Mount, "0::/user.slice/app\n",
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         0},
        {"v2, own group", kV2Mount, "0::/user.slice/app\n", {{"sys/fs/cgroup/user.slice/app/cpu.max", "200000 100000\n"}}, 2},
        {"v2, a parent's smaller quota binds", kV2Mount, "0::/user.slice/app\n",
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "400000 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n"}},
         1},
        {"v2, a container's own namespace", kV2Mount, "0::/\n", {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
        {"v2, a group outside the mount's root is the mount point",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/other/place\n",
         {{"sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 1},
        {"v2, the mount's root is stripped from the group",
         "30 23 0:26 /kubepods /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/kubepods/pod1\n",
         {{"sys/fs/cgroup/pod1/cpu.max", "200000 100000\n"}}, 2},
        {"v2, an escaped blank in the mount point",
         "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n", "0::/job\n", {{"cg root/job/cpu.max", "200000 100000\n"}},
         2},
        {"v1 on a hybrid host", kHybridMounts, "5:cpuset:/\n4:cpu,cpuacct:/job\n0::/job\n",
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without a quota", kHybridMounts, "4:cpu,cpuacct:/job\n0::/job\n",
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, the parent's quota", kHybridMounts, "4:cpu,cpuacct:/job/task\n0::/job\n",
         {{"sys/fs/cgroup/cpu,cpuacct/job/task/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/task/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         1},
        {"no control groups mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", {}, 0},
        {"a group without quota files", kV2Mount, "0::/user.slice\n", {{"sys/fs/cgroup/user.slice/cgroup.procs", "1\n"}},
         0},
    };
    for (const auto& entry : cases) {
        const TempDir root;
        for (const auto& [path, text] : entry.files) {
            fs::create_directories((root.path() / path).parent_path());
            std::ofstream(root.path() / path) << text;
        }
        EXPECT_EQ(UsableCpus::cgroupQuotaCpus(entry.mountinfo, entry.cgroups, root.path()), entry.cpus) << entry.what;
    }
}

// A thread pinned to one CPU (as taskset pins a process) counts one,
// whatever the machine has.
TEST(UsableCpus, AffinityMaskOfOneCpuCountsOne)
{
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    const unsigned before = UsableCpus::affinityCpus();
    EXPECT_EQ(before, static_cast<unsigned>(CPU_COUNT(&original)));
    int first = 0;
    while (!CPU_ISSET(first, &original)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned pinned = UsableCpus::affinityCpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(pinned, 1u);
}

TEST(UsableCpus, TheProcessCountIsWithinTheMachine)
{
    const unsigned count = KZ::usableCpuCount();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(KZ::usableCpuCount(), count) << "decided once";
    EXPECT_EQ(KZ::spinningPays(), count > 1);
}

}  // namespace
