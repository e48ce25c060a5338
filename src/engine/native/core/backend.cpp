// Backends and devices: loading the backend libraries, classifying and describing devices,
// choosing a model's backends, and guarded teardown.
#include "engine/native/core/backend.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/native/core/cpu_variant.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/records.hpp"

namespace transcribe {

const char* getenv_nonempty(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  return (v && *v) ? v : nullptr;
}

bool env_flag(const char* name) {
  const char* v = getenv_nonempty(name);
  return v && v[0] != '0';
}

void apply_flash_attn_env(bool* first, bool* second) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) {
    if (first) *first = false;
    if (second) *second = false;
  }
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) {
    if (first) *first = true;
    if (second) *second = true;
  }
}

namespace {

// Between computes the CPU backend's OpenMP workers spin briefly, then sleep, unless the user
// chose a policy. Spinning without end takes the cores that the front end and the decoder need
// after a compute, and on a busy machine those of a descheduled worker (measured: many times
// slower beside other work); 10,000 spins made processes that share the cores (a test
// suite's) many times slower. Inside a compute, the waits at the graph's barriers are ggml's
// own (our patch: a bounded spin, then a futex). The runtime reads both variables when it is
// loaded with the CPU backend; this runs before main, while the process is single-threaded.
const bool kBoundedOpenMpWait = [] {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    setenv("GOMP_SPINCOUNT", "1000", 0);
  }
  return true;
}();

bool name_matches_switch(const char* var, const char* device_name) {
  const char* v = getenv_nonempty(var);
  if (!v) return false;
  return std::strcmp(v, "*") == 0 || (device_name && std::strstr(device_name, v) != nullptr);
}

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

}  // namespace

transcribe_status init_backends_once() {
  static std::once_flag once;
  static transcribe_status status = TRANSCRIBE_OK;
  std::call_once(once, [] {
    status = contain("transcribe_init_backends_default", [] {
      // The CPU kernels are shared libraries beside the executable, one per instruction set.
      // The one for this machine is opened alone when the folder holds only those; ggml's
      // own loading, which opens each to score it, decides otherwise or when that fails.
      if (ggml_backend_dev_count() == 0) {
        const std::string dir = executable_dir();
        const auto chosen = chosen_cpu_variant_path(dir, host_cpu_features());
        if (!chosen || !ggml_backend_load(chosen->c_str())) ggml_backend_load_all_from_path(dir.c_str());
      }
      return TRANSCRIBE_OK;
    });
  });
  return status;
}

const char* backend_kind_name(int32_t kind) {
  switch (kind) {
    case kBackendCpu: return "cpu";
    case kBackendMetal: return "metal";
    case kBackendVulkan: return "vulkan";
    case kBackendCuda: return "cuda";
    case kBackendRocm: return "rocm";
    case kBackendSycl: return "sycl";
    case kBackendAccel: return "accel";
    case kBackendGpu: return "gpu";
    default: return "unknown";
  }
}

int32_t classify_backend_kind(enum ggml_backend_dev_type type, const char* reg) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return kBackendCpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kBackendAccel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU: {
      auto starts = [&](const char* p) { return reg && std::strncmp(reg, p, std::strlen(p)) == 0; };
      if (starts("MTL") || starts("Metal")) return kBackendMetal;
      if (starts("Vulkan")) return kBackendVulkan;
      if (starts("CUDA")) return kBackendCuda;
      if (starts("ROCm")) return kBackendRocm;
      if (starts("SYCL")) return kBackendSycl;
      return kBackendGpu;
    }
    default: return kBackendUnknown;
  }
}

int32_t device_backend_kind(ggml_backend_dev_t dev) {
  if (!dev) return kBackendUnknown;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  return classify_backend_kind(ggml_backend_dev_type(dev), reg ? ggml_backend_reg_name(reg) : nullptr);
}

bool device_registered(ggml_backend_dev_t dev) {
  if (!dev) return false;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i)
    if (ggml_backend_dev_get(i) == dev) return true;
  return false;
}

namespace {
const char* dev_name(ggml_backend_dev_t dev) {
  const char* n = dev ? ggml_backend_dev_name(dev) : nullptr;
  return n ? n : "?";
}
}  // namespace

ggml_backend_t init_device_guarded(ggml_backend_dev_t dev, const char* log_name) {
  const char* name = dev_name(dev);
  try {
    if (name_matches_switch("TRANSCRIBE_TEST_DEV_INIT_THROW", name))
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    return ggml_backend_dev_init(dev, nullptr);
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", log_name, name, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", log_name, name);
  }
  return nullptr;
}

