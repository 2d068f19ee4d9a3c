#pragma once
// The command-line host of the sync engine. It drives the engine only through the functions
// that libostsyncpair.so exports (ostsyncpair.h).

namespace ostsynchost {

// Called with each pair right after ostsync_init. Null in the program users run; the test
// build of the host sets it to hand the pair a sleeper that never waits.
extern void (*pairCreatedHook)(void* pair);

// The whole program: parses the command line, runs the command and answers the exit status.
int run(int argc, char** argv);

}  // namespace ostsynchost
