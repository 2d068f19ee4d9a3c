#pragma once
// Load and unload of the toolkit library. The process-wide statics are built when the library
// is loaded, in the fixed order of the table in MxLibrary.cpp, and torn down in reverse order
// when it is unloaded, so every export finds them ready. The library starts no threads.

// Runs the load steps once; the loader calls it, and so may a test that wants them again
// after mxLibraryUnload.
void mxLibraryLoad();
void mxLibraryUnload();