void add_accel_backends(std::vector<ggml_backend_t>& list, const char* log_name) {
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    if (ggml_backend_t b = init_device_guarded(dev, log_name)) {
      log_printf(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", log_name, dev_name(dev));
      list.push_back(b);
    }
  }
}

namespace {

// A Metal backend without simdgroup matrix multiply (pre-Apple7). The Metal backend is not
// built here, so only the test switch can say so.
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t dev) {
  return name_matches_switch("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", dev_name(dev));
}

}  // namespace

ggml_backend_t init_best_gpu_backend(int32_t wanted, const char* log_name, int32_t* out_kind) {
  std::vector<ggml_backend_dev_t> candidates;
  const size_t n = ggml_backend_dev_count();
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
    for (size_t i = 0; i < n; ++i)
      if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == type) candidates.push_back(ggml_backend_dev_get(i));
  for (ggml_backend_dev_t dev : candidates) {
    const int32_t kind = device_backend_kind(dev);
    if (wanted != kBackendGpu && kind != wanted) continue;
    ggml_backend_t b = init_device_guarded(dev, log_name);
    if (!b) continue;
    if (kind == kBackendMetal && metal_lacks_simdgroup_mm(dev)) {
      if (wanted == kBackendGpu) {
        log_printf(TRANSCRIBE_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                   log_name, dev_name(dev));
        guarded_backend_free(b);
        continue;
      }
      log_printf(TRANSCRIBE_LOG_WARN,
                 "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                 "incorrect and very slow",
                 log_name, dev_name(dev));
    }
    log_printf(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", log_name, backend_kind_name(kind), dev_name(dev));
    if (out_kind) *out_kind = kind;
    return b;
  }
  return nullptr;
}

BackendSelection& BackendSelection::operator=(BackendSelection&& o) noexcept {
  if (this != &o) {
    release();
    request = o.request;
    primary = o.primary;
    primary_kind = o.primary_kind;
    backends = std::move(o.backends);
    o.primary = nullptr;
    o.primary_kind = kBackendUnknown;
    o.backends.clear();
  }
  return *this;
}

void BackendSelection::release() {
  for (ggml_backend_t b : backends) guarded_backend_free(b);
  // A primary that never made it into the list (a failed selection) is freed too.
  bool listed = false;
  for (ggml_backend_t b : backends) listed = listed || b == primary;
  if (primary && !listed) guarded_backend_free(primary);
  backends.clear();
  primary = nullptr;
  primary_kind = kBackendUnknown;
}

bool ensure_scheduler(ggml_backend_sched_t& sched, const BackendSelection& backends, const char* failure) {
  if (sched != nullptr) return true;
  // The const_cast only adapts ggml's signature: the scheduler does not change the list.
  auto* list = const_cast<ggml_backend_t*>(backends.backends.data());
  sched = ggml_backend_sched_new(list, nullptr, static_cast<int>(backends.backends.size()), kSchedulerGraphSize,
                                 false, true);
  if (sched == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return sched != nullptr;
}

namespace {

ggml_backend_t init_cpu(const char* log_name) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t b = dev ? init_device_guarded(dev, log_name) : nullptr;
  if (!b) log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", log_name);
  return b;
}

int32_t demanded_kind(int32_t request) {
  switch (request) {
    case 1:
    case 4: return kBackendCpu;
    case 2: return kBackendMetal;
    case 3: return kBackendVulkan;
    case 5: return kBackendCuda;
    case 6: return kBackendRocm;
    default: return kBackendUnknown;
  }
}

}  // namespace

