#include "Core/kz_task_server_http_stream.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_result_encoding.h"
#include "Core/kz_server_document_intake.h"
#include "Core/kz_task_runner.h"
#include "Core/kz_task_server_stream_model.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// Threads that finish closed streams (see StreamFinishers).
constexpr size_t kFinisherThreads = 2;

// How long stopping waits for the sessions it cut off to close their sockets.
constexpr std::chrono::milliseconds kCutOffWait(500);

// The frames of one stream in flight: numbered, their result not yet
// written. While a stream has as many as its depth, its session reads no
// more messages; each result frees a place, and gives its frame's bytes back
// to the server's memory budget. A session that reads nothing has no
// operation pending that keeps it alive, so the window holds it until it
// lets reading go on. A closing stream waits here, without a thread, for its
// last result.
class FrameWindow {
public:
    FrameWindow(std::weak_ptr<WebSocketSession> session, size_t depth)
        : m_session(std::move(session)), m_depth(depth > 0 ? depth : 1)
    {
    }

    // A frame number was given out, for a frame whose bytes hold share.
    // Only the session's message handler calls it, so that holding its
    // reading takes effect at once.
    // build_weighed: whether the share holds what the frame's processing
    // builds (weighed as it came), unless build_refused says why it could
    // never fit.
    void taken(int frame_number, ServerMemoryBudget::Share&& share, bool build_weighed = false,
               std::string build_refused = std::string())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shares.push_back(FrameShare{frame_number, std::move(share), build_weighed, std::move(build_refused)});
        ++m_in_flight;
        if (m_in_flight >= m_depth && !m_held) {
            m_held = m_session.lock();
            if (m_held) {
                m_held->readHold();
            }
        }
    }

    // The result of a numbered frame was written (any thread); results come
    // in frame order.
    void answered()
    {
        ServerMemoryBudget::Share released;  // goes back after the lock
        std::function<void()> drained;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_shares.empty()) {
                released = std::move(m_shares.front().share);
                m_shares.pop_front();
            }
            if (m_in_flight > 0) {
                --m_in_flight;
            }
            if (m_held && m_in_flight < m_depth) {
                const auto session = std::move(m_held);
                m_held.reset();
                session->readRelease();
            }
            if (m_in_flight == 0) {
                drained = std::move(m_drained);
                m_drained = nullptr;
            }
        }
        if (drained) {
            drained();
        }
    }

    // What the processing of a frame in flight builds beyond its inputs was
    // paid as it came when it was weighed then: only a build that could
    // never fit one peer's share raises. Else takes room for it
    // (frameBuildRoom), kept with the frame's bytes until its result is
    // written; raises when the peer cannot have it now.
    void buildCharge(int frame_number, const CoreDataStreamIf::FrameBuild& build,
                     const std::shared_ptr<ServerMemoryBudget>& budget,
                     const std::shared_ptr<const ServerMemoryBudget::Peer>& peer)
    {
        uint64_t own_bytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const FrameShare* entry = entryOf(frame_number);
            if (entry == nullptr) {
                return;  // not a frame of this stream in flight
            }
            if (entry->build_weighed) {
                if (!entry->build_refused.empty()) {
                    KZ_ERROR_ADD(ERROR, ERR_OVERFLOW, entry->build_refused);
                }
                return;
            }
            own_bytes = entry->share.bytes();
        }
        ServerMemoryBudget::Share room = frameBuildRoom(budget, peer, own_bytes, build);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (FrameShare* entry = entryOf(frame_number)) {
            entry->share.merge(std::move(room));
        }
    }

    // Runs job (once, on whichever thread writes the last result) when no
    // frame is in flight any more; at once when none is. Job must not wait.
    void whenDrained(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_in_flight > 0) {
                m_drained = std::move(job);
                return;
            }
        }
        job();
    }

