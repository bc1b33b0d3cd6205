// Tracing facility, writer side: the writer loop, batches of records turned
// into lines, the own trace file with its header, statistics and footer.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_trace_ring_text.h"
#include "Utilities/kz_trace_facility.h"
#include "Utilities/kz_trace_lines.h"

namespace KZTrace {

namespace {

// The local time in ctime's form, newline included.
std::string ctimeNow()
{
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    if (::ctime_r(&now, buffer) == nullptr) {
        return "\n";
    }
    return buffer;
}

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

char markerOf(uint32_t type)
{
    switch (type) {
    case TracingFacility::ScopeEntry:
        return '/';
    case TracingFacility::ScopeExit:
        return '\\';
    default:
        return '-';
    }
}

// AA, AB, ... AZ, BA, ...: repeats after 676 threads.
void threadLabel(size_t n, char (&label)[3])
{
    label[0] = static_cast<char>('A' + (n / 26) % 26);
    label[1] = static_cast<char>('A' + n % 26);
    label[2] = '\0';
}

}  // namespace

void TracingFacility::workerThreadFunc()
{
    writerLoop(true);
}

void TracingFacility::writerLoop(bool on_own_thread)
{
    if (on_own_thread) {
        KZ::threadNameSet("KZTracingFacility");
    }
    ThreadStates states;
    std::unique_lock<std::mutex> lock(m_mutex);
    markLockOwner(true);
    if (on_own_thread) {
        m_start_noticed = true;
        m_cv.notify_all();
    }
    do {
        if (!m_stop.load()) {
            markLockOwner(false);
            m_cv.wait_for(lock, std::chrono::seconds(1));
            markLockOwner(true);
        }
        writerCycle(states, m_stop.load());
    } while (!m_stop.load());

    // Records posted while the last cycle ran are drained too; a slot whose
    // producer never finished ends the drain.
    while (recordsPending() && writerCycle(states, true)) {
    }
    ownStreamClose();
    markLockOwner(false);
}

bool TracingFacility::writerCycle(ThreadStates& states, bool stopping)
{
    // Numbered after the requests are taken and before any record is read:
    // a cycle that takes a request raised after a requester read the count
    // has a higher number, and sees every record posted before the request
    // (see requestAndWait).
    const bool flush_wanted = m_flush_requested.exchange(false);
    const bool reopen_wanted = m_reopen_requested.exchange(false);
    const uint64_t cycle = m_cycle.fetch_add(1) + 1;

    const uint64_t text_tail = m_text_tail.load();
    const uint64_t record_tail = m_record_tail.load();
    const uint64_t record_head = m_record_head.load();
    const bool drops_unreported = m_dropped.load(std::memory_order_relaxed) != m_dropped_reported;
    if (record_head == record_tail && !flush_wanted && !reopen_wanted && !drops_unreported) {
        return false;
    }

    // At shutdown the writer only drains into the file it has: opening a new
    // one could need helpers that are already torn down at process exit.
    if (m_own_file && !stopping && ownFileNeedsOpening(reopen_wanted)) {
        openOwnFile();
    }
    if (reopen_wanted) {
        m_reopened_cycle.store(cycle);
    }

    reportDrops();
    uint64_t new_text_tail = text_tail;
    uint64_t new_record_tail = record_tail;
    formatBatch(states, record_tail, record_head, text_tail, new_text_tail, new_record_tail);
    m_text_tail.store(new_text_tail);
    m_record_tail.store(new_record_tail);

    if (m_bytes_written > fileSizeCap()) {
        m_reopen_requested.store(true);
        m_bytes_written = 0;
    }

    if (flush_wanted) {
        if (m_out != nullptr && m_out->good()) {
            m_out->flush();
            if (m_out->good()) {
                m_trouble_reported.clear();  // the file works again: a new trouble is news
            }
        }
        m_flushed_cycle.store(cycle);
    }
    return new_record_tail != record_tail;
}

bool TracingFacility::ownFileNeedsOpening(bool reopen_wanted)
{
    if (reopen_wanted || !m_own_stream.is_open()) {
        return true;
    }
    if (m_own_stream.good()) {
        return false;
    }
    // A write failed (a full disk, say): without a new file nothing would be
    // written for the rest of the process. Replaced at most once a second, so
    // a disk that stays full does not churn through files.
    const int64_t now = steadyMs();
    if (now < m_replace_failed_after_ms) {
        return false;
    }
    m_replace_failed_after_ms = now + 1000;
    if (m_trouble_reported.empty()) {
        fileTroubleReport("Writing the trace file " + m_own_file_name + " failed; a new trace file is started");
    }
    return true;
}

void TracingFacility::fileTroubleReport(const std::string& text)
{
    if (text == m_trouble_reported) {
        return;  // reported once per episode, not at every retry
    }
    m_trouble_reported = text;
    // Recorded, logged and traced like any warning (the trace point lands in
    // a later batch, or is counted lost while no file works).
    KZ_WARNING_ADD(KZ::ERR_FILE_WRITE, text);
}

void TracingFacility::reportDrops()
{
    if (m_lost_records != 0 && m_out != nullptr && m_out->good()) {
        char line[160];
        const int length =
            std::snprintf(line, sizeof(line), "*** %llu trace record(s) lost: the trace file could not be written\n",
                          static_cast<unsigned long long>(m_lost_records));
        m_out->write(line, length);
        m_bytes_written += static_cast<uint64_t>(length);
        m_lost_records = 0;
    }
    const uint64_t dropped = m_dropped.load(std::memory_order_relaxed);
    if (dropped == m_dropped_reported) {
        return;
    }
    if (m_out != nullptr && m_out->good()) {
        char line[160];
        const int length =
            std::snprintf(line, sizeof(line), "*** %llu trace record(s) dropped: no ring space could be had\n",
                          static_cast<unsigned long long>(dropped - m_dropped_reported));
        m_out->write(line, length);
        m_bytes_written += static_cast<uint64_t>(length);
    }
    m_dropped_reported = dropped;
}

std::string TracingFacility::ringMessage(const char* pointer, size_t& consumed) const
{
    const char* const ring = m_text.get();
    const size_t offset = static_cast<size_t>(pointer - ring);
    const size_t to_end = m_text_size - offset;
    if (const void* end = std::memchr(pointer, '\0', to_end)) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(end) - pointer);
        consumed = length + 1;
        return std::string(pointer, length);
    }
    // The message wraps around the end of the ring.
    std::string text(pointer, to_end);
    const void* end = std::memchr(ring, '\0', offset);
    const size_t rest = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - ring) : offset;
    text.append(ring, rest);
    consumed = text.size() + 1;
    return text;
}

