// Overruns are what these tests look for; leak checking needs ptrace, which containers often
// forbid, and would fail the test listing at build time there.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
