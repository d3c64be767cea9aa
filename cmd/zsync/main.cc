// Placeholder until the front end lands.
extern "C" __attribute__((visibility("default"))) int ZsyncMain(int, char**) { return 1; }
