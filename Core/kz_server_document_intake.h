#pragma once
// The one place where a peer's bytes become a JSON document on the task
// servers (TCP commands, HTTP bodies, WebSocket stream configurations). A
// document's parsed form can take thirty to sixty times its text (a list of
// empty maps), so its text is weighed first (Utilities/kz_decoded_cost.h)
// and the weighed cost taken from the memory budget and the peer's share
// before the parse; the document comes back together with that charge
// (ChargedDocument), so whatever keeps the document keeps the charge, and
// whatever keeps a form made of it (a stream's merged parameters) keeps the
// charge as a kept share (ServerMemoryBudget::Share::keep) for as long.
//
// A document whose cost could never fit its peer's share, or that would
// take the peer past its share beside what its open streams keep, is
// refused at once with an error that says so. One that costs no more than
// kUnwaitedRequestBytes never waits (control commands and small stream
// requests go on while frames fill the budget); a larger one waits for room
// as a frame does, until gone says its requester left or the server stops,
// or, where the parse runs on a thread other requests share (an HTTP
// worker), is refused when there is no room for it now.
//
// Threads: any; one parse at a time per object.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Core/kz_server_memory_budget.h"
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

    // The document goes; its charge, kept (ServerMemoryBudget::Share::keep),
    // is handed to what keeps a form made of it, for as long as that lives.
    // Raises when keeping it would take what streams keep past the budget
    // or the peer's share (keptChargeOf).
    ServerMemoryBudget::Share chargeKeep();

    // The document goes and its charge comes back.
    void reset();

private:
    ServerMemoryBudget::Share m_charge;  // first: goes after the document
    json m_document;
};

// The share, kept for a stream's life; raises (ERROR, overflow) naming the
// setting when the kept bytes of the budget or of the peer would pass their
// limit.
ServerMemoryBudget::Share keptChargeOf(ServerMemoryBudget::Share share);

class DocumentIntake {
public:
    // gone: whether the requester no longer waits for room (asked every few
    // tens of milliseconds while it does); empty: a document that does not
    // fit now is refused, nothing waits.
    DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget, std::shared_ptr<const ServerMemoryBudget::Peer> peer,
                   std::function<bool()> gone);

    // Weighs, charges and parses text. own_bytes: what the requester holds
    // in the budget of the text itself, given back after the parse. what
    // names the document in errors ("a command", "the body").
    ChargedDocument parse(std::string_view text, uint64_t own_bytes, const char* what) const;

    // The cost of text once parsed, counted up to just past bound.
    static uint64_t weigh(std::string_view text, uint64_t bound);

private:
    const std::shared_ptr<ServerMemoryBudget> m_budget;
    const std::shared_ptr<const ServerMemoryBudget::Peer> m_peer;
    const std::function<bool()> m_gone;
};

}  // namespace KZ
