// Cost of trace points on the producer's thread: a disabled point must stay a
// load and a compare; an enabled point takes no lock and allocates nothing.

#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DEFINE(BenchTrace);

namespace {

// A stream that discards everything, so the writer's work stays small.
class NullBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Rings large enough that the timed loop never waits for the writer.
constexpr size_t kRecords = size_t(1) << 21;
constexpr size_t kTextBytes = size_t(1) << 25;

struct BenchFacility {
    NullBuf buf;
    std::ostream out{&buf};
    std::unique_ptr<KZTrace::TracingFacility> facility =
        std::make_unique<KZTrace::TracingFacility>(kRecords, kTextBytes, &out);
    BenchFacility() { manageTracingFacility(facility.get()); }
    ~BenchFacility() { manageTracingFacility(KZTrace::facilityRemoveToken()); }
};

void reportRingCounters(benchmark::State& state, const KZTrace::TracingFacility& facility)
{
    state.counters["dropped"] = static_cast<double>(facility.droppedRecordCount());
}

void BM_DisabledTracePoint(benchmark::State& state)
{
    __kz_trace_BenchTrace.store(KZTrace::lvlNone);
    for (auto _ : state) {
        KZ_TRACE_POINT(BenchTrace, KZTrace::lvlBasic, "Bench::disabled");
    }
}
BENCHMARK(BM_DisabledTracePoint);

void BM_DisabledScopeTracer(benchmark::State& state)
{
    __kz_trace_BenchTrace.store(KZTrace::lvlNone);
    for (auto _ : state) {
        KZ_TRACE_SCOPE(BenchTrace, KZTrace::lvlBasic, "Bench::disabled_scope");
    }
}
BENCHMARK(BM_DisabledScopeTracer);

void BM_EnabledPlainTracePoint(benchmark::State& state)
{
    BenchFacility bench;
    __kz_trace_BenchTrace.store(KZTrace::lvlBasic);
    bench.facility->traceDo(KZTrace::TracingFacility::Point, "Bench::warmup", 1, nullptr, 0);  // starts the writer
    for (auto _ : state) {
        KZ_TRACE_POINT(BenchTrace, KZTrace::lvlBasic, "Bench::enabled");
    }
    __kz_trace_BenchTrace.store(KZTrace::lvlNone);
    reportRingCounters(state, *bench.facility);
}
BENCHMARK(BM_EnabledPlainTracePoint)->Iterations(1500000);

void BM_EnabledFormattedTracePoint(benchmark::State& state)
{
    BenchFacility bench;
    __kz_trace_BenchTrace.store(KZTrace::lvlBasic);
    bench.facility->traceDo(KZTrace::TracingFacility::Point, "Bench::warmup", 1, nullptr, 0);
    int frame = 0;
    for (auto _ : state) {
        KZ_TRACE_POINT_PRINTF(BenchTrace, KZTrace::lvlBasic, "Bench::formatted", "frame = %d", ++frame);
    }
    __kz_trace_BenchTrace.store(KZTrace::lvlNone);
    reportRingCounters(state, *bench.facility);
}
BENCHMARK(BM_EnabledFormattedTracePoint)->Iterations(1000000);

}  // namespace

BENCHMARK_MAIN();
