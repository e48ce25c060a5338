// The choice of ggml's CPU kernel library for this machine. ggml's own loading opens every
// libggml-cpu-<variant>.so beside the executable to ask each for its score, which costs a
// library load per variant; here the variant comes from this machine's CPUID features by the
// same rule (each variant needs the features it was built for, and the one that needs the
// most, weighted as ggml weights them, wins), so only the chosen library is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace transcribe {

// The x86 features ggml's variants are built for. Each value is the feature's weight in
// ggml's score, so a variant's score is 1 + its feature mask when the machine has them all.
// kCpuAvx512 stands for AVX-512 F, CD, VL, DQ and BW together, as ggml checks them.
enum CpuFeature : uint32_t {
  kCpuFma = 1u << 0,
  kCpuF16c = 1u << 1,
  kCpuSse42 = 1u << 2,
  kCpuBmi2 = 1u << 3,
  kCpuAvx = 1u << 4,
  kCpuAvx2 = 1u << 5,
  kCpuAvxVnni = 1u << 6,
  kCpuAvx512 = 1u << 7,
  kCpuAvx512Vbmi = 1u << 8,
  kCpuAvx512Bf16 = 1u << 9,
  kCpuAvx512Vnni = 1u << 10,
  kCpuAmxInt8 = 1u << 11,
};

struct CpuVariant {
  const char* name;  // the library is libggml-cpu-<name>.so
  uint32_t needs;    // CpuFeature bits it was built for
};

// ggml's x86 variants as its build defines them.
std::span<const CpuVariant> cpu_variants();

// ggml's score of a variant on a machine with `have`: 0 when it cannot run there.
int cpu_variant_score(uint32_t needs, uint32_t have);

// The highest-scoring variant that `present` says is there; nullptr when none can run.
const CpuVariant* best_cpu_variant(uint32_t have, const std::function<bool(std::string_view name)>& present);

// The CPUID leaves ggml reads, and the features it sees in them (without asking whether the
// system saves the wider registers: ggml does not either).
struct CpuidLeaves {
  uint32_t max_leaf = 0;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0, leaf7_ecx = 0, leaf7_edx = 0;
  uint32_t leaf7_1_eax = 0;
};
uint32_t cpu_features_from(const CpuidLeaves& leaves);
// This machine's features; 0 off x86-64.
uint32_t host_cpu_features();

// The CPU variant library in `dir` for this machine, when `dir` holds ggml's CPU variants and
// no other backend library and GGML_BACKEND_PATH names none; otherwise nothing, and ggml's own
// loading decides.
std::optional<std::string> chosen_cpu_variant_path(const std::string& dir, uint32_t have);

}  // namespace transcribe
