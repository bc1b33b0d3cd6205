#pragma once
// How many CPUs the process may actually run on at once. The number of CPUs
// of the machine (std::thread::hardware_concurrency) says nothing about a
// process pinned to fewer (taskset, a container's cpuset) or given less CPU
// time by its control group (a container's CPU quota).

#include <filesystem>
#include <string>

namespace KZ {

// The CPUs of the process's affinity mask, fewer when a CPU quota of its
// control group allows less time than that; at least 1. Read once, at the
// first call: a process does not move between such limits while it waits.
// A forked child keeps the count its parent read, or reads it itself.
unsigned usableCpuCount();

// The pieces of usableCpuCount, on text and files handed in, so that the
// rules can be checked without a real control group.
namespace UsableCpus {

// The CPUs of the calling thread's affinity mask (what a process inherits
// from taskset or a cpuset).
unsigned affinityCpus();

// Whole CPUs a quota of quota_us per period_us allows, at least 1; 0 when
// there is no limit. A fraction does not count as a CPU: a thread that spins
// for another one burns the time that the other needs.
unsigned quotaCpus(long long quota_us, long long period_us);

// The same from the text of a cgroup v2 "cpu.max" file ("max 100000",
// "150000 100000"); 0 for "max" or text that is not such a pair.
unsigned quotaCpusFromCpuMax(const std::string& cpu_max_text);

// The same from the texts of cgroup v1 "cpu.cfs_quota_us" and
// "cpu.cfs_period_us"; 0 for a quota of -1 or text that is not a number.
unsigned quotaCpusFromCfs(const std::string& quota_text, const std::string& period_text);

// The smallest quota of the process's control group and its ancestors,
// in whole CPUs (0: no quota). mountinfo and cgroups are the texts of
// /proc/self/mountinfo and /proc/self/cgroup; the files are read below root
// (the file system's root in use, a fixture directory in tests). Both a v2
// group's "cpu.max" and a v1 cpu controller's quota count, wherever found
// (a hybrid host keeps the cpu controller on v1).
unsigned cgroupQuotaCpus(const std::string& mountinfo, const std::string& cgroups,
                         const std::filesystem::path& root);

// What usableCpuCount answers for an affinity mask of affinity_cpus CPUs
// and a quota of quota_cpus (0: none); at least 1.
unsigned combine(unsigned affinity_cpus, unsigned quota_cpus);

}  // namespace UsableCpus

}  // namespace KZ
