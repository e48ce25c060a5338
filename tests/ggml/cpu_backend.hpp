// ggml's CPU backend as the tests of our copy of ggml open it: its variants loaded from beside
// the executable, and its thread-count setter.
#pragma once

#include <filesystem>

#include "ggml-backend.h"

namespace bf::test {

struct CpuBackend {
  ggml_backend_t backend = nullptr;
  ggml_backend_set_n_threads_t set_threads = nullptr;
  CpuBackend() {
    ggml_backend_load_all_from_path(std::filesystem::read_symlink("/proc/self/exe").parent_path().c_str());
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) return;
    backend = ggml_backend_dev_init(dev, nullptr);
    set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_set_n_threads"));
  }
  ~CpuBackend() {
    if (backend != nullptr) ggml_backend_free(backend);
  }
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;
};

}  // namespace bf::test
