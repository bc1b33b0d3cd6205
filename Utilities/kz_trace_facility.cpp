// Tracing facility: construction, posting from producer threads, the writer's
// start, the flush and reopen protocols, and the module's exported entry.
// The writer's side (batches, lines, the trace file) is in kz_trace_writer.cpp.

#include "Utilities/kz_trace_facility.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_fork_guard.h"
#include "Utilities/kz_trace_ring_text.h"
#include "Utilities/kz_utf8.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZTrace {

namespace {

constexpr size_t fileSizeCapMin = 16384;
constexpr size_t fileSizeCapMax = 104857600;  // 100 MiB

int64_t systemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Space available to an unprivileged user in the traces directory. The
// directory is made first: on a first run it does not exist yet, and the
// query would fail and leave the largest cap on a disk of any size.
size_t fileSizeCapForTracesDir()
{
    try {
        const std::string dir = KZ::FileHelper::appdata_kz_dir() + "traces/";
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        const auto space = std::filesystem::space(dir, error);
        if (error) {
            return TracingFacility::fileSizeCapFor(0, false);
        }
        return TracingFacility::fileSizeCapFor(space.available,
                                               space.available != static_cast<std::uintmax_t>(-1));
    } catch (const std::exception&) {
        return TracingFacility::fileSizeCapFor(0, false);
    }
}

}  // namespace

TracingFacility::TracingFacility(size_t record_count, size_t text_ring_bytes, std::ostream* stream)
    : m_record_capacity(std::max<size_t>(record_count, 2)), m_text_size(std::max<size_t>(text_ring_bytes, 2))
{
    m_records.reset(new TraceRec[m_record_capacity]());
    m_text.reset(new char[m_text_size]());

    if (stream == nullptr) {
        m_own_file = true;
        m_own_file_base = "kz_trace." + KZ::FileHelper::module_stem() + ".txt";
        m_own_file_name = m_own_file_base;
        m_out = &m_own_stream;
    } else {
        m_out = stream;
    }

    // Both record and JSON timestamps come from the system clock, so the
    // offset is the (near zero) difference of two readings.
    const int64_t wall = systemNowNs();
    const int64_t record_clock = systemNowNs();
    m_clock_offset_ns = wall - record_clock;
    // The size cap is found when first asked for (the writer asks before it
    // writes): a facility is made by a fork's preparation if it never was,
    // which must not wait for the file system or the user database.
}

size_t TracingFacility::fileSizeCap() const
{
    const size_t cap = m_file_size_cap.load(std::memory_order_relaxed);
    if (cap != 0) {
        return cap;
    }
    size_t unknown = 0;
    const size_t found = fileSizeCapForTracesDir();
    // A cap set meanwhile is kept.
    return m_file_size_cap.compare_exchange_strong(unknown, found, std::memory_order_relaxed) ? found : unknown;
}

TracingFacility::~TracingFacility()
{
    m_closing.store(true);
    while (m_posts_under_way.load() != 0) {
        std::this_thread::yield();
    }
    // The flag, published after the handle was stored, makes a writer that
    // another thread started visible here.
    if (m_writer_started.load(std::memory_order_acquire) && m_writer.joinable()) {
        if (recordsPending()) {
            m_flush_requested.store(true);
            m_cv.notify_all();
        }
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_stop.store(true);
            m_cv.notify_all();
        }
        m_writer.join();
    } else {
        // No writer ever ran: drain on this thread so nothing posted is lost.
        m_stop.store(true);
        forkedRenewLocked();
        if (recordsPending() || m_own_stream.is_open()) {
            writerLoop(false);
        }
    }
}

size_t TracingFacility::fileSizeCapFor(uintmax_t available_bytes, bool known)
{
    if (!known) {
        return fileSizeCapMax;
    }
    const uintmax_t tenth = available_bytes / 10;
    return static_cast<size_t>(std::clamp<uintmax_t>(tenth, fileSizeCapMin, fileSizeCapMax));
}

bool TracingFacility::recordsPending() const
{
    return m_record_head.load() != m_record_tail.load();
}

