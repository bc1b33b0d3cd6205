// How long the local zoo's lock keeps a lookup (what opening a model does)
// waiting while the zoo is listed or rescanned: a zoo of DOCUMENTS DUMMY
// documents in a temporary folder; one listing alone (written as both
// servers write it) and one lookup alone are timed, then lookups run one
// after another while two listings run at once, and while a rescan runs, and
// the longest of those lookups is printed beside the time of what ran
// meanwhile. A lookup that waits for nobody takes microseconds; one that
// waits for a lock held through a listing takes about as long as the
// listing. Each listing's own CPU time is printed beside its wall time: on a
// busy machine the two differ by what the scheduler took.
//
// Usage: bench_zoo_lock_hold [DOCUMENTS] (default 100000)

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_server_answer_text.h"
#include "Core/kz_server_zoo_local.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double secondsSince(Clock::time_point began)
{
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void zooWrite(const fs::path& directory, int documents)
{
    json document = {{"ConfigVersion", 13},
                     {"Checksum", ""},
                     {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}})},
                     {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
                     {"MODEL_PARAMETERS", json::array({{{"ModelPath", "net.bin"}}})},
                     {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})}};
    for (int index = 0; index < documents; ++index) {
        document["Checksum"] = "c" + std::to_string(index);
        std::ofstream(directory / ("m" + std::to_string(index) + ".json")) << document.dump();
    }
}

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One listing as the servers write it: its size, and its thread's CPU time.
struct Listing {
    size_t bytes = 0;
    double cpu_s = 0;
};

Listing listingWrite(const KZ::ModelZooLocal& zoo)
{
    const double cpu_began = threadCpuSeconds();
    KZ::AnswerText text;
    zoo.modelListWrite(KZ::ModelZooLocal::ListingForm::NamedTexts, text);
    return {text.size(), threadCpuSeconds() - cpu_began};
}

// Lookups one after another until done is set: their times, sorted.
struct Lookups {
    std::vector<double> seconds;

    double at(double fraction) const
    {
        return seconds.empty() ? 0 : seconds[static_cast<size_t>(fraction * static_cast<double>(seconds.size() - 1))];
    }
    // The median, the 99th percentile and the longest, in milliseconds: a
    // busy machine's scheduler shows in the longest, a lock held through a
    // listing in all of them.
    std::string summary() const
    {
        char text[160];
        std::snprintf(text, sizeof text, "%zu lookups, median %.3f ms, 99th percentile %.3f ms, longest %.1f ms",
                      seconds.size(), at(0.5) * 1000, at(0.99) * 1000, at(1.0) * 1000);
        return text;
    }
};

Lookups lookupsWhile(KZ::ModelZooLocal& zoo, int documents, const std::atomic<bool>& done)
{
    const json none = json::object();
    Lookups lookups;
    for (int index = 0; !done; index = (index + 1) % documents) {
        const auto began = Clock::now();
        zoo.modelInfoGet("m" + std::to_string(index), KZ::ModelParamsReadAccess(none));
        lookups.seconds.push_back(secondsSince(began));
    }
    std::sort(lookups.seconds.begin(), lookups.seconds.end());
    return lookups;
}

}  // namespace

int main(int argc, char** argv)
{
    const int documents = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string pattern = (fs::temp_directory_path() / "kz_zoo_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path directory = pattern;
    zooWrite(directory, documents);
    {
        const auto core = KZ::CoreSystem::instance();
        KZ::ModelZooLocal zoo(directory.string());
        auto began = Clock::now();
        zoo.rescanModelZooDir();
        std::printf("%d documents: rescan %.2f s\n", documents, secondsSince(began));

        began = Clock::now();
        const Listing alone = listingWrite(zoo);
        std::printf("one listing alone: %.2f s (CPU %.2f s) for %.1f MiB\n", secondsSince(began), alone.cpu_s,
                    static_cast<double>(alone.bytes) / (1 << 20));
        const json none = json::object();
        began = Clock::now();
        zoo.modelInfoGet("m0", KZ::ModelParamsReadAccess(none));
        std::printf("one lookup alone: %.1f us\n", secondsSince(began) * 1e6);

        std::atomic<bool> done{false};
        began = Clock::now();
        std::vector<std::thread> listers;
        std::vector<Listing> listings(2);
        for (Listing& listing : listings) {
            listers.emplace_back([&zoo, &listing] { listing = listingWrite(zoo); });
        }
        std::thread finisher([&] {
            for (std::thread& lister : listers) {
                lister.join();
            }
            done = true;
        });
        Lookups lookups = lookupsWhile(zoo, documents, done);
        finisher.join();
        std::printf("two listings at once: %.2f s (CPU %.2f s and %.2f s); meanwhile %s\n", secondsSince(began),
                    listings[0].cpu_s, listings[1].cpu_s, lookups.summary().c_str());

        done = false;
        began = Clock::now();
        std::thread rescanner([&] {
            zoo.rescanModelZooDir();
            done = true;
        });
        lookups = lookupsWhile(zoo, documents, done);
        rescanner.join();
        std::printf("a rescan: %.2f s; meanwhile %s\n", secondsSince(began), lookups.summary().c_str());
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return 0;
}
