// Writes the fuzz targets' seed folders (tests/fuzz/corpus/<seed folder>/): small valid
// inputs of each reader, so the fuzzer starts from the shapes the readers accept. Run it by
// hand after a format changes: fuzz_seeds <repository>/tests/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/native/core/weights.hpp"
#include "engine/native/families/families.hpp"
#include "managers/models/catalog.hpp"
#include "settings/app_settings.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The smallest parakeet shapes that load and run.
bf::fixtures::ParakeetSpec small(const std::string& head) {
  bf::fixtures::ParakeetSpec s;
  s.head = head;
  s.n_layers = 1;
  s.d_model = 8;
  s.n_heads = 2;
  s.d_ff = 8;
  s.conv_kernel = 3;
  s.sub_channels = 2;
  s.num_mels = 16;
  s.pred_hidden = 4;
  s.joint_hidden = 4;
  s.n_fft = 512;
  return s;
}

// A seed that the reader refuses would teach the fuzzer nothing about the accepted shapes.
bool loads_and_runs(const fs::path& path) {
  transcribe::register_all_families();
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &m) != TRANSCRIBE_OK) return false;
  transcribe_session* s = nullptr;
  bool ok = transcribe_session_init(m, nullptr, &s) == TRANSCRIBE_OK;
  std::vector<float> clip(3200, 0.1f);
  ok = ok && transcribe_run(s, clip.data(), static_cast<int32_t>(clip.size()), nullptr) == TRANSCRIBE_OK;
  transcribe_session_free(s);
  transcribe_model_free(m);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path tmp = fs::temp_directory_path() / "bf-fuzz-seeds.gguf";

  // Parakeet: each head, and a cache-aware streaming model.
  auto streaming = small("rnnt");
  streaming.style = "chunked_limited";
  streaming.att_left = 4;
  streaming.att_right = 1;
  streaming.conv_context_left = 2;
  streaming.conv_context_right = 0;
  auto prompts = small("ctc");
  prompts.num_prompts = 2;
  for (const auto& [name, spec] : {std::pair{"ctc", small("ctc")}, std::pair{"tdt", small("tdt")},
                                   std::pair{"rnnt_stream", streaming}, std::pair{"ctc_prompts", prompts}}) {
    if (!bf::fixtures::write_parakeet_gguf(bf::fixtures::make_parakeet_fixture(spec), tmp.string())) return 1;
    if (!loads_and_runs(tmp)) {
      std::fprintf(stderr, "the %s seed does not load and run\n", name);
      return 1;
    }
    put(root / "gguf_parakeet", std::string(name) + ".gguf", slurp(tmp));
  }

  // The other families: their rigged tiny models, the smallest that load and run.
  const std::pair<const char*, std::function<bool(const std::string&)>> families[] = {
      {"gigaam", [](const std::string& p) { return bf::fixtures::write_gigaam_gguf(bf::fixtures::rigged_gigaam(), p); }},
      {"medasr", [](const std::string& p) { return bf::fixtures::write_medasr_gguf(bf::fixtures::rigged_medasr(), p); }},
      {"sensevoice",
       [](const std::string& p) { return bf::fixtures::write_sensevoice_gguf(bf::fixtures::rigged_sensevoice(), p); }},
      {"sortformer",
       [](const std::string& p) { return bf::fixtures::write_sortformer_gguf(bf::fixtures::rigged_sortformer(), p); }},
  };
  for (const auto& [family, write] : families) {
    if (!write(tmp.string()) || !loads_and_runs(tmp)) {
      std::fprintf(stderr, "the %s seed does not load and run\n", family);
      return 1;
    }
    put(root / (std::string("gguf_") + family), "rigged.gguf", slurp(tmp));
  }

  // Legacy whisper: the tiny geometry with one tensor (the reader knows only real geometries).
  bf::gguf_fixture::LegacyWhisperLayout legacy;
  auto lb = bf::gguf_fixture::legacy_whisper_bytes(legacy);
  if (!bf::gguf_fixture::write_legacy_whisper(tmp, legacy)) return 1;
  transcribe::LegacyWhisperFile legacy_file;
  if (transcribe::load_legacy_whisper_bin(tmp.c_str(), &legacy_file) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "the legacy whisper seed is not readable\n");
    return 1;
  }
  put(root / "legacy_whisper", "tiny.bin", std::string(lb.begin(), lb.end()));

  // GGUF header: the keys the reader keeps, no tensors.
  bf::gguf_fixture::GgufBuilder header("parakeet");
  header.set_str("general.name", "Tiny").set_str("stt.variant", "tdt").set_str_array("general.languages", {"en", "de"});
  header.set_bool("stt.capability.streaming", true).set_bool("stt.capability.translate", false);
  if (!header.write(tmp)) return 1;
  put(root / "gguf_header", "header.gguf", slurp(tmp));

  // WAV: 16-bit mono, and a stereo file with an extra chunk.
  std::vector<std::int16_t> samples(64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 500);
  bf::fixtures::write_wav(tmp, samples);
  put(root / "wav", "mono16.wav", slurp(tmp));
  bf::fixtures::write_wav(tmp, samples, 44100, 2);
  std::string stereo = slurp(tmp);
  stereo.insert(36, std::string("LIST\x04\x00\x00\x00INFO", 12));
  put(root / "wav", "stereo_list.wav", stereo);

  // JSON stores.
  nlohmann::json settings = {{"settings", bf::settings::get_default_settings().to_value()}};
  put(root / "settings_store", "defaults.json", settings.dump(1));
  settings["settings"]["theme"] = 7;
  put(root / "settings_store", "one_bad_field.json", settings.dump());
  put(root / "learned_fixes", "fixes.json",
      R"({"version": 1, "fixes": [{"heard": "clot code", "meant": "Claude Code", "source": "fix_key",)"
      R"( "learned_at": 5, "auto": false}, {"heard": "jay son", "meant": "JSON", "source": "edit", "learned_at": 7}],)"
      R"( "retired": [{"heard": "a", "meant": "b"}]})");
  put(root / "speeds", "speeds.json", R"({"engine": {"a": 0.25, "b": 1e-3}, "load": {"a": 2.5}})");
  put(root / "credentials", "credentials.json", R"({"version": 1, "items": {"openai": "sk-1", "groq": "g"}})");
  auto catalog = nlohmann::json::parse(bf::models::embedded_catalog_text());
  if (catalog["models"].size() > 2) catalog["models"].erase(catalog["models"].begin() + 2, catalog["models"].end());
  put(root / "catalog", "two_models.json", catalog.dump(1));
  fs::remove(tmp);
  return 0;
}
