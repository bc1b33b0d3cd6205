#pragma once
// Naming the calling thread so that it can be told apart in debuggers and
// system tools.

#include <string>

namespace KZ {

// The kernel accepts at most 15 characters; longer names are cut to 15 so the
// thread still carries a recognisable name. Returns false when the platform
// refused the name.
bool threadNameSet(const std::string& name);

// The longest thread name the platform accepts.
constexpr size_t threadNameMaxLength = 15;

}  // namespace KZ