private:
    struct FrameShare {
        int frame_number;
        ServerMemoryBudget::Share share;
        bool build_weighed;
        std::string build_refused;
    };

    // The entry of a frame in flight (with the lock held), if there is one.
    FrameShare* entryOf(int frame_number)
    {
        for (FrameShare& entry : m_shares) {
            if (entry.frame_number == frame_number) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::mutex m_mutex;
    const std::weak_ptr<WebSocketSession> m_session;
    const size_t m_depth;
    size_t m_in_flight = 0;
    // The budget shares of the frames in flight (with their numbers), oldest
    // first.
    std::deque<FrameShare> m_shares;
    // The session while its reading is held.
    std::shared_ptr<WebSocketSession> m_held;
    std::function<void()> m_drained;
};

// Writes results to the connection; results for a connection that is gone
// are dropped. Frames never come from here: inputs reach the processor
// through the stream's own message handling.
class DataStreamWebSocket : public CoreDataStreamIf {
public:
    DataStreamWebSocket(std::weak_ptr<WebSocketSession> session, std::shared_ptr<FrameWindow> window,
                        std::shared_ptr<const std::atomic<bool>> server_stopping)
        : m_session(std::move(session)), m_window(std::move(window)), m_server_stopping(std::move(server_stopping))
    {
    }

    bool frameRead(BasicTensorVector& /*frame*/, int* /*frame_number*/) override
    {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "Not supported");
    }

    void resultWrite(json&& result, int frame_number) override
    {
        KZ_TRACE_SCOPE_PRINTF(CoreTaskServerHttp, KZTrace::lvlDetailed, "CoreTaskServerHttp::resultWrite",
                              "frame = %d", frame_number);
        try {
            if (const auto session = m_session.lock()) {
                session->send(resultEncode(result, session->buffers()), true);
            }
        } catch (...) {
            // A result that cannot be sent still frees its frame's place.
            if (frame_number >= 0) {
                m_window->answered();
            }
            throw;
        }
        if (frame_number >= 0) {
            m_window->answered();
        }
    }

    // What a frame's processing builds beyond its inputs is charged with the
    // frame's bytes, in the session's budget and its peer's share.
    void frameBuildCharge(int frame_number, const FrameBuild& build) override
    {
        const auto session = m_session.lock();
        if (!session || !session->budget()) {
            return;
        }
        std::shared_ptr<const ServerMemoryBudget::Peer> peer;
        if (session->account()) {
            peer = session->account()->budgetPeer();
        }
        m_window->buildCharge(frame_number, build, session->budget(), peer);
    }

    // Lets the processors drop frames nobody will take. A client's close
    // frame does not count: its results go out before the close frame.
    bool receiverGone() const override
    {
        if (m_server_stopping->load(std::memory_order_acquire)) {
            return true;
        }
        const auto session = m_session.lock();
        return !session || session->connectionLost();
    }

private:
    const std::weak_ptr<WebSocketSession> m_session;
    const std::shared_ptr<FrameWindow> m_window;
    const std::shared_ptr<const std::atomic<bool>> m_server_stopping;
};

// A tensor over a binary message's bytes, which stay in the message's
// buffer until the tensor lets go.
BasicTensor inputTensor(std::shared_ptr<FrameBuffer>&& message)
{
    BasicTensor tensor;
    FrameBuffer& bytes = *message;
    tensorBorrow(&tensor, std::move(message), bytes);
    return tensor;
}

}  // namespace

class HttpStreamTable::ConnState {
public:
    ConnState(std::weak_ptr<WebSocketSession> session, std::string peer)
        : m_session(std::move(session)), m_peer(std::move(peer))
    {
    }

    ~ConnState()
    {
        stop();
        finish();
    }

