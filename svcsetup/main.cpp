// Service setup tool: installs or removes a service through the service manager beside it.
#include "svcsetup.h"

int main(int argc, char** argv) { return svcsetup::wmain(argc, argv); }
