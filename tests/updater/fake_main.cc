// Added to the scripted stand-in to make a library that exports "main" as
// well as ZsyncMain: a caller must take "main" when both are there.
#include "tests/updater/fake_entry.h"

int main(int argc, char** argv) {
  fakeSay("entered through main");
  return fakeRunScript(argc, argv);
}
