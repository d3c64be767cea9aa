// A library that loads but exports neither "main" nor "ZsyncMain".
extern "C" __attribute__((visibility("default"))) int NotTheEntry(int, char**) { return 0; }
