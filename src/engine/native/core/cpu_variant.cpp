#include "engine/native/core/cpu_variant.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <set>

namespace transcribe {

namespace {

constexpr uint32_t kHaswell = kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma | kCpuAvx2 | kCpuBmi2;
constexpr uint32_t kSkylakeX = kHaswell | kCpuAvx512;

// In the order of ggml's build (src/CMakeLists.txt); AMX_TILE, which sapphirerapids is also
// built with, is not part of ggml's score.
constexpr CpuVariant kVariants[] = {
    {"x64", 0},
    {"sse42", kCpuSse42},
    {"sandybridge", kCpuSse42 | kCpuAvx},
    {"ivybridge", kCpuSse42 | kCpuAvx | kCpuF16c},
    {"piledriver", kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma},
    {"haswell", kHaswell},
    {"skylakex", kSkylakeX},
    {"cannonlake", kSkylakeX | kCpuAvx512Vbmi},
    {"cascadelake", kSkylakeX | kCpuAvx512Vnni},
    {"icelake", kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni},
    {"cooperlake", kSkylakeX | kCpuAvx512Vnni | kCpuAvx512Bf16},
    {"zen4", kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni | kCpuAvx512Bf16},
    {"alderlake", kHaswell | kCpuAvxVnni},
    {"sapphirerapids", kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni | kCpuAvx512Bf16 | kCpuAmxInt8},
};

bool bit(uint32_t reg, int n) { return (reg >> n) & 1u; }

}  // namespace

std::span<const CpuVariant> cpu_variants() { return kVariants; }

int cpu_variant_score(uint32_t needs, uint32_t have) {
  if ((needs & ~have) != 0) return 0;
  return 1 + static_cast<int>(needs);
}

const CpuVariant* best_cpu_variant(uint32_t have, const std::function<bool(std::string_view)>& present) {
  const CpuVariant* best = nullptr;
  int best_score = 0;
  for (const auto& v : kVariants) {
    const int s = cpu_variant_score(v.needs, have);
    if (s > best_score && present(v.name)) {
      best = &v;
      best_score = s;
    }
  }
  return best;
}

uint32_t cpu_features_from(const CpuidLeaves& l) {
  uint32_t f = 0;
  if (l.max_leaf >= 1) {
    if (bit(l.leaf1_ecx, 12)) f |= kCpuFma;
    if (bit(l.leaf1_ecx, 20)) f |= kCpuSse42;
    if (bit(l.leaf1_ecx, 28)) f |= kCpuAvx;
    if (bit(l.leaf1_ecx, 29)) f |= kCpuF16c;
  }
  if (l.max_leaf >= 7) {
    if (bit(l.leaf7_ebx, 5)) f |= kCpuAvx2;
    if (bit(l.leaf7_ebx, 8)) f |= kCpuBmi2;
    // F (16), DQ (17), CD (28), BW (30), VL (31)
    const uint32_t avx512 = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    if ((l.leaf7_ebx & avx512) == avx512) f |= kCpuAvx512;
    if (bit(l.leaf7_ecx, 1)) f |= kCpuAvx512Vbmi;
    if (bit(l.leaf7_ecx, 11)) f |= kCpuAvx512Vnni;
    if (bit(l.leaf7_edx, 25)) f |= kCpuAmxInt8;
    if (bit(l.leaf7_1_eax, 4)) f |= kCpuAvxVnni;
    if (bit(l.leaf7_1_eax, 5)) f |= kCpuAvx512Bf16;
  }
  return f;
}

uint32_t host_cpu_features() {
#if defined(__x86_64__)
  CpuidLeaves l;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  l.max_leaf = a;
  if (l.max_leaf >= 1) {
    __cpuid_count(1, 0, a, b, c, d);
    l.leaf1_ecx = c;
  }
  if (l.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    l.leaf7_ebx = b;
    l.leaf7_ecx = c;
    l.leaf7_edx = d;
    __cpuid_count(7, 1, a, b, c, d);
    l.leaf7_1_eax = a;
  }
  return cpu_features_from(l);
#else
  return 0;
#endif
}

std::optional<std::string> chosen_cpu_variant_path(const std::string& dir, uint32_t have) {
#if !defined(__x86_64__)
  (void)dir;
  (void)have;
  return std::nullopt;
#else
  namespace fs = std::filesystem;
  if (const char* extra = std::getenv("GGML_BACKEND_PATH"); extra && *extra) return std::nullopt;
  constexpr std::string_view kPrefix = "libggml-", kCpuPrefix = "libggml-cpu-", kExt = ".so";
  std::set<std::string, std::less<>> variants;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kExt) || name == "libggml-base.so") continue;
    // Another backend (or the single plain CPU build) is ggml's to weigh.
    if (!name.starts_with(kCpuPrefix)) return std::nullopt;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    auto variant = name.substr(kCpuPrefix.size(), name.size() - kCpuPrefix.size() - kExt.size());
    // A variant this table does not know (a newer ggml's) is ggml's to score too.
    bool known = false;
    for (const auto& v : kVariants) known = known || variant == v.name;
    if (!known) return std::nullopt;
    variants.insert(std::move(variant));
  }
  if (ec) return std::nullopt;
  const CpuVariant* best = best_cpu_variant(have, [&](std::string_view v) { return variants.contains(v); });
  if (!best) return std::nullopt;
  return (fs::path(dir) / (std::string(kCpuPrefix) + best->name + std::string(kExt))).string();
#endif
}

}  // namespace transcribe
