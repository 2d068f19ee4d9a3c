// Module start-up of the context-menu extension.
namespace {
__attribute__((constructor)) void ostShellLoad() {}
}  // namespace