    // A binary message: one input of a frame, whose bytes hold share.
    void input(std::shared_ptr<FrameBuffer>&& payload, ServerMemoryBudget::Share&& share)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        messageTrace("binary", payload->size());
        try {
            inputTake(std::move(payload), std::move(share));
        } catch (...) {
            errorWrite(CoreProcessorHelper::errorCreate(CoreProcessorHelper::currentErrorText(), nullptr));
        }
    }

    // What the frame of a binary message that has just arrived whole builds
    // of it beyond its bytes and running cost, as the stream's processor
    // tells it (0 before the stream is configured); charged with the
    // message. A build that could never fit one peer's share is refused as
    // the frame runs (its error result), and charges nothing.
    uint64_t inputBuilt(const FrameBuffer& payload)
    {
        CoreDataStreamIf::InputBuildWeigher weigher;
        size_t input = 0;
        uint64_t built_before = 0;
        std::shared_ptr<ServerMemoryBudget> budget;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped || !m_configured || !m_build_weigher || m_inputs_to_drop > 0 ||
                !m_inputs_build_refused.empty()) {
                return 0;  // a frame refused already builds nothing
            }
            weigher = m_build_weigher;
            input = m_inputs.size();
            built_before = m_inputs_built;
        }
        if (const auto session = m_session.lock()) {
            budget = session->budget();
        }
        if (!budget) {
            return 0;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
        FrameBuildBeyond beyond = frameBuildBeyond(*budget, weigher, input, {bytes}, built_before);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!beyond.refused.empty() && m_inputs_build_refused.empty()) {
            m_inputs_build_refused = std::move(beyond.refused);
        }
        m_inputs_built += beyond.bytes;
        return beyond.bytes;
    }

    // A text message of size bytes: whether it is to be handed to configure
    // (else it was answered with an error, or the stream has ended).
    bool configurationTake(size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return false;
        }
        messageTrace("text", size);
        try {
            if (m_configured) {
                KZ_ERROR_ADD(ERROR, ERR_NOT_INITIALIZED,
                             "HTTP AI server: socket connection is already configured (JSON initial configuration "
                             "message is received second time)");
            }
        } catch (...) {
            errorWrite(CoreProcessorHelper::errorCreate(CoreProcessorHelper::currentErrorText(), nullptr));
            return false;
        }
        return true;
    }

    // Resolves the model of a configuration message and starts its
    // processor, which may take long (a cloud download, a device another
    // process holds): the caller runs it away from the stream context, and
    // no message is read meanwhile. A stream that ended meanwhile is not
    // configured. The text and its share go once it is parsed, the parsed
    // request once it is resolved; what the stream keeps made of it (the
    // merged parameters its processor holds) is charged at what that holds
    // for the stream's life.
    void configure(HttpStreamTable& table, std::string&& text, ServerMemoryBudget::Share&& text_share)
    {
        try {
            StreamKeptCharge params_charge;
            ModelZooBase::ModelParamsPtr params;
            ChargedDocument request = parseCharged(text, text_share.bytes());
            std::string().swap(text);
            text_share.reset();
            uint64_t overrides_held = 0;
            params = streamModelResolve(std::move(request.document()), table.m_local_zoo, table.m_cloud_zoo,
                                        &overrides_held);
            const size_t inputs = params->sectionSizeGet("PRE_PROCESS");
            if (inputs == 0) {
                KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                             "HTTP AI server: the model has no inputs (its PRE_PROCESS section is empty)");
            }
            json answer = {{"success", true}, {"model_params", params->fullJsonGet()}};
            // The model's depth (which the request may override) asks for
            // fewer frames in flight than the server allows, never more.
            uint64_t depth = params->FrameQueueDepth_get(0);
            if (const auto session = m_session.lock(); session && session->account()) {
                depth = session->account()->accounts().framesInFlight(depth);
            }
            if (const auto session = m_session.lock()) {
                // One buffer for each frame in flight, and one for a result.
                session->buffers().maxSparesSet(static_cast<size_t>(std::min<uint64_t>(depth, 32)) + 1);
            }
            auto window = std::make_shared<FrameWindow>(m_session, static_cast<size_t>(depth));
            auto result_stream = std::make_shared<DataStreamWebSocket>(m_session, window, table.m_stopping);
            auto ordered = std::make_shared<CoreDataStreamOrdered>(result_stream);
            // The processor takes the parameters over (params keeps any cache
            // lock): its copy is the one the stream keeps.
            auto processor = table.m_core->taskRunner()->processorCreate(ordered, std::move(*params));
            {
                const auto session = m_session.lock();
                params_charge = streamKeptCharge(
                    *processor, session ? session->budget().get() : nullptr,
                    session && session->account() ? session->account()->budgetPeer().get() : nullptr,
                    overrides_held);
            }
            request.reset();
            processor->start();
            // What the processor builds of each frame is weighed as the
            // frame's messages arrive, and its room taken there.
            CoreDataStreamIf::InputBuildWeigher weigher = processor->inputBuildWeigher();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_stopped) {
                    m_build_weigher = std::move(weigher);
                    m_params_charge = std::move(params_charge);
                    m_params = std::move(params);
                    m_window = std::move(window);
                    m_result_stream = std::move(result_stream);
                    m_ordered = ordered;
                    m_processor = std::move(processor);
                    m_input_count = inputs;
                    m_frame_number = 0;
                    m_inputs.clear();
                    m_inputs_to_drop = 0;
                    m_configured = true;
                }
            }
            if (processor) {
                processor->finish();  // the stream ended meanwhile: no frame will come
                return;
            }
            if (const auto session = m_session.lock()) {
                // A text message from now on can only be answered with an
                // error: its bytes need not be kept.
                session->textDiscard();
            }
            ordered->resultWrite(std::move(answer), -1);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            errorWrite(CoreProcessorHelper::errorCreate(CoreProcessorHelper::currentErrorText(), nullptr));
        }
    }

    // The connection has ended: no message is taken any more and the inputs
    // of an incomplete frame are dropped. Whether a processor is left for
    // finish. Idempotent.
    bool stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_inputs.clear();
        m_inputs_share.reset();
        m_inputs_build_refused.clear();
        m_inputs_built = 0;
        return m_processor != nullptr;
    }

    // Runs job once the frames in flight have their results (at once for a
    // stream without them). Once, after stop.
    void whenDrained(std::function<void()> job)
    {
        std::shared_ptr<FrameWindow> window;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            window = m_window;
        }
        if (window) {
            window->whenDrained(std::move(job));
        } else {
            job();
        }
    }

    // Finishes the processor (every forwarded frame gets its result written)
    // and drops the stream; waits for the frames in flight, so it never runs
    // on an I/O thread. Idempotent.
    void finish()
    {
        std::shared_ptr<CorePipelineProcessorIf> processor;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            processor = std::move(m_processor);
            m_configured = false;
        }
        if (processor) {
            try {
                processor->finish();
            } catch (...) {
                // The stream is going away; its client is gone or leaving.
            }
        }
        processor.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ordered.reset();
        m_result_stream.reset();
        m_window.reset();
        m_build_weigher = nullptr;
        m_params.reset();
        m_params_charge.reset();
    }

