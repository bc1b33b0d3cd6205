#pragma once
// The servers' memory budget bounds resident memory only when the memory of
// a frame that has gone goes back to the system. The C library's allocator
// raises its threshold for mapping large blocks each time such a block is
// freed, after which frames of several MiB come from its heaps, one heap per
// thread, and stay resident there once freed: a server whose connections each
// received one large frame held hundreds of MiB past its budget.
//
// largeBuffersReturnedToSystem fixes that threshold at 1 MiB for the process
// (once; later calls do nothing): blocks from there up are mapped on their
// own and unmapped when freed. Servers call it as they are made.

namespace KZ {

void largeBuffersReturnedToSystem();

}  // namespace KZ
