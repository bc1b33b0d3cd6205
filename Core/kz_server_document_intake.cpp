/*
 * Weighs what a document, or what a device builds of a frame, would take in memory, and gets that
 * room from the budget before the memory is used. A document goes through parse: it is trimmed,
 * its longest run is checked, its cost is counted and held against the limits, roomTake charges
 * it, and only then is the JSON built and handed out together with its charge. Frames take their
 * room through the same roomTake, while frameBuildBeyond only adds up and reports. Which
 * constructor made the intake decides whether roomTake may wait.
 */
#include "Core/kz_server_document_intake.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Core/kz_server_item_cost.h"
#include "Core/kz_task_server_stream_model.h"
#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// How often a document waiting for room looks whether it should go on waiting.
constexpr std::chrono::milliseconds kWaitSlice(50);

// The most the JSON library's reader may hold at once of a document
// (JsonHelper::readerRunLongest): a larger buffer would be a block the C
// library's allocator maps apart, and giving one back makes it keep more of
// every thread's heap for good (its threshold for such blocks rises).
constexpr size_t kReaderRunMost = 64 * 1024;

}  // namespace

// Charges first and then asks whether the charge may be kept. When it may not, the limits are
// looked at from the narrowest to the widest, only to choose the error's words: one stream, one
// address, then all streams. The last error needs no test of its own, so a refusal always ends in
// an error.
ServerMemoryBudget::Share keptChargeOf(ServerMemoryBudget& budget, const ServerMemoryBudget::Peer* peer,
                                       uint64_t bytes)
{
    ServerMemoryBudget::Share share = budget.add(bytes, peer);
    if (share.keepWithinLimits()) {
        return share;
    }
    const std::string told =
        "AI server: a stream keeps " + std::to_string(bytes) + " bytes of memory made of its configuration, ";
    if (bytes > budget.streamKeptLimit()) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     told + "more than one stream may keep (" + std::to_string(budget.streamKeptLimit()) +
                         ", KZ_SERVER_MAX_KEPT_BYTES_PER_STREAM)");
    }
    if (peer != nullptr && budget.kept(peer) + bytes > budget.peerKeptLimit()) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     told + "and this address's open streams keep " + std::to_string(budget.kept(peer)) +
                         " bytes of the " + std::to_string(budget.peerKeptLimit()) +
                         " one address's streams may keep (a sixteenth of a quarter of KZ_SERVER_MAX_HELD_BYTES)");
    }
    KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                 told + "and open streams keep " + std::to_string(budget.kept(nullptr)) + " bytes of the " +
                     std::to_string(budget.keptLimit()) +
                     " all streams may keep (a quarter of KZ_SERVER_MAX_HELD_BYTES)");
}

ServerMemoryBudget::Share frameBuildRoom(const std::shared_ptr<ServerMemoryBudget>& budget,
                                         const std::shared_ptr<const ServerMemoryBudget::Peer>& peer,
                                         uint64_t own_bytes, const CoreDataStreamIf::FrameBuild& build)
{
    const uint64_t most = std::min(budget->peerLimit(), budget->limit());
    // This much of the build is covered already, and only what goes past it is taken below. With
    // 1000 paid, a most of 2000 and 300 working bytes, left is 1700 and the weighing is bounded at
    // 2700; a cost of 1500 then takes 500 more.
    const uint64_t paid = build.input_bytes * (kServerRunningCostFactor - 1);
    const std::string built =
        "AI server: what the device builds of a frame of " + std::to_string(build.input_bytes) + " bytes";
    const auto beyondShare = [&](uint64_t bytes) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     built + " takes more than " + std::to_string(bytes) +
                         " bytes of memory beyond the frame's own, more than one peer may hold "
                         "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    };
    const uint64_t working = build.working ? build.working() : 0;
    // This must come before left is worked out: the subtraction there would wrap if working were
    // above most.
    if (working > most) {
        beyondShare(most);
    }
    // Nothing waits here: the frame runs on a worker that other streams'
    // frames share.
    const DocumentIntake intake(budget, peer);
    ServerMemoryBudget::Share room;
    if (working > 0) {
        room = intake.roomTake(working, own_bytes,
                               built + " holds " + std::to_string(working) + " bytes of memory while it is read, and ");
    }
    const uint64_t left = most - working;
    // The bound is the largest cost that could still fit, so a result above it is refused whatever
    // its exact size. The sum stops at the largest number instead of wrapping to a small bound.
    const uint64_t cost = build.weigh ? build.weigh(paid > UINT64_MAX - left ? UINT64_MAX : paid + left) : 0;
    if (cost > paid) {
        if (cost - paid > left) {
            beyondShare(left);
        }
        // The working room is still held while this is taken, so it is added to the frame's own
        // bytes. If this raises, the local share goes with the error.
        room.merge(intake.roomTake(cost - paid, own_bytes + room.bytes(),
                                   built + " takes " + std::to_string(cost) + " bytes of memory once built, and "));
    }
    return room;
}

