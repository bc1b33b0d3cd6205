// ThreadSanitizer sees libzmq (not built with it) hand message buffers
// between its I/O threads and the caller through its own lock-free pipes and
// eventfd wake-ups, which it cannot recognise as synchronisation. Reports
// with libzmq on either side are suppressed; races in this project's code
// are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\n";
}