private:
    // The configuration text parsed through the budget of the stream's
    // session, charged to its peer.
    ChargedDocument parseCharged(const std::string& text, uint64_t own_bytes)
    {
        const auto session = m_session.lock();
        if (!session || !session->budget()) {
            return ChargedDocument(JsonHelper::parse(text, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__),
                                   ServerMemoryBudget::Share());
        }
        std::shared_ptr<const ServerMemoryBudget::Peer> peer;
        if (session->account()) {
            peer = session->account()->budgetPeer();
        }
        // It runs on an HTTP worker, which other requests share: it never
        // waits for room.
        const DocumentIntake intake(session->budget(), std::move(peer));
        return intake.parse(text, own_bytes, "a stream configuration", DocumentIntake::Kind::StreamConfiguration);
    }

    void messageTrace(const char* kind, size_t size) const
    {
        if (__kz_trace_CoreTaskServerHttp.load(std::memory_order_relaxed) >= KZTrace::lvlDetailed) {
            KZ_TRACE_POINT_PRINTF(CoreTaskServerHttp, KZTrace::lvlDetailed, "CoreTaskServerHttp::onmessage",
                                  "Received %s message (size %zu bytes) from %s (%p)", kind, size, m_peer.c_str(),
                                  static_cast<const void*>(this));
        }
    }

    void inputTake(std::shared_ptr<FrameBuffer>&& payload, ServerMemoryBudget::Share&& share)
    {
        if (!m_configured) {
            KZ_ERROR_ADD(ERROR, ERR_NOT_INITIALIZED,
                         "HTTP AI server: socket connection is not configured (JSON initial configuration message "
                         "was not received)");
        }
        if (m_inputs_to_drop > 0) {
            --m_inputs_to_drop;  // the rest of a refused frame
            return;
        }
        if (payload->size() == 0) {
            // The whole frame goes: the inputs received and those still to
            // come; its error result stands in for it.
            m_inputs_to_drop = m_input_count - 1 - m_inputs.size();
            m_inputs.clear();
            m_inputs_share.reset();
            m_inputs_build_refused.clear();
            m_inputs_built = 0;
            inputsHeldTell();
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "HTTP AI server: empty data is received: ignoring");
        }
        m_inputs.push_back(std::move(payload));
        m_inputs_share.merge(std::move(share));
        if (m_inputs.size() < m_input_count) {
            inputsHeldTell();
            return;
        }
        BasicTensorVector frame;
        frame.reserve(m_input_count);
        for (size_t i = 0; i < m_input_count; ++i) {
            frame.push_back(inputTensor(std::move(m_inputs.front())));
            m_inputs.pop_front();
        }
        const int number =
            numberTake(std::move(m_inputs_share), bool(m_build_weigher), std::move(m_inputs_build_refused));
        m_inputs_build_refused.clear();
        m_inputs_built = 0;
        inputsHeldTell();
        try {
            m_processor->forward(std::move(frame), number);
        } catch (...) {
            // The number is given out: its error result takes its place.
            numberedErrorWrite(CoreProcessorHelper::errorCreate(CoreProcessorHelper::currentErrorText(), nullptr),
                               number);
        }
    }

    // The next frame number; the frame (with the budget share of its bytes)
    // counts as in flight until its result is written.
    int numberTake(ServerMemoryBudget::Share&& share = ServerMemoryBudget::Share(), bool build_weighed = false,
                   std::string build_refused = std::string())
    {
        m_window->taken(m_frame_number, std::move(share), build_weighed, std::move(build_refused));
        return m_frame_number++;
    }

    // Tells the session what the inputs of the frame not yet whole hold of
    // the budget: it does not wait for those bytes to read the rest.
    void inputsHeldTell()
    {
        const uint64_t held = m_inputs_share.bytes();
        if (held == m_inputs_held_told) {
            return;
        }
        if (const auto session = m_session.lock()) {
            session->heldUntilMoreMessages(held);
        }
        m_inputs_held_told = held;
    }

    // An error on a configured stream takes a frame number of its own, so
    // it neither replaces nor loses a result; before configuration it goes
    // straight to the client.
    void errorWrite(json&& error)
    {
        if (m_configured) {
            numberedErrorWrite(std::move(error), numberTake());
            return;
        }
        try {
            if (const auto session = m_session.lock()) {
                session->send(JsonHelper::jsonSerializeStr(error), true);
            }
        } catch (...) {
            // Delivery failed: the client is gone.
        }
    }

    void numberedErrorWrite(json&& error, int number)
    {
        try {
            m_ordered->resultWrite(std::move(error), number);
        } catch (...) {
            // Delivery failed: the client is gone.
        }
    }

    std::mutex m_mutex;
    std::weak_ptr<WebSocketSession> m_session;
    const std::string m_peer;
    bool m_configured = false;
    bool m_stopped = false;
    std::shared_ptr<FrameWindow> m_window;
    std::shared_ptr<DataStreamWebSocket> m_result_stream;
    std::shared_ptr<CoreDataStreamOrdered> m_ordered;
    std::shared_ptr<CorePipelineProcessorIf> m_processor;
    // What the merged parameters are charged for the stream's life (first:
    // it goes back after them).
    StreamKeptCharge m_params_charge;
    ModelZooBase::ModelParamsPtr m_params;
    size_t m_input_count = 0;
    int m_frame_number = 0;
    std::deque<std::shared_ptr<FrameBuffer>> m_inputs;
    // What the processor builds of each input (weighed as it arrives).
    CoreDataStreamIf::InputBuildWeigher m_build_weigher;
    // The budget share of the inputs collected, and what the session was told of it.
    ServerMemoryBudget::Share m_inputs_share;
    // Why the build of the frame being collected could never fit, if it could not.
    std::string m_inputs_build_refused;
    uint64_t m_inputs_built = 0;  // what the frame's inputs so far build beyond their bytes
    uint64_t m_inputs_held_told = 0;
    // Inputs still to come of a frame that was refused.
    size_t m_inputs_to_drop = 0;
};