// Takes nothing from the budget: it sums what the inputs need beyond their paid part, and reports
// a refusal as text in the result instead of raising. With a most of 1000, 200 built before and
// 300 for the first input, left is 500 for the second; if that has 100 working bytes, 400 paid and
// a cost of 600, it takes 300, and the sum is 600.
FrameBuildBeyond frameBuildBeyond(const ServerMemoryBudget& budget, const CoreDataStreamIf::InputBuildWeigher& weigher,
                                  size_t first_input, const std::vector<std::string_view>& inputs,
                                  uint64_t built_before)
{
    FrameBuildBeyond beyond;
    // Without a weigher the result is zero bytes and no refusal.
    if (!weigher) {
        return beyond;
    }
    const uint64_t most = std::min(budget.peerLimit(), budget.limit());
    uint64_t input_bytes = 0;
    for (size_t at = 0; at < inputs.size(); ++at) {
        // The weigher is asked by the input's place in the whole frame, so a caller with a later
        // part of the inputs passes where that part begins.
        const CoreDataStreamIf::FrameBuild build = weigher(first_input + at, inputs[at]);
        input_bytes += build.input_bytes;
        const uint64_t paid = build.input_bytes * (kServerRunningCostFactor - 1);
        const uint64_t built = beyond.bytes > UINT64_MAX - built_before ? UINT64_MAX : built_before + beyond.bytes;
        // What was built before may already be above most; left is then zero instead of a wrapped,
        // huge number.
        const uint64_t left = most - std::min(most, built);
        const uint64_t working = build.working ? build.working() : 0;
        uint64_t cost = 0;
        // An input whose working bytes alone do not fit is not weighed: the subtraction for its
        // bound would wrap, and it is refused below in any case.
        if (working <= left && build.weigh) {
            const uint64_t bound = left - working;
            cost = build.weigh(paid > UINT64_MAX - bound ? UINT64_MAX : paid + bound);
        }
        // The largest number stands for "does not fit" and is above any left that can occur here.
        // What an input leaves unused of its paid part is not carried over to the next one.
        const uint64_t taken = working > left ? UINT64_MAX : working + (cost > paid ? cost - paid : 0);
        if (taken > left) {
            // A refused result carries no partial sum, so nobody can take the bytes of the inputs
            // before it as the answer.
            beyond.bytes = 0;
            beyond.refused = "AI server: what the device builds of a frame's inputs of " +
                             std::to_string(input_bytes) + " bytes takes more than " + std::to_string(most) +
                             " bytes of memory beyond their own, more than one peer may hold "
                             "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER)";
            return beyond;
        }
        beyond.bytes += taken;
    }
    return beyond;
}

// The document goes before its charge, so the budget does not offer room that is still in use.
void ChargedDocument::reset()
{
    m_document = json();
    m_charge.reset();
}

// With m_left empty and no deadline, roomTake never waits: what does not fit now is refused at
// once.
DocumentIntake::DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget,
                               std::shared_ptr<const ServerMemoryBudget::Peer> peer)
    : m_budget(std::move(budget)), m_peer(std::move(peer))
{
}

