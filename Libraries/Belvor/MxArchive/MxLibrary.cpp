// Library start-up and shutdown of the toolkit.
namespace {
__attribute__((constructor)) void mxLibraryLoad() {}
__attribute__((destructor)) void mxLibraryUnload() {}
}  // namespace
