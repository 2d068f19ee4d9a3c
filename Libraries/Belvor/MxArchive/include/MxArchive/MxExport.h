#pragma once
// Symbols of the toolkit are hidden unless marked: MX_EXPORT marks what a host may call,
// as the import library of a DLL would list it.
#define MX_EXPORT __attribute__((visibility("default")))
#define MX_EXTERN_C extern "C" MX_EXPORT