void TracingFacility::formatBatch(ThreadStates& states, uint64_t record_tail, uint64_t record_head,
                                  uint64_t text_tail, uint64_t& new_text_tail, uint64_t& new_record_tail)
{
    const bool statistics = m_groups.statisticsEnabled();
    const bool to_stdout = m_groups.stdoutEnabled();
    const char* const ring_begin = m_text.get();
    const char* const ring_end = ring_begin + m_text_size;

    uint64_t k = record_tail;
    for (; k != record_head; ++k) {
        TraceRec& rec = m_records[k % m_record_capacity];
        const uint32_t type = rec.type.load(std::memory_order_acquire);
        if (type == Empty) {
            break;  // its producer has not finished the slot yet
        }

        // The name's text is the next one in the ring; rec.name is only its
        // identity and is never read (the caller's text may be gone).
        std::string name_text;
        if ((rec.flags & kTraceFlagRingName) != 0) {
            size_t consumed = 0;
            name_text = ringMessage(ring_begin + static_cast<size_t>(text_tail % m_text_size), consumed);
            text_tail += consumed;
        }
        std::string ring_text;
        const char* message = rec.message;
        if ((rec.flags & flagRingMessage) != 0) {
            if (message >= ring_begin && message < ring_end) {
                size_t consumed = 0;
                ring_text = ringMessage(message, consumed);
                text_tail += consumed;
                message = ring_text.c_str();
            } else {
                message = "";
            }
        }

        auto found = states.find(rec.thread);
        if (found == states.end()) {
            ThreadState fresh;
            threadLabel(states.size(), fresh.label);
            found = states.emplace(rec.thread, std::move(fresh)).first;
        }
        ThreadState& state = found->second;

        TraceLineInput line;
        line.producer_waited = (rec.flags & flagProducerWaited) != 0;
        line.timestamp_ns = rec.timestamp;
        line.delta_ns = state.previous_timestamp >= 0 ? rec.timestamp - state.previous_timestamp : 0;
        state.previous_timestamp = rec.timestamp;
        line.label = state.label;
        line.level = rec.level;
        line.marker = markerOf(type);
        line.depth = state.open_scopes.size();
        line.name = name_text.c_str();
        line.message = message;

        if (type == ScopeEntry) {
            state.open_scopes.push_back(OpenScope{line.name, rec.timestamp});
        } else if (type == ScopeExit) {
            if (!state.open_scopes.empty() && state.open_scopes.back().name == line.name) {
                line.matched_exit = true;
                line.duration_ns = rec.timestamp - state.open_scopes.back().timestamp;
                state.open_scopes.pop_back();
                line.depth = state.open_scopes.size();
                if (statistics) {
                    auto stats = m_stats.find(rec.name);
                    if (stats != m_stats.end() && stats->second.name != line.name) {
                        m_stats_retired.push_back(std::move(stats->second));
                        m_stats.erase(stats);
                        stats = m_stats.end();
                    }
                    if (stats == m_stats.end()) {
                        m_stats.emplace(rec.name, NamedStats{line.name, TraceStats{line.duration_ns, line.duration_ns,
                                                                                   line.duration_ns, 1}});
                    } else {
                        TraceStats& s = stats->second.stats;
                        s.total += line.duration_ns;
                        s.minimum = std::min(s.minimum, line.duration_ns);
                        s.maximum = std::max(s.maximum, line.duration_ns);
                        ++s.count;
                    }
                }
            } else {
                line.unmatched_exit = true;
            }
        }

        if (m_out != nullptr && m_out->good()) {
            const std::string text = traceTextLine(line);
            m_out->write(text.data(), static_cast<std::streamsize>(text.size()));
            m_bytes_written += text.size();
        } else if (m_own_file) {
            ++m_lost_records;  // told in the next file that can be written
        }
        if (to_stdout) {
            const std::string json = traceJsonLine(line, m_clock_offset_ns);
            std::fwrite(json.data(), 1, json.size(), stdout);
        }
        rec.type.store(Empty, std::memory_order_release);
    }
    if (to_stdout) {
        std::fflush(stdout);
    }
    new_text_tail = text_tail;
    new_record_tail = k;
}