// Only the deadline's address is kept, so it must outlive the intake; roomTake uses it when a cost
// is too large to go unwaited.
DocumentIntake::DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget,
                               std::shared_ptr<const ServerMemoryBudget::Peer> peer, std::function<bool()> left,
                               ServerRequestDeadline& deadline)
    : m_budget(std::move(budget)), m_peer(std::move(peer)), m_left(std::move(left)), m_deadline(&deadline)
{
}

uint64_t DocumentIntake::weigh(std::string_view text, uint64_t bound)
{
    return decodedCost(text, DocumentEncoding::Json, bound);
}

namespace {

// The text of a document without the white space around its value, which
// means nothing and which the reader would keep whole.
std::string_view valueText(std::string_view whole)
{
    // These four are the only characters JSON counts as white space, so trimming cannot turn a
    // malformed text into a good one. The result is a view into the caller's text, and is empty
    // when there is nothing else in it.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string_view text = whole;
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The same, raising when the reader would hold more than kReaderRunMost of it
// at once.
std::string_view readableText(std::string_view whole, const char* what)
{
    const std::string_view text = valueText(whole);
    const size_t run = JsonHelper::readerRunLongest(text.data(), text.size());
    // A run of exactly 65536 bytes still passes. It is measured on the trimmed text, so padding
    // around the value does not count, while the sizes in the error are those of the whole text.
    if (run > kReaderRunMost) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(whole.size()) + " bytes holds " +
                         std::to_string(run) +
                         " bytes of one string or number and the literals, brackets, commas and white space after "
                         "it, more than the " +
                         std::to_string(kReaderRunMost) + " a document may: it is not read");
    }
    return text;
}

}  // namespace

// There are three answers: true, false, and empty for a text that was not judged because its run
// is too long. A caller must look for the empty one first, as testing the optional itself only
// says whether there was a judgement.
std::optional<bool> DocumentIntake::wellFormed(std::string_view whole)
{
    const std::string_view text = valueText(whole);
    if (JsonHelper::readerRunLongest(text.data(), text.size()) > kReaderRunMost) {
        return std::nullopt;
    }
    return json::accept(text.begin(), text.end());
}

ChargedDocument DocumentIntake::parse(std::string_view whole, uint64_t own_bytes, const char* what, Kind kind) const
{
    const std::string_view text = readableText(whole, what);
    // One peer can never hold more than the smaller of these two, so a cost above it is refused at
    // once instead of waiting for room that cannot come.
    const uint64_t most = std::min(m_budget->peerLimit(), m_budget->limit());
    uint64_t cost = 0;
    // The member "op" is picked out during the weighing, so the kind is known before anything is
    // built. A value of "stream" makes it a stream's configuration, and any other a plain request;
    // from here on the kind is no longer Command.
    if (kind == Kind::Command) {
        std::string op;
        cost = decodedCost(text, DocumentEncoding::Json, most, "op", &op);
        kind = op == "stream" ? Kind::StreamConfiguration : Kind::Request;
    } else {
        cost = weigh(text, most);
    }
    if (cost > most) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(whole.size()) +
                         " bytes would take more than " + std::to_string(most) +
                         " bytes of memory once parsed, more than one peer may hold "
                         "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
    if (kind == Kind::StreamConfiguration && cost > m_budget->streamKeptLimit()) {
        // What a stream's configuration is for is kept for the stream's
        // life: one that large is never built.
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(whole.size()) + " bytes takes " +
                         std::to_string(cost) + " bytes of memory once parsed, more than one stream may keep (" +
                         std::to_string(m_budget->streamKeptLimit()) + ", KZ_SERVER_MAX_KEPT_BYTES_PER_STREAM)");
    }
    const uint64_t kept = m_budget->kept(m_peer.get());
    // What open streams keep does not come free by waiting for other requests: with 600 kept of a
    // most of 1000, a cost of 500 is refused although it would fit alone. The test for a peer is
    // needed because kept of a null peer counts the streams of all.
    if (m_peer && kept + cost > most) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(whole.size()) + " bytes takes " +
                         std::to_string(cost) + " bytes of memory once parsed, and this peer's open streams keep " +
                         std::to_string(kept) + " bytes of its share of " + std::to_string(most) +
                         " (KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
    // The charge is taken before the parse, so the memory is accounted for when it is first used.
    // If the parse raises, this local share goes with the error.
    ServerMemoryBudget::Share charge =
        roomTake(cost, own_bytes,
                 std::string("AI server: ") + what + " of " + std::to_string(whole.size()) + " bytes takes " +
                     std::to_string(cost) + " bytes of memory once parsed, and ");
    // Of a stream's request only what resolving it reads is built: the rest
    // never takes memory, so nothing of it can stay behind.
    static const JsonHelper::MemberFilter kStreamRead = streamRequestMemberRead;
    json document = kind == Kind::StreamConfiguration
                        ? JsonHelper::parse(text.data(), text.size(), kStreamRead, __FILE__, KZ_LINE_TEXT,
                                            __PRETTY_FUNCTION__)
                        : JsonHelper::parse(text.data(), text.size(), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    return ChargedDocument(std::move(document), std::move(charge));
}

