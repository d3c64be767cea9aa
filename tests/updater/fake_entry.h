// Stand-ins for libdeltamend's entry, scripted by the test that loads them.
#pragma once

// Writes one line to standard output at once, as the real library does.
void fakeSay(const char* text);

// Runs the script in DELTAMEND_FAKE_SCRIPT (one action per line; see
// fake_entry.cc) with the argument vector the caller handed over.
int fakeRunScript(int argc, char** argv);