// ---------------------------------------------------------------------------
// The own trace file

void TracingFacility::ownStreamCheckOpen()
{
    if (!m_own_file) {
        return;
    }
    if (!m_own_stream.is_open() || m_reopen_requested.load()) {
        openOwnFile();
    }
    m_reopen_requested.store(false);
}

void TracingFacility::openOwnFile()
{
    if (m_own_stream.is_open()) {
        ownStreamClose();
    }
    m_own_stream.clear();
    std::string trouble;
    try {
        const std::string directory = KZ::FileHelper::appdata_kz_dir() + "traces/";
        const std::string path = KZ::FileHelper::notUsedFileInDirBackupAndGet(directory, m_own_file_name);
        m_own_file_name = path;
        // Through the claimed file's own descriptor, never the name again.
        KZ::FileHelper::claimedFileStreamOpen(m_own_stream, path);
        if (m_own_stream.is_open()) {
            KZ::FileHelper::lockFileStreamUnderlyingFileHandle(m_own_stream);
        }
        if (m_own_stream.good()) {
            writeHeader();
        } else {
            trouble = "Cannot open the trace file " + path;
        }
    } catch (const std::exception& error) {
        // No file this time: lines are dropped, the next cycle with work retries.
        m_own_stream.setstate(std::ios::failbit);
        trouble = std::string("Cannot open a trace file: ") + error.what();
    } catch (...) {
        m_own_stream.setstate(std::ios::failbit);
        trouble = "Cannot open a trace file";
    }
    if (!trouble.empty()) {
        fileTroubleReport(trouble);
    }
}

void TracingFacility::writeHeader()
{
    std::ostream& out = m_own_stream;
    out << "----------------------------------------\n";
    out << "Started: " << ctimeNow() << "\n";
    out << "Enabled trace groups:\n";
    bool listed = false;
    for (const auto& group : m_groups.groups()) {
        const uint32_t level = group.level->load(std::memory_order_relaxed);
        if (level == lvlNone) {
            continue;
        }
        char line[160];
        std::snprintf(line, sizeof(line), "  %-32s = %s\n", group.name, levelName(level));
        out << line;
        listed = true;
    }
    out << (listed ? "\n" : "  <none>\n\n");
    if (m_groups.statisticsEnabled()) {
        out << "Trace statistics enabled\n";
    }
    if (m_groups.immediateFlushEnabled()) {
        out << "Immediate flush enabled (NOTE: this option degrades performance)\n";
    }
    out << "\n\nLine format:\n"
        << "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, usec>\n"
        << "* in first position means timing of this trace point is distorted by forced file flush\n\n";
}

void TracingFacility::ownStreamClose()
{
    if (m_out != nullptr && m_out->good() && m_groups.statisticsEnabled()) {
        std::ostream& out = *m_out;
        out << "\n--------------Statistics--------------\n\n";
        const auto flags = out.flags();
        const auto precision = out.precision();
        out << std::fixed << std::setprecision(1);
        const auto print = [&out](const NamedStats& entry) {
            const TraceStats& s = entry.stats;
            const double average = static_cast<double>(s.total) / static_cast<double>(s.count);
            out << entry.name << " = [" << static_cast<double>(s.minimum) * 0.001 << " < " << average * 0.001 << "/"
                << s.count << " < " << static_cast<double>(s.maximum) * 0.001 << "] usec\n";
        };
        for (const auto& entry : m_stats) {
            print(entry.second);
        }
        for (const NamedStats& entry : m_stats_retired) {
            print(entry);
        }
        out.flags(flags);
        out.precision(precision);
        m_stats.clear();
        m_stats_retired.clear();
    }
    if (m_own_stream.is_open()) {
        if (m_own_stream.good()) {
            m_own_stream << "\nFinished: " << ctimeNow() << "\n--------------end of trace--------------\n";
        }
        m_own_stream.close();
        // The claim lives in this module's static storage: a plug-in unloaded
        // with it still held would leave its record unreachable.
        KZ::FileHelper::fileClaimRelease(m_own_file_name);
    }
}

}  // namespace KZTrace