transcribe_status select_model_backend(int32_t request, ggml_backend_dev_t device, const char* log_name,
                                       BackendSelection* out) {
  if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  init_backends_once();
  out->release();
  out->request = (request >= 7 || request < 0) ? 0 : request;
  if (device) {
    if (request >= 7 || request < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (!device_registered(device)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", log_name);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", log_name, dev_name(device));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int32_t kind = device_backend_kind(device);
    const int32_t want = demanded_kind(request);
    if (request != 0 && kind != want) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", log_name,
                 backend_kind_name(kind), backend_kind_name(want));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t b = init_device_guarded(device, log_name);
    if (!b) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", log_name, dev_name(device));
      return TRANSCRIBE_ERR_BACKEND;
    }
    log_printf(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", log_name, backend_kind_name(kind),
               dev_name(device));
    out->primary = b;
    out->primary_kind = kind;
    if (kind == kBackendCpu) {
      if (request == 4) add_accel_backends(out->backends, log_name);
      out->backends.push_back(b);
      return TRANSCRIBE_OK;
    }
    if (kind == kBackendMetal && metal_lacks_simdgroup_mm(device))
      log_printf(TRANSCRIBE_LOG_WARN,
                 "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                 "incorrect and very slow",
                 log_name, dev_name(device));
    out->backends.push_back(b);
    add_accel_backends(out->backends, log_name);
    ggml_backend_t cpu = init_cpu(log_name);
    if (!cpu) return TRANSCRIBE_ERR_BACKEND;
    out->backends.push_back(cpu);
    return TRANSCRIBE_OK;
  }
  switch (request) {
    case 0: {
      int32_t kind = kBackendUnknown;
      if (ggml_backend_t gpu = init_best_gpu_backend(kBackendGpu, log_name, &kind)) {
        out->primary = gpu;
        out->primary_kind = kind;
        out->backends.push_back(gpu);
      }
      add_accel_backends(out->backends, log_name);
      ggml_backend_t cpu = init_cpu(log_name);
      if (!cpu) return TRANSCRIBE_ERR_BACKEND;
      if (!out->primary) {
        out->primary = cpu;
        out->primary_kind = kBackendCpu;
      }
      out->backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    case 1:
    case 4: {
      ggml_backend_t cpu = init_cpu(log_name);
      if (!cpu) return TRANSCRIBE_ERR_BACKEND;
      log_printf(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", log_name, request == 1 ? "strict" : "with accel");
      out->primary = cpu;
      out->primary_kind = kBackendCpu;
      if (request == 4) add_accel_backends(out->backends, log_name);
      out->backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    case 2:
    case 3:
    case 5:
    case 6: {
      const int32_t want = demanded_kind(request);
      int32_t kind = want;
      ggml_backend_t gpu = init_best_gpu_backend(want, log_name, &kind);
      if (!gpu) {
        log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", log_name, backend_kind_name(want));
        return TRANSCRIBE_ERR_BACKEND;
      }
      out->primary = gpu;
      out->primary_kind = kind;
      out->backends.push_back(gpu);
      add_accel_backends(out->backends, log_name);
      ggml_backend_t cpu = init_cpu(log_name);
      if (!cpu) return TRANSCRIBE_ERR_BACKEND;
      out->backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    default:
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
}

namespace {

template <typename T, typename Free>
void guarded(const char* what, T obj, Free free_fn) noexcept {
  if (!obj) return;
  try {
    free_fn(obj);
    if (getenv_nonempty("TRANSCRIBE_TEST_TEARDOWN_THROW"))
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", what);
  }
}

}  // namespace

void guarded_backend_free(ggml_backend_t b) noexcept { guarded("ggml_backend_free", b, ggml_backend_free); }
void guarded_buffer_free(ggml_backend_buffer_t b) noexcept { guarded("ggml_backend_buffer_free", b, ggml_backend_buffer_free); }
void guarded_sched_free(ggml_backend_sched_t s) noexcept { guarded("ggml_backend_sched_free", s, ggml_backend_sched_free); }

}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_init_backends_default(void) { return init_backends_once(); }

int32_t transcribe_device_count(void) {
  init_backends_once();
  return contain_value<int32_t>("transcribe_device_count", 0,
                                [] { return static_cast<int32_t>(ggml_backend_dev_count()); });
}

transcribe_device transcribe_device_get(int32_t index) {
  init_backends_once();
  return contain_value<transcribe_device>("transcribe_device_get", nullptr, [&]() -> transcribe_device {
    if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return nullptr;
    return ggml_backend_dev_get(static_cast<size_t>(index));
  });
}

transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* info) {
  if (!info) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (info->struct_size < TRANSCRIBE_END_OF(transcribe_device_info, backend)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return contain("transcribe_device_get_info", [&]() -> transcribe_status {
    auto dev = static_cast<ggml_backend_dev_t>(device);
    if (!dev || !device_registered(dev)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    const int32_t kind = device_backend_kind(dev);
    transcribe_device_info full;
    transcribe_device_info_init(&full);
    const char* name = ggml_backend_dev_name(dev);
    const char* desc = ggml_backend_dev_description(dev);
    full.name = name ? name : (props.name ? props.name : backend_kind_name(kind));
    full.description = desc ? desc : (props.description ? props.description : "");
    full.backend = backend_kind_name(kind);
    full.device_id = props.device_id;
    full.memory_total = props.memory_total;
    full.memory_free = props.memory_free;
    const int type = static_cast<int>(ggml_backend_dev_type(dev));
    full.type = (type >= 0 && type < 4) ? type : 1;
    copy_out(info, full);
    return TRANSCRIBE_OK;
  });
}

}  // extern "C"
