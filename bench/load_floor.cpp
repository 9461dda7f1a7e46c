// The floor under the helper's start: a program that loads the shared libraries of
// zorvat-qes-helper (WebKitGTK, GTK, the tray indicator, OpenSSL, ...; two small ones more, which
// the helper's link leaves out as unused) and does nothing else.
// zorvat_bench_helper times its whole run beside the helper's start to the listening line.
int main() { return 0; }
