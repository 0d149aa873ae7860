// A library that publishes no entry table and links nothing that does: no
// fltLoadPointers is found through it at all.
extern "C" __attribute__((visibility("default"))) int BareLibraryAnswer(void) { return 42; }
