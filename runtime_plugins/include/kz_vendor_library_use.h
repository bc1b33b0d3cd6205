#pragma once
// What a forked child may do with the plug-in's vendor library. A vendor
// library keeps state of its own (threads, locks, device contexts) that no
// fork handler of this plug-in can renew. A child forked after its parent
// loaded a model or ran a frame on the library, or while a thread of the
// parent was inside it, cannot know that state sound: there every use of the
// library is refused with a text that says why and how to start such a child,
// instead of waiting in the library for good. A child forked before either
// uses the library as a fresh process would.
//
// One record per loaded plug-in (each carries its own copy of this code),
// kept while the plug-in stays loaded; a child of a refusing process refuses
// too. Threads: any.

#include <string>

namespace KZ {

// Called before a use that leaves state in the vendor library (a model
// loaded, a frame run): raises the refusal in a process that may not use the
// library, otherwise records the use for the children forked from now on.
void vendorLibraryStateUse();

// Held around a use that leaves no state in the vendor library (device
// discovery, status): a child forked meanwhile refuses the library. Its
// construction raises the refusal in a process that may not use the library.
class VendorLibraryQuery {
public:
    VendorLibraryQuery();
    ~VendorLibraryQuery();
    VendorLibraryQuery(const VendorLibraryQuery&) = delete;
    VendorLibraryQuery& operator=(const VendorLibraryQuery&) = delete;
};

// Why this process may not use the vendor library; empty when it may.
std::string vendorLibraryRefusal();

}  // namespace KZ
