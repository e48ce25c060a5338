// The choice of ggml's CPU variant library: feature sets of known processors against the
// variant ggml's score picks for them, the folders where ggml's own loading must decide, the
// table and weights against ggml's build and score source, and on this machine the library
// that the variants' own scores choose, opened alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "engine/native/core/core.hpp"
#include "engine/native/core/cpu_variant.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace transcribe;

constexpr uint32_t kHaswell = kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma | kCpuAvx2 | kCpuBmi2;
constexpr uint32_t kSkylakeX = kHaswell | kCpuAvx512;
constexpr uint32_t kZen4 = kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni | kCpuAvx512Bf16;

std::string chosen(uint32_t have, const std::set<std::string>& present = {}) {
  const CpuVariant* v =
      best_cpu_variant(have, [&](std::string_view n) { return present.empty() || present.contains(std::string(n)); });
  return v ? v->name : "(none)";
}

TEST(CpuVariant, KnownProcessorsGetTheVariantGgmlsScorePicks) {
  struct Case {
    const char* cpu;
    uint32_t have;
    const char* want;
  };
  const Case cases[] = {
      {"no extensions", 0, "x64"},
      {"Nehalem", kCpuSse42, "sse42"},
      {"Sandy Bridge", kCpuSse42 | kCpuAvx, "sandybridge"},
      {"Ivy Bridge", kCpuSse42 | kCpuAvx | kCpuF16c, "ivybridge"},
      {"Piledriver (FMA, no AVX2)", kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma, "piledriver"},
      {"AVX2 without BMI2", kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma | kCpuAvx2, "piledriver"},
      {"Haswell / Zen 2", kHaswell, "haswell"},
      {"Alder Lake (AVX-VNNI, no AVX-512)", kHaswell | kCpuAvxVnni, "alderlake"},
      {"Skylake-X", kSkylakeX, "skylakex"},
      {"Cannon Lake", kSkylakeX | kCpuAvx512Vbmi, "cannonlake"},
      {"Cascade Lake", kSkylakeX | kCpuAvx512Vnni, "cascadelake"},
      {"Ice Lake", kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni, "icelake"},
      {"Cooper Lake", kSkylakeX | kCpuAvx512Vnni | kCpuAvx512Bf16, "cooperlake"},
      {"Zen 4", kZen4, "zen4"},
      {"Zen 5 (also AVX-VNNI)", kZen4 | kCpuAvxVnni, "zen4"},
      {"Sapphire Rapids", kZen4 | kCpuAvxVnni | kCpuAmxInt8, "sapphirerapids"},
      {"AMX without BF16", kSkylakeX | kCpuAvx512Vbmi | kCpuAvx512Vnni | kCpuAmxInt8, "icelake"},
      {"AVX-512 without AVX2", kCpuSse42 | kCpuAvx | kCpuAvx512, "sandybridge"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.have), c.want) << c.cpu;

  // A variant missing from the folder leaves the next best that is there.
  EXPECT_EQ(chosen(kZen4, {"x64", "haswell", "icelake", "cooperlake"}), "cooperlake");
  EXPECT_EQ(chosen(kZen4 | kCpuAvxVnni, {"x64", "alderlake", "haswell"}), "alderlake");
  EXPECT_EQ(chosen(kCpuSse42, {"haswell", "zen4"}), "(none)");
}

