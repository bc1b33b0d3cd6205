#pragma once
// The tracing facility of one module: trace points on any thread post
// fixed-size records into a lock-free record ring (formatted messages travel
// in a byte ring beside it); one writer thread turns them into lines of the
// module's trace file, or of a stream given at construction.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Utilities/kz_trace_groups.h"

namespace KZTrace {

class TracingFacility {
public:
    enum TraceType : uint32_t {
        Empty = 0,       // never posted, or already consumed
        ScopeEntry = 1,  // "/"
        ScopeExit = 2,   // "\"
        Point = 3,       // "-"
    };

    // Record flag bits.
    static constexpr uint32_t flagProducerWaited = 1u << 0;  // timing distorted by waiting for ring space
    static constexpr uint32_t flagRingMessage = 1u << 1;     // message lives in the text ring

    struct TraceRec {
        std::atomic<uint32_t> type;  // stored last (release); 0 marks a free or unfinished slot
        const char* name;
        uint32_t level;
        int64_t timestamp;  // system clock, nanoseconds since the epoch
        std::thread::id thread;
        const char* message;
        uint32_t flags;
    };

    struct TraceStats {
        int64_t total;
        int64_t minimum;
        int64_t maximum;
        uint64_t count;
    };

    // Size of the buffer a formatted message is made in; longer messages are
    // cut to one byte less.
    static constexpr size_t messageBufferSize = 2048;

    // How long producers wait for ring space while the writer makes no
    // progress before they drop their record.
    static constexpr int stallLimitMs = 2000;

    // With a null stream the facility writes its own trace file in the
    // traces folder of the application-data directory. Opens nothing and
    // starts no thread.
    TracingFacility(size_t record_count, size_t text_ring_bytes, std::ostream* stream);
    // Writes what is pending, stops the writer and closes the own file.
    // Deliberately not virtual: the layout is shared with plug-ins that post
    // into a host's facility.
    ~TracingFacility();

    TracingFacility(const TracingFacility&) = delete;
    TracingFacility& operator=(const TracingFacility&) = delete;

