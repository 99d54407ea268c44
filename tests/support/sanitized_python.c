// The Python interpreter with a sanitizer's runtime linked in, for running the Python suite
// against a sanitizer build of the module (scripts/python-sanitized.sh builds and runs it).
//
// The system's interpreter is not instrumented, and a sanitizer's runtime must be the first
// library of the process. Linked into this program it comes first by construction, so nothing
// is preloaded: the programs the suite and the runtime start (browsers, D-Bus, keyring daemons,
// command-line tools) run as they always do, and a Python child started as sys.executable gets
// the same runtime whatever environment it is given. libstdc++ is linked in as well: the
// sanitizer looks up the real __cxa_throw when it starts, before the module brings libstdc++.
//
// Every report goes to a file under REPORT_PATH (given at build time) instead of stderr, also
// in children started with an empty environment, so that no report is lost in output a test
// captures. Leaks are not looked for: the interpreter keeps much of its memory until it exits.
// Freed memory waits in a quarantine of 64 MB instead of the default 256 MB, below the growth
// the load test allows, so that its memory check measures what the runtime keeps.
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS in the environment still apply on top.
#include <Python.h>

#ifndef REPORT_PATH
#error "build with -DREPORT_PATH='\"<directory>/report\"'"
#endif

#if defined(__SANITIZE_ADDRESS__)
const char* __asan_default_options(void) {
  return "detect_leaks=0:quarantine_size_mb=64:log_path=" REPORT_PATH;
}
const char* __ubsan_default_options(void) {
  return "print_stacktrace=1:log_path=" REPORT_PATH;
}
#elif defined(__SANITIZE_THREAD__)
const char* __tsan_default_options(void) {
  return "log_path=" REPORT_PATH;
}
#endif

int main(int argc, char** argv) {
  return Py_BytesMain(argc, argv);
}
