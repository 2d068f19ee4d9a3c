/*
 * Passes the command line unchanged to run, whose result becomes the exit status.
 */
#include "host.h"

int main(int argc, char** argv) { return ostsynchost::run(argc, argv); }