HttpStreamTable::HttpStreamTable(std::shared_ptr<CoreSystem> core, ModelZooKeeper::ModelZooLocalPtr local_zoo,
                                 ModelZooKeeper::ModelZooCloudPtr cloud_zoo, asio::io_context& workers)
    : m_core(std::move(core)), m_local_zoo(std::move(local_zoo)), m_cloud_zoo(std::move(cloud_zoo)),
      m_workers(workers), m_finishers(kFinisherThreads)
{
}

HttpStreamTable::~HttpStreamTable()
{
    clear();
}

void HttpStreamTable::open(const std::shared_ptr<WebSocketSession>& session, std::string handshake_answer,
                           std::chrono::milliseconds deadline)
{
    auto state = std::make_shared<ConnState>(session, session->peerAddress());
    // The handlers hold the state itself: messages never search the table.
    WebSocketSession::Handlers handlers;
    const WebSocketSession* key = session.get();
    handlers.message = [this, state, weak = std::weak_ptr<WebSocketSession>(session)](
                           std::string&& payload, bool /*binary*/, ServerMemoryBudget::Share&& share) {
        if (state->configurationTake(payload.size())) {
            auto session = weak.lock();
            if (session) {
                // The configuration is whole: what its peer had to send has
                // come. Setting the stream up may wait long (a cloud
                // download, a device another program holds), and that is no
                // stall of the peer's.
                session->deadlineClear();
            }
            configureAway(state, std::move(session), std::move(payload), std::move(share));
        }
    };
    handlers.binary = [state](std::shared_ptr<FrameBuffer>&& payload, ServerMemoryBudget::Share&& share) {
        state->input(std::move(payload), std::move(share));
    };
    handlers.built = [state](const FrameBuffer& payload) { return state->inputBuilt(payload); };
    handlers.closed = [this, state, key](std::function<void()> done) {
        closed(key);
        if (state->stop()) {
            closing(state, std::move(done));
        } else {
            done();
        }
    };
    handlers.ended = [this, key] { sessionEnded(key); };
    size_t count = 0;
    {
        // Started under the lock: goAway reaches every session it finds
        // started, and none ends before it is found.
        std::lock_guard<std::mutex> lock(m_table_mutex);
        m_table[key] = state;
        m_sessions[key] = session;
        count = m_table.size();
        session->start(std::move(handshake_answer), std::move(handlers), deadline);
        if (m_going_away) {
            session->goAway();
        }
    }
    if (__kz_trace_CoreTaskServerHttp.load(std::memory_order_relaxed) >= KZTrace::lvlDetailed) {
        KZ_TRACE_POINT_PRINTF(CoreTaskServerHttp, KZTrace::lvlDetailed, "CoreTaskServerHttp::onopen",
                              "Opened connection from %s (%p). Total connections: %zu",
                              session->peerAddress().c_str(), static_cast<const void*>(key), count);
    }
}