TEST(CpuVariant, FeaturesAsGgmlReadsThemFromCpuid) {
  CpuidLeaves zen4;
  zen4.max_leaf = 16;
  zen4.leaf1_ecx = (1u << 12) | (1u << 20) | (1u << 28) | (1u << 29);
  zen4.leaf7_ebx = (1u << 5) | (1u << 8) | (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  zen4.leaf7_ecx = (1u << 1) | (1u << 11);
  zen4.leaf7_1_eax = 1u << 5;
  EXPECT_EQ(cpu_features_from(zen4), kZen4);

  // Knights Landing: AVX-512 F and CD without VL, DQ, BW is not ggml's AVX-512.
  CpuidLeaves knl = zen4;
  knl.leaf7_ebx = (1u << 5) | (1u << 8) | (1u << 16) | (1u << 28);
  knl.leaf7_ecx = 0;
  knl.leaf7_1_eax = 0;
  EXPECT_EQ(cpu_features_from(knl), kHaswell);

  CpuidLeaves amx = zen4;
  amx.leaf7_edx = 1u << 25;
  amx.leaf7_1_eax |= 1u << 4;
  EXPECT_EQ(cpu_features_from(amx), kZen4 | kCpuAmxInt8 | kCpuAvxVnni);

  // Below leaf 7 its registers mean nothing.
  CpuidLeaves old = zen4;
  old.max_leaf = 6;
  EXPECT_EQ(cpu_features_from(old), kCpuSse42 | kCpuAvx | kCpuF16c | kCpuFma);
}

TEST(CpuVariant, FoldersWhereGgmlsOwnLoadingDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* env_backend_path;
    std::string want;  // the chosen file's name, or "" for ggml's own loading
  };
  const std::vector<std::string> variants = {"libggml-base.so", "libggml.so", "libggml-cpu-x64.so",
                                             "libggml-cpu-haswell.so", "libggml-cpu-zen4.so"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = variants;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"the variants alone", variants, nullptr, "libggml-cpu-zen4.so"},
      {"other files beside them", with({"brook-fen", "libonnxruntime.so.1", "libggml-cpu-zen4.so.txt"}), nullptr,
       "libggml-cpu-zen4.so"},
      {"another backend", with({"libggml-vulkan.so"}), nullptr, ""},
      {"a variant of another backend", with({"libggml-cuda-sm90.so"}), nullptr, ""},
      {"a variant this table does not know", with({"libggml-cpu-zen9.so"}), nullptr, ""},
      {"the single plain CPU library", {"libggml-base.so", "libggml-cpu.so"}, nullptr, ""},
      {"no variant runs here", {"libggml-base.so", "libggml-cpu-sapphirerapids.so"}, nullptr, ""},
      {"an extra backend named in the environment", variants, "/opt/libggml-extra.so", ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = bf::test::fresh_dir();
    for (const auto& f : c.files) std::ofstream(dir / f) << "x";
    if (c.env_backend_path) setenv("GGML_BACKEND_PATH", c.env_backend_path, 1);
    const auto got = chosen_cpu_variant_path(dir.string(), kZen4);
    unsetenv("GGML_BACKEND_PATH");
    EXPECT_EQ(got ? fs::path(*got).filename().string() : "", c.want) << c.what;
    if (got) {
      EXPECT_EQ(fs::path(*got).parent_path(), dir) << c.what;
    }
    fs::remove_all(dir);
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ggml's names for the features of its variants.
const std::map<std::string, uint32_t> kGgmlFeature = {
    {"SSE42", kCpuSse42}, {"AVX", kCpuAvx},         {"F16C", kCpuF16c},
    {"FMA", kCpuFma},     {"AVX2", kCpuAvx2},       {"BMI2", kCpuBmi2},
    {"AVX_VNNI", kCpuAvxVnni}, {"AVX512", kCpuAvx512}, {"AVX512_VBMI", kCpuAvx512Vbmi},
    {"AVX512_VNNI", kCpuAvx512Vnni}, {"AVX512_BF16", kCpuAvx512Bf16}, {"AMX_INT8", kCpuAmxInt8},
};

// The table follows ggml's build: the same x86 variants in the same order, each needing the
// features it is compiled for (AMX_TILE aside: ggml's score does not check it), and each
// feature weighs what ggml's score gives it.
TEST(CpuVariant, TheTableAndWeightsAreGgmls) {
  const fs::path ggml = fs::path(BF_SOURCE_DIR) / "third_party" / "ggml" / "src";
  const std::string build = slurp(ggml / "CMakeLists.txt");
  const auto x86 = build.find("GGML_SYSTEM_ARCH STREQUAL \"x86\"", build.find("if (GGML_CPU_ALL_VARIANTS)"));
  ASSERT_NE(x86, std::string::npos);
  const std::string block = build.substr(x86, build.find("elseif(GGML_SYSTEM_ARCH", x86) - x86);
  const std::regex variant(R"(ggml_add_cpu_backend_variant\((\w+)([^)]*)\))");
  std::vector<std::pair<std::string, uint32_t>> theirs;
  for (std::sregex_iterator it(block.begin(), block.end(), variant), end; it != end; ++it) {
    uint32_t needs = 0;
    std::istringstream feats((*it)[2].str());
    for (std::string f; feats >> f;) {
      if (f == "AMX_TILE") continue;
      ASSERT_TRUE(kGgmlFeature.contains(f)) << "ggml variant " << (*it)[1] << " needs " << f;
      needs |= kGgmlFeature.at(f);
    }
    theirs.emplace_back((*it)[1].str(), needs);
  }
  std::vector<std::pair<std::string, uint32_t>> ours;
  for (const auto& v : cpu_variants()) ours.emplace_back(v.name, v.needs);
  EXPECT_EQ(ours, theirs);

  const std::string score = slurp(ggml / "ggml-cpu" / "arch" / "x86" / "cpu-feats.cpp");
  const std::regex weight(R"(score \+= 1(<<(\d+))?;)");
  std::set<std::string> weighed;
  for (size_t at = score.find("#ifdef GGML_"); at != std::string::npos; at = score.find("#ifdef GGML_", at + 1)) {
    const size_t name_at = at + std::string_view("#ifdef GGML_").size();
    const std::string f = score.substr(name_at, score.find('\n', name_at) - name_at);
    const std::string body = score.substr(name_at, score.find("#endif", at) - name_at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, weight)) << f;
    ASSERT_TRUE(kGgmlFeature.contains(f)) << "ggml scores " << f;
    EXPECT_EQ(kGgmlFeature.at(f), m[2].matched ? 1u << std::stoi(m[2]) : 1u) << f;
    weighed.insert(f);
  }
  EXPECT_EQ(weighed.size(), kGgmlFeature.size());
  EXPECT_NE(score.find("if (!is.AVX512F()) { return 0; }\n    if (!is.AVX512CD()) { return 0; }\n    if (!is.AVX512VL()) "
                       "{ return 0; }\n    if (!is.AVX512DQ()) { return 0; }\n    if (!is.AVX512BW()) { return 0; }"),
            std::string::npos);
  EXPECT_NE(score.find("int score = 1;"), std::string::npos);
}

// The libraries' own scores on this machine choose the same one, and the engine opens it alone.
TEST(CpuVariant, OnThisMachineTheEngineOpensTheVariantGgmlsScoresChoose) {
  const fs::path bin = fs::path(BF_BINARY_DIR) / "bin";
  std::vector<fs::path> libs;
  for (const auto& e : fs::directory_iterator(bin)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("libggml-cpu-") && name.ends_with(".so")) libs.push_back(e.path());
  }
  if (libs.empty()) GTEST_SKIP() << "this build has the single CPU library";

  ASSERT_EQ(transcribe_init_backends_default(), 0);
  const auto ours = chosen_cpu_variant_path(bin.string(), host_cpu_features());
  ASSERT_TRUE(ours);
  std::set<std::string> mapped;
  std::istringstream maps(slurp("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);)
    if (auto at = line.find("/libggml-cpu-"); at != std::string::npos) mapped.insert(fs::path(line.substr(line.find('/'))).filename());
  EXPECT_EQ(mapped, std::set<std::string>{fs::path(*ours).filename().string()});

  int best = 0;
  fs::path best_lib;
  for (const auto& lib : libs) {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto score = reinterpret_cast<int (*)()>(dlsym(h, "ggml_backend_score"));
    ASSERT_NE(score, nullptr) << lib;
    if (int s = score(); s > best) {
      best = s;
      best_lib = lib;
    }
    dlclose(h);
  }
  EXPECT_EQ(fs::path(*ours).filename(), best_lib.filename());
}

}  // namespace
