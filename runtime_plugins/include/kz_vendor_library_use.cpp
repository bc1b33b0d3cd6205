#include "runtime_plugins/include/kz_vendor_library_use.h"

#include <atomic>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_fork_renewal.h"

namespace KZ {

namespace {

enum class Refusal { None, UsedByParent, InsideAtFork };

// Atomics only, constant-initialised: the forked child's renewal reads them
// without a lock, on the one thread there, whatever the parent's threads were
// doing, and no thread can be inside their initialisation at a fork.
struct VendorLibraryRecord {
    std::atomic<bool> used{false};
    std::atomic<int> inside{0};  // threads inside a query now
    std::atomic<Refusal> refusal{Refusal::None};
};

VendorLibraryRecord g_record;

void childStart()
{
    if (g_record.refusal.load() == Refusal::None) {
        if (g_record.used.load()) {
            g_record.refusal.store(Refusal::UsedByParent);
        } else if (g_record.inside.load() > 0) {
            g_record.refusal.store(Refusal::InsideAtFork);
        }
    }
    g_record.inside.store(0);  // those threads are not in the child
}

// Registered when the plug-in is loaded, before any of its threads can use
// the record; the plug-in's unload removes it with the plug-in's code.
const ForkRenewal g_renewal(&childStart);

std::string refusalText(Refusal refusal)
{
    if (refusal == Refusal::None) {
        return std::string();
    }
    std::string stem;
    FileHelper::module_path(nullptr, &stem);
    const std::string why = refusal == Refusal::UsedByParent
                                ? "it was forked from a process that had already used the runtime's vendor library "
                                  "(a model loaded or a frame run)"
                                : "it was forked while another thread of its parent was inside the runtime's vendor "
                                  "library";
    return "Inference runtime " + stem + " cannot be used in this process: " + why +
           ", whose state a forked child cannot know sound. Fork the child before its parent uses this runtime, "
           "or start it as a fresh process (multiprocessing start method \"spawn\" or \"forkserver\", or a new "
           "program).";
}

void refusalCheck()
{
    const Refusal refusal = g_record.refusal.load();
    if (refusal != Refusal::None) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, refusalText(refusal));
    }
}

}  // namespace

void vendorLibraryStateUse()
{
    refusalCheck();
    // Recorded before the library is entered: a child forked from here on
    // refuses. Read first, so that the handlers of every frame do not write
    // the one line over and over.
    if (!g_record.used.load()) {
        g_record.used.store(true);
    }
}

VendorLibraryQuery::VendorLibraryQuery()
{
    refusalCheck();
    g_record.inside.fetch_add(1);
}

VendorLibraryQuery::~VendorLibraryQuery()
{
    g_record.inside.fetch_sub(1);
}

std::string vendorLibraryRefusal()
{
    return refusalText(g_record.refusal.load());
}

}  // namespace KZ