void HttpStreamTable::configureAway(const std::shared_ptr<ConnState>& state,
                                    std::shared_ptr<WebSocketSession> session, std::string&& text,
                                    ServerMemoryBudget::Share&& share)
{
    if (!session) {
        return;  // cannot happen: the session is calling
    }
    // The frames that follow need the configuration: reading waits for it.
    session->readHold();
    // The text's bytes count until the configuration has parsed it.
    asio::post(m_workers,
               [this, state, session = std::move(session), text = std::move(text), share = std::move(share)]() mutable {
                   state->configure(*this, std::move(text), std::move(share));
                   share.reset();
                   session->readRelease();
               });
}

void HttpStreamTable::closed(const WebSocketSession* session)
{
    size_t remaining = 0;
    std::shared_ptr<ConnState> state;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        const auto it = m_table.find(session);
        if (it != m_table.end()) {
            state = std::move(it->second);
            m_table.erase(it);
        }
        remaining = m_table.size();
    }
    if (__kz_trace_CoreTaskServerHttp.load(std::memory_order_relaxed) >= KZTrace::lvlDetailed) {
        KZ_TRACE_POINT_PRINTF(CoreTaskServerHttp, KZTrace::lvlDetailed, "CoreTaskServerHttp::onclose",
                              "Closed connection (%p). Remaining connections: %zu",
                              static_cast<const void*>(session), remaining);
    }
}

