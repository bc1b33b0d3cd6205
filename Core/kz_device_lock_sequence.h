#pragma once
// The order in which the devices of one set are locked and released. Every
// process and thread takes a set in ascending device order and releases it in
// descending order, so two holders of overlapping sets never wait on each
// other in a cycle. Works on any mutex with lock(timeout_ms) -> bool and
// unlock(); the resource allocator uses it with its inter-process mutexes.

#include <cstdint>
#include <vector>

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
// ignored.
template <typename Mutex>
void deviceMaskUnlock(std::vector<Mutex>& devices, uint64_t mask)
{
    for (size_t device = devices.size(); device-- > 0;) {
        if (device < 64 && (mask & deviceBit(device)) != 0) {
            devices[device].unlock();
        }
    }
}

// Takes the devices of mask in ascending index order, each with timeout_ms
// (0: try once, negative: no limit, positive: at most that long per device).
// When a device is busy or times out, or taking it raises, the devices taken so
// far in this call are released again: false (or the exception) means nothing
// is held. The mask must name only devices of the list.
template <typename Mutex>
bool deviceMaskLock(std::vector<Mutex>& devices, uint64_t mask, double timeout_ms)
{
    uint64_t taken = 0;
    try {
        for (size_t device = 0; device < devices.size() && device < 64; ++device) {
            if ((mask & deviceBit(device)) == 0) {
                continue;
            }
            if (!devices[device].lock(timeout_ms)) {
                deviceMaskUnlock(devices, taken);
                return false;
            }
            taken |= deviceBit(device);
        }
    } catch (...) {
        deviceMaskUnlock(devices, taken);
        throw;
    }
    return true;
}

}  // namespace KZ
