#pragma once
// The engine's exported functions, for hosts that load libostsyncpair.so.
#define OST_EXPORT __attribute__((visibility("default")))