void HttpStreamTable::closing(const std::shared_ptr<ConnState>& state, std::function<void()> done)
{
    const StreamFinishers::Ticket ticket = m_finishers.add([state, done = std::move(done)] {
        state->finish();
        done();
    });
    // Runs on the thread that writes the last result, or here.
    state->whenDrained([ticket] { StreamFinishers::ready(ticket); });
}

void HttpStreamTable::sessionEnded(const WebSocketSession* session)
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    m_sessions.erase(session);
    m_changed.notify_all();
}

void HttpStreamTable::sessionsEndWait(std::unique_lock<std::mutex>& lock,
                                      std::chrono::steady_clock::time_point deadline)
{
    m_changed.wait_until(lock, deadline, [this] {
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            it = it->second.expired() ? m_sessions.erase(it) : std::next(it);
        }
        return m_sessions.empty();
    });
}

std::vector<std::shared_ptr<WebSocketSession>> HttpStreamTable::sessionsOpen()
{
    std::vector<std::shared_ptr<WebSocketSession>> open;
    std::lock_guard<std::mutex> lock(m_table_mutex);
    for (const auto& entry : m_sessions) {
        if (auto session = entry.second.lock()) {
            open.push_back(std::move(session));
        }
    }
    return open;
}

void HttpStreamTable::goAway(std::chrono::milliseconds grace)
{
    const auto grace_end = std::chrono::steady_clock::now() + grace;
    {
        // A session opened from now on goes away at once (it may be found
        // below too: going away twice changes nothing).
        std::lock_guard<std::mutex> lock(m_table_mutex);
        m_going_away = true;
    }
    for (const auto& session : sessionsOpen()) {
        session->goAway();
    }
    {
        std::unique_lock<std::mutex> lock(m_table_mutex);
        sessionsEndWait(lock, grace_end);
        if (m_sessions.empty()) {
            return;
        }
    }
    // The grace is over: what has not gone out is dropped, and streams still
    // closing need not wait for their frames.
    stopping();
    m_finishers.allReady();
    for (const auto& session : sessionsOpen()) {
        session->cutOff();
    }
    std::unique_lock<std::mutex> lock(m_table_mutex);
    sessionsEndWait(lock, std::chrono::steady_clock::now() + kCutOffWait);
}

void HttpStreamTable::stopping()
{
    m_stopping->store(true, std::memory_order_release);
}

void HttpStreamTable::clear()
{
    stopping();
    std::map<const WebSocketSession*, std::shared_ptr<ConnState>> states;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        states.swap(m_table);
    }
    for (auto& entry : states) {
        entry.second->stop();
        entry.second->finish();
    }
    m_finishers.allReady();
    m_finishers.drain();
}

}  // namespace KZ
