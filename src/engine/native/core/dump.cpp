// Debug tensor dumps: one raw ".f32" file and one ".json" description per tensor, written
// into TRANSCRIBE_DUMP_DIR. Messages go to standard error; dumps never change a status.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/native/core/backend.hpp"

namespace transcribe {
namespace {

struct DumpState {
  bool initialised = false;
  bool enabled = false;
  std::string dir;
  std::vector<std::string> stages;
};

DumpState& state() {
  static DumpState s;
  return s;
}

void debug_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_msg(const char* fmt, ...) {
  char buf[1024];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, a);
  va_end(a);
  std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

bool safe_name(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Writes the two files; `what` is the function name used in messages.
void write_dump(const char* what, const char* name, const std::string& json_name, const float* data, int64_t count,
                const std::vector<int64_t>& shape, const char* stage_label) {
  DumpState& s = state();
  const std::string top = s.stages.empty() ? std::string() : s.stages.back();
  const std::string base = s.dir + "/" + top + name;
  const std::string f32 = base + ".f32", json = base + ".json";
  std::FILE* f = std::fopen(f32.c_str(), "wb");
  if (!f) {
    debug_msg("%s(\"%s\"): cannot open %s for write", what, name, f32.c_str());
    return;
  }
  const bool ok = std::fwrite(data, sizeof(float), static_cast<size_t>(count), f) == static_cast<size_t>(count);
  std::fclose(f);
  if (!ok) {
    debug_msg("%s(\"%s\"): write failed for %s", what, name, f32.c_str());
    return;
  }
  float mn = data[0], mx = data[0];
  double sum = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    mn = std::fmin(mn, data[i]);
    mx = std::fmax(mx, data[i]);
    sum += data[i];
  }
  std::string shape_text;
  for (size_t i = 0; i < shape.size(); ++i) shape_text += (i ? ", " : "") + std::to_string(shape[i]);
  std::string out = "{\n  \"name\": \"" + json_name + "\",\n";
  if (stage_label && *stage_label) out += "  \"stage\": \"" + std::string(stage_label) + "\",\n";
  out += "  \"shape\": [" + shape_text + "],\n";
  out += "  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
  out += "  \"min\": " + number(mn) + ",\n  \"max\": " + number(mx) + ",\n";
  out += "  \"mean\": " + number(sum / static_cast<double>(count)) + ",\n";
  out += "  \"source\": { \"kind\": \"brookfen\" }\n}\n";
  f = std::fopen(json.c_str(), "wb");
  if (!f) {
    debug_msg("%s(\"%s\"): cannot open %s for write", what, name, json.c_str());
    return;
  }
  const bool ok2 = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  if (!ok2) debug_msg("%s(\"%s\"): write failed for %s", what, name, json.c_str());
}

}  // namespace

bool debug_dump_init() {
  DumpState& s = state();
  if (!s.initialised) {
    s.initialised = true;
    if (const char* dir = getenv_nonempty("TRANSCRIBE_DUMP_DIR")) {
      s.dir = dir;
      s.enabled = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return s.enabled;
}

bool debug_dump_enabled() { return state().enabled; }

void debug_dump_push_stage(const char* name) {
  if (state().enabled) state().stages.emplace_back(name ? name : "");
}

void debug_dump_pop_stage() {
  if (state().enabled && !state().stages.empty()) state().stages.pop_back();
}

ggml_tensor* debug_dump_mark_output(ggml_tensor* t) {
  if (state().enabled && t) ggml_set_output(t);
  return t;
}

void debug_dump_reset_for_tests() { state() = DumpState{}; }

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage_label) {
  if (!state().enabled) return;
  if (!safe_name(name)) {
    debug_msg("dump_tensor: rejecting unsafe name \"%s\"", name ? name : "");
    return;
  }
  if (!t) {
    debug_msg("dump_tensor(\"%s\"): null tensor", name);
    return;
  }
  if (t->type != GGML_TYPE_F32) {
    debug_msg("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) {
    debug_msg("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    debug_msg("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    return;
  }
  std::vector<float> data;
  try {
    data.resize(nbytes / sizeof(float));
  } catch (...) {
    debug_msg("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    return;
  }
  ggml_backend_tensor_get(t, data.data(), 0, nbytes);
  // Outermost first, leaving out outer dimensions of size 1.
  int outer = GGML_MAX_DIMS - 1;
  while (outer > 0 && t->ne[outer] == 1) --outer;
  std::vector<int64_t> shape;
  for (int d = outer; d >= 0; --d) shape.push_back(t->ne[d]);
  write_dump("dump_tensor", name, name, data.data(), static_cast<int64_t>(data.size()), shape, stage_label);
}

void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int rank,
                   const char* stage_label) {
  if (!state().enabled) return;
  if (!safe_name(name)) {
    debug_msg("dump_host_f32: rejecting unsafe name \"%s\"", name ? name : "");
    return;
  }
  if (!data || count <= 0) {
    debug_msg("dump_host_f32(\"%s\"): null data or zero elements", name);
    return;
  }
  if (!shape || rank <= 0) {
    debug_msg("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  long long product = 1;
  for (int i = 0; i < rank; ++i) {
    if (shape[i] < 1) {
      debug_msg("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) product = -1;
    if (product < 0) break;
  }
  if (product != count) {
    debug_msg("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product, static_cast<long long>(count));
    return;
  }
  const std::string top = state().stages.empty() ? std::string() : state().stages.back();
  write_dump("dump_host_f32", name, top + name, data, count, std::vector<int64_t>(shape, shape + rank), stage_label);
}

}  // namespace transcribe
