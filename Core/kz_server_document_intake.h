#pragma once
// The one place where a peer's bytes become a JSON document on the task
// servers (TCP commands, HTTP bodies, WebSocket stream configurations). A
// document's parsed form can take thirty to sixty times its text (a list of
// empty maps), so its text is weighed first (Utilities/kz_decoded_cost.h)
// and the weighed cost taken from the memory budget and the peer's share
// before the parse; the document comes back together with that charge
// (ChargedDocument), so whatever keeps the document keeps the charge.
//
// A document whose cost could never fit its peer's share, or that would
// take the peer past its share beside what its open streams keep, is
// refused at once with an error that says so; so is a stream's configuration
// (a WebSocket stream's, or a TCP command whose "op" is "stream", told from
// its text) that takes more than one stream may keep
// (KZ_SERVER_MAX_KEPT_BYTES_PER_STREAM), before it is built. One that costs
// no more than kUnwaitedRequestBytes never waits (control commands and small
// stream requests go on while frames fill the budget); a larger one waits for
// room as a frame does, until its requester leaves, its deadline passes (a
// wait for room other peers hold that moves does not count) or the server
// stops, each refused with an error that says which, or, where the
// parse runs on a thread other requests share (an HTTP worker), is refused
// when there is no room for it now.
//
// What a stream keeps made of its configuration for its life (what it added
// to the merged parameters its processor holds; the model's own document is
// the server's: Core/kz_task_server_stream_model.h) is charged apart, at what
// that really holds (keptChargeOf), never waiting: it fits what streams may
// keep now, or the stream is refused.
//
// Threads: any; one parse at a time per object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_request_deadline.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

// A parsed document and the budget share that pays for it. The document
// goes before its charge comes back.
class ChargedDocument {
public:
    ChargedDocument() = default;
    ChargedDocument(json document, ServerMemoryBudget::Share charge)
        : m_charge(std::move(charge)), m_document(std::move(document))
    {
    }

    json& document() { return m_document; }
    const json& document() const { return m_document; }
    // What the document is charged in the budget.
    uint64_t charged() const { return m_charge.bytes(); }

    // The charge alone, for what has taken the document over (moved it out
    // of document()) and keeps it.
    ServerMemoryBudget::Share chargeTake() { return std::move(m_charge); }

    // The document goes and its charge comes back.
    void reset();

private:
    ServerMemoryBudget::Share m_charge;  // first: goes after the document
    json m_document;
};

// A share of bytes, kept for a stream's life, in budget for peer (may be
// empty): what the stream keeps made of its configuration, at what that
// holds (heldCost of the documents it keeps). Never waits; raises (ERROR,
// overflow) naming the settings when it is more than one stream may keep or
// would take what the streams of all peers, or of this peer, keep past their
// part of the budget.
ServerMemoryBudget::Share keptChargeOf(ServerMemoryBudget& budget, const ServerMemoryBudget::Peer* peer,
                                       uint64_t bytes);

// Room in budget for peer (may be empty) for what a frame's processing builds
// beyond its inputs (build), for a frame whose build was not weighed as it
// came (frameBuildBeyond): the frame was charged a copy of its inputs' size
// besides them as it came (kServerRunningCostFactor), which what is built
// uses first. The working bytes are taken before the weighing, which may hold
// them, and what is built beyond that copy after it; own_bytes: what the
// frame holds already. Never waits: it runs on a worker other streams share.
// Raises (ERROR, overflow) when the two together could never fit the peer's
// share, and (ERROR) when there is no room for them now; as for a document,
// up to kUnwaitedRequestBytes of each goes in at once.
ServerMemoryBudget::Share frameBuildRoom(const std::shared_ptr<ServerMemoryBudget>& budget,
                                         const std::shared_ptr<const ServerMemoryBudget::Peer>& peer,
                                         uint64_t own_bytes, const CoreDataStreamIf::FrameBuild& build);

// What a frame's processing builds beyond the copy of its inputs' size it
// was charged as it came (kServerRunningCostFactor): its working bytes, then
// what is built past that copy; or, for a build that could never fit one
// peer's share (the sender's own doing), why it is refused.
struct FrameBuildBeyond {
    uint64_t bytes = 0;
    std::string refused;  // empty: taken
};

// The same for each of a frame's inputs as weigher tells it (empty: nothing
// built), added up; asked where the frame's bytes arrive, so that the room is
// taken there with them. Weighs each input without building it. built_before:
// what the frame's earlier inputs, weighed as they came one at a time, build;
// the frame's whole build is held to one peer's share, not each input's.
FrameBuildBeyond frameBuildBeyond(const ServerMemoryBudget& budget, const CoreDataStreamIf::InputBuildWeigher& weigher,
                                  size_t first_input, const std::vector<std::string_view>& inputs,
                                  uint64_t built_before = 0);

class DocumentIntake {
public:
    using Clock = std::chrono::steady_clock;

    // What a document is: a request held until it is answered, a stream's
    // configuration, or a TCP command that may be either (told by its "op").
    enum class Kind { Request, StreamConfiguration, Command };

    // A document that does not fit now is refused: nothing waits.
    DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget, std::shared_ptr<const ServerMemoryBudget::Peer> peer);
    // One that does not fit now waits for room until left says its requester
    // has gone (asked every few tens of milliseconds), deadline passes (the
    // request's: a wait for room other peers hold that moves does not count,
    // Core/kz_server_request_deadline.h; it must outlive the object) or the
    // server stops.
    DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget, std::shared_ptr<const ServerMemoryBudget::Peer> peer,
                   std::function<bool()> left, ServerRequestDeadline& deadline);

    // Weighs, charges and parses text. own_bytes: what the requester holds
    // in the budget of the text itself, given back after the parse. what
    // names the document in errors ("a command", "the body").
    ChargedDocument parse(std::string_view text, uint64_t own_bytes, const char* what,
                          Kind kind = Kind::Request) const;

    // The cost of text once parsed, counted up to just past bound.
    static uint64_t weigh(std::string_view text, uint64_t bound);

    // Takes cost for something about to be built, as parse takes a
    // document's: at once when it costs no more than kUnwaitedRequestBytes,
    // else at once or waiting as the intake may, never past the peer's share
    // for it. own_bytes: what the requester holds and gives back only after.
    // A refusal raises told (which says what is refused, "..., and ")
    // followed by why.
    ServerMemoryBudget::Share roomTake(uint64_t cost, uint64_t own_bytes, const std::string& told) const;

    // Whether text is a JSON document, checked without building anything of
    // it (a route that reads no body checks its syntax so); nothing when the
    // reader would hold more than 64 KiB of it at once, which is not read.
    static std::optional<bool> wellFormed(std::string_view text);

private:

    const std::shared_ptr<ServerMemoryBudget> m_budget;
    const std::shared_ptr<const ServerMemoryBudget::Peer> m_peer;
    const std::function<bool()> m_left;
    ServerRequestDeadline* const m_deadline = nullptr;
};

}  // namespace KZ