ServerMemoryBudget::Share DocumentIntake::roomTake(uint64_t cost, uint64_t own_bytes, const std::string& told) const
{
    ServerMemoryBudget::Share charge;
    // A small cost is counted without waiting and without a refusal, whichever constructor was
    // used, so small requests get through while larger ones wait.
    if (cost <= kUnwaitedRequestBytes) {
        return m_budget->add(cost, m_peer.get());
    }
    if (!m_left) {
        // Nothing waits: a request that does not fit now goes at once.
        static const std::function<bool()> kAtOnce = [] { return true; };
        // The look that says "give up" every time and the zero slice make this a single try.
        if (!m_budget->takeWaiting(cost, own_bytes, &charge, kAtOnce, std::chrono::milliseconds(0), m_peer.get(),
                                   ServerMemoryBudget::Keeping::Kept)) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         told +
                             "there is no room for it in the memory budget now (KZ_SERVER_MAX_HELD_BYTES); try "
                             "again later");
        }
        return charge;
    }
    // The wait ends when its requester leaves or its deadline passes,
    // whichever comes first; the deadline counts only the wait that is its
    // own peer's. Its text comes back after the parse: it is parked.
    const auto gone = [this](bool counts) {
        // The deadline must hear of this look before it is asked whether it passed, since counts
        // tells it whether the time waited is to be charged to the peer.
        m_deadline->waitLook(counts);
        return m_deadline->passed() || m_left();
    };
    // The text has arrived whole: time since was the server's, so a due
    // time that came meanwhile is looked at again from the wait's start,
    // and only the wait that is its own peer's brings it.
    m_deadline->waitBegin(false, true);
    const bool taken = m_budget->takeWaitingCounted(cost, own_bytes, &charge, gone, kWaitSlice, m_peer.get(),
                                                    ServerMemoryBudget::Keeping::Kept,
                                                    ServerMemoryBudget::Taker::Frame);
    m_deadline->waitEnd();
    if (!taken) {
        // The reasons are asked in this order, so a requester that left is reported as gone even
        // if its deadline has passed too. When neither holds, the budget itself ended the wait,
        // which is told as the server stopping.
        if (m_left()) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         told + "its requester left while it waited for room in the memory budget");
        }
        if (m_deadline->passed()) {
            KZ_ERROR_ADD(ERROR, ERR_TIMEOUT,
                         told +
                             "it got no room in the memory budget within the request time-out "
                             "(KZ_SERVER_REQUEST_TIMEOUT_S): what its peer holds fills its share "
                             "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER), or what holds the budget waits too; try again "
                             "later");
        }
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, told + "the server stops");
    }
    return charge;
}

}  // namespace KZ
