// The floor under the helper's start: a program that loads the shared libraries of
// zorvat-qes-helper (WebKitGTK, GTK, the tray indicator, OpenSSL, ...; two small ones more, which
// the helper's link leaves out as unused) and does nothing else. It writes one line feed as soon as
// its main runs, so that zorvat_bench_helper can time the loading alone, without the exit.
#include <unistd.h>

int main() { return ::write(STDOUT_FILENO, "\n", 1) == 1 ? 0 : 1; }
