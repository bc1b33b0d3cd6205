// The HTTP library (libcpp-httplib) is not built with ThreadSanitizer. When
// clients are made on several threads at once, the sanitizer sees one of
// them read what the library's one-time set-up allocated on another thread,
// but not the synchronisation done inside the library, and reports a race.
// Reports with that library on either side are suppressed; races in this
// project's code are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libcpp-httplib.so\n";
}
