#include "app/start/window_module.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace bf::app {

int run_window_module(int argc, char** argv) {
  // By name: the loader looks where it finds the program's other libraries (beside the
  // executable through its run path, or LD_LIBRARY_PATH). Every symbol is bound now, so a
  // module whose own libraries are missing fails here, not mid-run.
  void* module = ::dlopen(kWindowModuleFile, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "error: the windowed application cannot start: %s\n", ::dlerror());
    return 1;
  }
  auto* entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, kWindowModuleEntry));
  if (!entry) {
    std::fprintf(stderr, "error: the windowed application cannot start: %s has no %s\n", kWindowModuleFile,
                 kWindowModuleEntry);
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace bf::app