void TracingFacility::markLockOwner(bool owns)
{
    m_lock_owner.store(owns ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Posting

bool TracingFacility::mustDrop(uint64_t tail, StallWatch& watch, std::atomic<uint64_t>& stall_marker)
{
    // Nobody will free space for a producer that is the writer itself, or
    // when no writer could be started.
    if (holdsLock() || !m_writer_started.load(std::memory_order_acquire)) {
        return true;
    }
    // Another producer already waited out the stall limit at this very tail.
    if (stall_marker.load() == tail + 1) {
        return true;
    }
    const int64_t now = steadyNowMs();
    if (!watch.started || watch.tail != tail) {
        watch = StallWatch{true, tail, now};
        return false;
    }
    if (now - watch.since_ms >= stallLimitMs) {
        stall_marker.store(tail + 1);
        return true;
    }
    return false;
}

bool TracingFacility::reserveRecord(uint64_t& index, bool& waited)
{
    StallWatch watch;
    for (;;) {
        // Tail first: then head >= tail always holds for the values read.
        const uint64_t tail = m_record_tail.load();
        uint64_t head = m_record_head.load();
        if (head - tail < m_record_capacity - 1) {
            // The slot is taken only once there is room for it, so a
            // producer that gives up never leaves a hole in the ring.
            if (m_record_head.compare_exchange_weak(head, head + 1)) {
                index = head;
                return true;
            }
            continue;
        }
        if (mustDrop(tail, watch, m_record_stall_tail)) {
            return false;
        }
        waited = true;
        m_cv.notify_all();
        std::this_thread::yield();
    }
}

bool TracingFacility::reserveText(size_t bytes, uint64_t& position, bool& waited)
{
    if (bytes >= m_text_size) {
        return false;
    }
    StallWatch watch;
    // Only the holder of the text lock moves the text head.
    const uint64_t head = m_text_head.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t tail = m_text_tail.load();
        if (head - tail < m_text_size - bytes) {
            m_text_head.store(head + bytes);
            position = head;
            return true;
        }
        ensureThreadRuns();
        if (mustDrop(tail, watch, m_text_stall_tail)) {
            return false;
        }
        waited = true;
        m_cv.notify_all();
        std::this_thread::yield();
    }
}

void TracingFacility::fillAndPublish(uint64_t index, TraceType type, const char* name, unsigned level,
                                     const char* message, unsigned flags)
{
    TraceRec& rec = m_records[index % m_record_capacity];
    rec.name = name;
    rec.level = level;
    rec.timestamp = systemNowNs();
    rec.flags = flags;
    rec.thread = std::this_thread::get_id();
    rec.message = message;
    rec.type.store(type, std::memory_order_release);
}

void TracingFacility::wakeWriterIfUrgent(unsigned level)
{
    if (level != 0 && !m_groups.immediateFlushEnabled()) {
        return;
    }
    if (holdsLock()) {
        // Posted from the facility's own work: flush with the current batch,
        // without waking anyone (that could loop on a failing trace file).
        m_flush_requested.store(true);
        return;
    }
    ensureThreadRuns();
    if (!m_writer_started.load(std::memory_order_acquire)) {
        return;
    }
    m_flush_requested.store(true);
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_cv.notify_all();
}

void TracingFacility::traceDo(TraceType type, const char* name, unsigned level, const char* message, unsigned flags)
{
    // Counted before the look, and the destructor closes before it counts:
    // one of the two always sees the other.
    struct UnderWay {
        std::atomic<int>& count;
        explicit UnderWay(std::atomic<int>& posts) : count(posts) { count.fetch_add(1); }
        ~UnderWay() { count.fetch_sub(1); }
    };
    if (m_closing.load()) {
        return;  // not counted either: posts that keep coming never hold the destructor up
    }
    const UnderWay under_way(m_posts_under_way);
    if (!m_closing.load()) {
        post(type, name, level, message, flags);
    }
}

void TracingFacility::post(TraceType type, const char* name, unsigned level, const char* message, unsigned flags)
{
    // The name and the message are copied into the text ring (see
    // kz_trace_ring_text.h): the caller's texts may be gone before the
    // writer reads the record. Each is cut on a character boundary.
    const char* const name_text = name != nullptr ? name : "";
    size_t name_length = ::strnlen(name_text, messageBufferSize - 1);
    if (name_length == messageBufferSize - 1) {
        name_length = KZ::utf8CompleteLength(std::string_view(name_text, name_length));
    }
    size_t message_length = 0;
    if (message != nullptr) {
        message_length = ::strnlen(message, messageBufferSize - 1);
        if (message_length == messageBufferSize - 1) {
            message_length = KZ::utf8CompleteLength(std::string_view(message, message_length));
        }
    }
    const size_t name_bytes = name_length + 1;
    const size_t bytes = name_bytes + (message != nullptr ? message_length + 1 : 0);

    ensureThreadRuns();
    // Holding the text lock from the text reservation to the record's
    // publication keeps ring texts in the same order as their records.
    textLock();
    bool waited = false;
    uint64_t position = 0;
    if (!reserveText(bytes, position, waited)) {
        textUnlock();
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto copy = [this](uint64_t at, const char* text, size_t length) {
        const size_t offset = static_cast<size_t>(at % m_text_size);
        const size_t first_part = std::min(length, m_text_size - offset);
        std::memcpy(m_text.get() + offset, text, first_part);
        if (first_part < length) {
            std::memcpy(m_text.get(), text + first_part, length - first_part);
        }
        m_text[static_cast<size_t>((at + length) % m_text_size)] = '\0';
    };
    copy(position, name_text, name_length);
    const char* ring_message = nullptr;
    if (message != nullptr) {
        copy(position + name_bytes, message, message_length);
        ring_message = m_text.get() + static_cast<size_t>((position + name_bytes) % m_text_size);
    }

    uint64_t index = 0;
    if (!reserveRecord(index, waited)) {
        m_text_head.store(position);  // give the text back: no record will consume it
        textUnlock();
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    fillAndPublish(index, type, name, level, ring_message,
                   flags | kTraceFlagRingName | (message != nullptr ? flagRingMessage : 0u) |
                       (waited ? flagProducerWaited : 0u));
    textUnlock();
    wakeWriterIfUrgent(level);
}

void TracingFacility::tracePrintfDo(TraceType type, const char* name, unsigned level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceVPrintfDo(type, name, level, format, args);
    va_end(args);
}

void TracingFacility::textLock()
{
    uint8_t expected = 0;
    while (!m_text_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void TracingFacility::textUnlock()
{
    m_text_lock.store(0, std::memory_order_release);
}

void TracingFacility::traceVPrintfDo(TraceType type, const char* name, unsigned level, const char* format,
                                     va_list args)
{
    char buffer[messageBufferSize];
    const int formatted = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (formatted < 0) {
        traceDo(type, name, level, nullptr, 0);
        return;
    }
    // The writer finds a ring message's end by its terminator, so the copy
    // ends at the first one (a formatted "%c" of 0 would otherwise make the
    // writer's text accounting drift).
    size_t length = ::strnlen(buffer, sizeof(buffer) - 1);
    if (static_cast<size_t>(formatted) >= sizeof(buffer) && length == sizeof(buffer) - 1) {
        // Cut by the buffer: never leave half a character at the end.
        length = KZ::utf8CompleteLength(std::string_view(buffer, length));
        buffer[length] = '\0';
    }
    traceDo(type, name, level, buffer, 0);
}

// ---------------------------------------------------------------------------
// Writer start, flush and reopen

void TracingFacility::ensureThreadRuns()
{
    if (m_writer_started.load(std::memory_order_acquire) || m_stop.load() || holdsLock()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_writer_started.load()) {
        return;
    }
    markLockOwner(true);
    forkedRenewLocked();
    ownStreamCheckOpen();
    try {
        m_start_noticed = false;
        m_writer = std::thread([this] { workerThreadFunc(); });
        m_writer_started.store(true, std::memory_order_release);
        markLockOwner(false);
        m_cv.wait_for(lock, std::chrono::seconds(1), [this] { return m_start_noticed; });
    } catch (...) {
        // No thread now; the next trace point tries again.
        markLockOwner(false);
    }
}

void TracingFacility::requestAndWait(std::atomic<bool>& flag, const std::atomic<uint64_t>& done_cycle,
                                     bool interruptible)
{
    ensureThreadRuns();
    if (!m_writer_started.load(std::memory_order_acquire) || holdsLock()) {
        return;
    }
    // Raised once: a flag raised again while the writer serves the first
    // raise would be served a second time (a second reopen would replace the
    // file just started, and its backup the file the caller wanted kept).
    // The writer numbers a cycle after taking the flags, so the cycle that
    // takes this raise has a number above the one read here.
    const uint64_t requested_after = m_cycle.load();
    flag.store(true);
    auto check_at = std::chrono::steady_clock::now() + KZ::WaitInterruption::kSlice;
    while (done_cycle.load() <= requested_after) {
        if (m_stop.load()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_cv.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (interruptible && std::chrono::steady_clock::now() >= check_at) {
            KZ::WaitInterruption::check();
            check_at = std::chrono::steady_clock::now() + KZ::WaitInterruption::kSlice;
        }
    }
}

void TracingFacility::flushAndWait(bool interruptible)
{
    requestAndWait(m_flush_requested, m_flushed_cycle, interruptible);
}

void TracingFacility::reopenAndWait(bool interruptible)
{
    if (!m_own_file) {
        m_reopen_requested.store(false);  // nothing to reopen
        return;
    }
    requestAndWait(m_reopen_requested, m_reopened_cycle, interruptible);
}

bool TracingFacility::ownFileIsOpen() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return !m_forked_renewal && m_own_stream.is_open();
}

std::string TracingFacility::ownFileName() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_forked_renewal ? m_own_file_base : m_own_file_name;
}

// ---------------------------------------------------------------------------
// Fork

void TracingFacility::forkPrepare()
{
    m_mutex.lock();
    m_own_fd_at_fork = m_own_file ? KZ::FileHelper::fileStreamDescriptor(m_own_stream) : -1;
    m_groups.forkPrepare();
}

void TracingFacility::forkParent()
{
    m_groups.forkParent();
    m_mutex.unlock();
}

void TracingFacility::forkChild()
{
    // Only the forking thread lives on: the writer does not exist here, and
    // producers caught half-way left slots and the text lock that nobody
    // will ever finish. The parent writes its own pending records.
    new (&m_writer) std::thread();  // forget the parent's writer; never join it
    new (&m_cv) std::condition_variable();  // may count waiters that do not exist here
    m_writer_started.store(false);
    m_start_noticed = false;
    m_lock_owner.store(std::thread::id());
    m_stop.store(false);
    m_flush_requested.store(false);
    m_reopen_requested.store(false);
    for (size_t i = 0; i < m_record_capacity; ++i) {
        m_records[i].type.store(Empty, std::memory_order_relaxed);
    }
    m_record_head.store(0);
    m_record_tail.store(0);
    m_text_head.store(0);
    m_text_tail.store(0);
    m_text_lock.store(0);
    m_posts_under_way.store(0);  // the posts under way were other threads'
    m_record_stall_tail.store(0);
    m_text_stall_tail.store(0);
    m_dropped.store(0);
    m_dropped_reported = 0;
    m_bytes_written = 0;
    m_lost_records = 0;
    m_replace_failed_after_ms = 0;
    // The file and its buffered lines are the parent's: they reach /dev/null
    // from now on, and the child picks a name of its own when it first
    // traces. Nothing here allocates or frees: what does waits for then.
    KZ::FileHelper::descriptorToNull(m_own_fd_at_fork);
    m_forked_renewal = true;
    m_groups.forkChild();
    m_mutex.unlock();
}

void TracingFacility::forkedRenewLocked()
{
    if (!m_forked_renewal) {
        return;
    }
    m_forked_renewal = false;
    m_trouble_reported.clear();
    m_stats.clear();
    m_stats_retired.clear();
    if (m_own_file) {
        KZ::FileHelper::abandonFileStream(m_own_stream);
        m_own_file_name = m_own_file_base;
    }
}

// ---------------------------------------------------------------------------
// The module's facility

namespace {

std::atomic<TracingFacility*> g_substitute{nullptr};
std::atomic<bool> g_own_destroyed{false};
std::atomic<TracingFacility*> g_own_alive{nullptr};

struct OwnFacility {
    TracingFacility facility{10000, 100000, nullptr};
    OwnFacility()
    {
        g_own_alive.store(&facility);
        KZ::forkGuardInstall();
    }
    // Runs before the member is destroyed: late trace points find no facility
    // rather than a dead one.
    ~OwnFacility()
    {
        g_own_destroyed.store(true);
        g_own_alive.store(nullptr);
    }
};

TracingFacility* ownFacility()
{
    if (g_own_destroyed.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    static OwnFacility instance;
    return &instance.facility;
}

}  // namespace

TracingFacility* ownFacilityAlive()
{
    return g_own_alive.load();
}

TracingFacility* ownFacilityForFork()
{
    return ownFacility();
}

TracingFacility* effectiveFacility()
{
    TracingFacility* const substitute = g_substitute.load(std::memory_order_acquire);
    return substitute != nullptr ? substitute : ownFacility();
}

}  // namespace KZTrace

KZTrace::TracingFacilityPair manageTracingFacility(KZTrace::TracingFacility* facility)
{
    using KZTrace::g_substitute;
    KZTrace::TracingFacility* const own = KZTrace::ownFacility();
    if (facility == nullptr) {
        KZTrace::TracingFacility* const substitute = g_substitute.load(std::memory_order_acquire);
        return {substitute != nullptr ? substitute : own, own};
    }
    KZTrace::TracingFacility* const replacement = facility == KZTrace::facilityRemoveToken() ? nullptr : facility;
    KZTrace::TracingFacility* const previous = g_substitute.exchange(replacement, std::memory_order_acq_rel);
    return {previous != nullptr ? previous : own, nullptr};
}
