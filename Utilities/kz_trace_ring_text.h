#pragma once
// How a record's texts lie in the text ring (the facility's own business,
// shared by its posting and writing sides only).
//
// A record keeps no text of its caller's: its name, and its message when it
// has one, are copied into the text ring as it is posted, the name first,
// each with its terminator. The record's name pointer stays what the caller
// passed, but only as the identity of the name (the key of the writer's
// statistics): the writer never reads through it, so a name may be a static
// that exit destroys, a plug-in's text or a std::string.

#include <cstdint>

namespace KZTrace {

// Record flag: the name's text lies in the text ring at the writer's text
// tail, before the message (if any).
constexpr uint32_t kTraceFlagRingName = 1u << 2;

}  // namespace KZTrace