    // Posts one record; its name and message (may be null) are copied.
    void traceDo(TraceType type, const char* name, unsigned level, const char* message, unsigned flags);
    // Posts one record with a printf-formatted message copied into the text ring.
    void tracePrintfDo(TraceType type, const char* name, unsigned level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void traceVPrintfDo(TraceType type, const char* name, unsigned level, const char* format, va_list args)
        __attribute__((format(printf, 5, 0)));

    // Starts the writer thread when it is not running.
    virtual void ensureThreadRuns();
    // The writer loop, run on the writer thread.
    virtual void workerThreadFunc();

    // Open (or reopen) the own trace file with its header; close it with its
    // statistics and footer.
    void ownStreamCheckOpen();
    void ownStreamClose();

    // Flush protocol: returns once everything posted before the call is
    // written and the stream flushed (at once when no writer can run).
    // The writer may be slow to come back (a console that nobody reads
    // blocks its writes): an interruptible wait runs the calling thread's
    // check (Utilities/kz_wait_interruption.h) once a slice, and what it
    // throws ends the wait; the request is served later all the same. Not
    // interruptible for a caller that must not go on early (a plug-in's
    // records must be written before the plug-in is closed).
    void flushAndWait(bool interruptible = false);
    // Reopen protocol: returns once the own trace file was started afresh;
    // interruptible as flushAndWait.
    void reopenAndWait(bool interruptible = false);

    TraceGroupsRegistry& groups() { return m_groups; }
    const TraceGroupsRegistry& groups() const { return m_groups; }

    bool hasOwnFile() const { return m_own_file; }
    bool ownFileIsOpen() const;
    // The own file's path once opened (the bare name before that).
    std::string ownFileName() const;

    size_t fileSizeCap() const;
    void fileSizeCapSet(size_t bytes) { m_file_size_cap.store(bytes, std::memory_order_relaxed); }
    // One tenth of the available bytes, clamped to [16384, 104857600];
    // 104857600 when the space is unknown.
    static size_t fileSizeCapFor(uintmax_t available_bytes, bool known);

    // Records dropped because ring space could not be had (writer missing or stalled).
    uint64_t droppedRecordCount() const { return m_dropped.load(std::memory_order_relaxed); }

    bool writerRunning() const { return m_writer_started.load(std::memory_order_acquire); }

    // Fork handlers (see kz_fork_guard). Prepare waits for the writer's
    // current batch and holds the facility's locks across the fork; the
    // child drops the parent's pending records, writer and trace file, so
    // that its first trace point starts a writer and a file of its own.
    void forkPrepare();
    void forkParent();
    void forkChild();

private:
    // What a forked child's handler left of the parent's; under m_mutex, or
    // where no writer can run.
    void forkedRenewLocked();

public:
    // Request flags and the lock the writer holds while it works; the flush
    // and reopen protocols above are built on them.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flush_requested{false};
    std::atomic<bool> m_reopen_requested{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;

private:
    // The name is copied: a plug-in may post a scope entry and be unloaded
    // before the scope closes, taking its static name text with it.
    struct OpenScope {
        std::string name;
        int64_t timestamp;
    };
    // Statistics of one scope name; the text is copied for the same reason.
    struct NamedStats {
        std::string name;
        TraceStats stats;
    };
    struct ThreadState {
        char label[3];
        std::vector<OpenScope> open_scopes;
        int64_t previous_timestamp = -1;
    };
    using ThreadStates = std::unordered_map<std::thread::id, ThreadState>;

    // Tracks how long a waiting producer has seen the writer make no progress.
    struct StallWatch {
        bool started = false;
        uint64_t tail = 0;
        int64_t since_ms = 0;
    };

    // True on the thread that holds m_mutex for the facility's own work (the
    // writer, or a producer opening the trace file): such a thread must never
    // wait for the writer nor take the mutex again.
    bool holdsLock() const { return m_lock_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    void markLockOwner(bool owns);

    void post(TraceType type, const char* name, unsigned level, const char* message, unsigned flags);
    bool reserveRecord(uint64_t& index, bool& waited);
    bool reserveText(size_t bytes, uint64_t& position, bool& waited);
    bool mustDrop(uint64_t tail, StallWatch& watch, std::atomic<uint64_t>& stall_marker);
    void fillAndPublish(uint64_t index, TraceType type, const char* name, unsigned level, const char* message,
                        unsigned flags);
    void wakeWriterIfUrgent(unsigned level);
    void textLock();
    void textUnlock();
    bool recordsPending() const;
    // Raises a request flag once and waits until the writer finished a
    // cycle that started after the call and completed that request.
    void requestAndWait(std::atomic<bool>& flag, const std::atomic<uint64_t>& done_cycle, bool interruptible);

    void writerLoop(bool on_own_thread);
    bool writerCycle(ThreadStates& states, bool stopping);
    void openOwnFile();
    bool ownFileNeedsOpening(bool reopen_wanted);
    void fileTroubleReport(const std::string& text);
    void writeHeader();
    void formatBatch(ThreadStates& states, uint64_t record_tail, uint64_t record_head, uint64_t text_tail,
                     uint64_t& new_text_tail, uint64_t& new_record_tail);
    std::string ringMessage(const char* pointer, size_t& consumed) const;
    void reportDrops();

    TraceGroupsRegistry m_groups;

    std::unique_ptr<TraceRec[]> m_records;
    const size_t m_record_capacity;
    std::atomic<uint64_t> m_record_head{0};
    std::atomic<uint64_t> m_record_tail{0};

    std::unique_ptr<char[]> m_text;
    const size_t m_text_size;
    std::atomic<uint64_t> m_text_head{0};
    std::atomic<uint64_t> m_text_tail{0};
    std::atomic<uint8_t> m_text_lock{0};

    int64_t m_clock_offset_ns = 0;

    std::thread m_writer;
    std::atomic<bool> m_writer_started{false};
    bool m_start_noticed = false;  // guarded by m_mutex
    std::atomic<std::thread::id> m_lock_owner{};
    // Writer cycles started, and the last cycle that flushed / reopened.
    std::atomic<uint64_t> m_cycle{0};
    std::atomic<uint64_t> m_flushed_cycle{0};
    std::atomic<uint64_t> m_reopened_cycle{0};

    mutable std::atomic<size_t> m_file_size_cap{0};  // 0 until first asked for
    uint64_t m_bytes_written = 0;  // writer only

    std::ostream* m_out = nullptr;
    std::ofstream m_own_stream;
    std::string m_own_file_base;  // "kz_trace.<module>.txt": every file name is chosen from it
    std::string m_own_file_name;  // guarded by m_mutex once the writer runs
    bool m_own_file = false;

    // File trouble, writer only: records consumed while no file could be
    // written, the trouble last reported (emptied once a flush succeeds
    // again, so each episode is reported once), and when a file whose writes
    // failed may next be replaced (at most once a second).
    uint64_t m_lost_records = 0;
    std::string m_trouble_reported;
    int64_t m_replace_failed_after_ms = 0;

    // Writer only; keyed by the name's address. Entries whose address was
    // reused by another text (the module that owned it was unloaded) retire
    // into the list, so their figures are still printed.
    std::map<const char*, NamedStats> m_stats;
    std::vector<NamedStats> m_stats_retired;

    // Producers that gave up on ring space, and the tail values at which a
    // producer found the writer stalled (value + 1; 0 = none).
    std::atomic<uint64_t> m_dropped{0};
    uint64_t m_dropped_reported = 0;  // writer only
    std::atomic<uint64_t> m_record_stall_tail{0};
    std::atomic<uint64_t> m_text_stall_tail{0};

    // Posts under way, and whether the facility is being destroyed: at exit a
    // thread that nothing stopped may still trace, so the destructor waits
    // for the posts under way (each bounded by the stall limit) before it
    // frees the rings, and a later post posts nothing. Last in the layout,
    // which plug-ins share.
    std::atomic<int> m_posts_under_way{0};
    std::atomic<bool> m_closing{false};

    // A forked child whose handler left the parent's statistics, trouble
    // text and trace file for its first writer start (or its destruction) to
    // let go of: the handler may not allocate or free. Guarded by m_mutex,
    // like the descriptor under the own file that the fork's preparation reads.
    bool m_forked_renewal = false;
    int m_own_fd_at_fork = -1;
};

// The two facilities manageTracingFacility reports.
struct TracingFacilityPair {
    TracingFacility* first;
    TracingFacility* second;
};

// The pointer value (all ones) that removes an installed substitute.
inline TracingFacility* facilityRemoveToken()
{
    return reinterpret_cast<TracingFacility*>(~static_cast<uintptr_t>(0));
}

// The facility this module's trace points post into: a substitute lent by a
// host when one is installed, otherwise the module's own facility.
TracingFacility* effectiveFacility();

// The module's own facility when it exists and was not yet destroyed; never
// creates it (for the fork handlers).
TracingFacility* ownFacilityAlive();
// For the fork handlers: the module's own facility, made now if it was never
// made, but null once it was destroyed at exit.
TracingFacility* ownFacilityForFork();

}  // namespace KZTrace

// The module's exported entry:
//   null          -> {substitute or own facility, own facility}
//   a facility    -> installs it as the substitute; {previous substitute or own, null}
//   all ones (-1) -> removes the substitute;       {previous substitute or own, null}
extern "C" __attribute__((visibility("default"))) KZTrace::TracingFacilityPair manageTracingFacility(
    KZTrace::TracingFacility* facility);
