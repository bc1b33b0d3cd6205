#pragma once
// The order in which the devices of one set are locked and released. Every
// process and thread takes a set in ascending device order and releases it in
// descending order, so two holders of overlapping sets never wait on each
// other in a cycle. Works on any indexable list of mutexes with
// lock(timeout_ms) -> bool and unlock(); the resource allocator uses it with
// the keepers of its inter-process device mutexes.
//
// On a thread with an interruption check (Utilities/kz_wait_interruption.h,
// a Python call's: Ctrl-C) a wait for a device goes in slices that run the
// check; what it throws ends the wait, with nothing of the set held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {

// Bit n of a device mask stands for device n.
inline constexpr uint64_t deviceBit(size_t device)
{
    return uint64_t(1) << device;
}

// Mask with the lowest count bits set; all 64 bits from 64 devices on.
inline constexpr uint64_t deviceMaskAll(uint64_t count)
{
    return count >= 64 ? ~uint64_t(0) : deviceBit(count) - 1;
}

// Releases the devices of mask, highest index first. Bits beyond the list are
// ignored. A device whose release fails does not keep the others held: all
// are released, then the first failure is raised.
template <typename Devices>
void deviceMaskUnlock(Devices& devices, uint64_t mask)
{
    std::exception_ptr failure;
    for (size_t device = devices.size(); device-- > 0;) {
        if (device < 64 && (mask & deviceBit(device)) != 0) {
            try {
                devices[device].unlock();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Takes one device, waiting up to timeout_ms as deviceMaskLock says.
template <typename Device>
bool deviceTake(Device& device, double timeout_ms)
{
    if (timeout_ms == 0 || !WaitInterruption::installed()) {
        return device.lock(timeout_ms);
    }
    const Deadline deadline = Deadline::after(timeout_ms);
    for (;;) {
        const WaitInterruption::Clock::time_point end = WaitInterruption::sliceEnd(deadline.until());
        const double slice_ms =
            std::chrono::duration<double, std::milli>(end - WaitInterruption::Clock::now()).count();
        // A slice that has already run out still tries once (0 does).
        if (device.lock(slice_ms > 0 ? slice_ms : 0)) {
            return true;
        }
        if (end >= deadline.until()) {
            return false;
        }
        WaitInterruption::check();
    }
}

// Takes the devices of mask in ascending index order, each with timeout_ms
// (0: try once, negative: no limit, positive: at most that long per device).
// When a device is busy or times out, or taking it raises, the devices taken so
// far in this call are released again: false (or the exception, also the
// one that ends an interrupted wait) means nothing is held. The mask must
// name only devices of the list.
template <typename Devices>
bool deviceMaskLock(Devices& devices, uint64_t mask, double timeout_ms)
{
    uint64_t taken = 0;
    try {
        for (size_t device = 0; device < devices.size() && device < 64; ++device) {
            if ((mask & deviceBit(device)) == 0) {
                continue;
            }
            if (!deviceTake(devices[device], timeout_ms)) {
                deviceMaskUnlock(devices, std::exchange(taken, 0));
                return false;
            }
            taken |= deviceBit(device);
        }
    } catch (...) {
        try {
            deviceMaskUnlock(devices, taken);
        } catch (...) {
            // The failure to take a device is the one to report.
        }
        throw;
    }
    return true;
}

}  // namespace KZ
