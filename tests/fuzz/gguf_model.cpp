// The GGUF model loader with every registered family; a file that loads also runs once on a
// short clip (and streams where the family streams), so hostile values that pass the load
// meet the graph too. One binary serves each family: its seed folder decides.
#include <cmath>
#include <vector>

#include "engine/native/families/families.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "transcribe.h"

namespace {

bool registered() {
  static const bool once = [] {
    bf::fuzz::quiet();
    transcribe_log_set(nullptr, nullptr);
    transcribe::register_all_families();
    return true;
  }();
  return once;
}

void exercise(transcribe_model* m) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m, &sp, &s) != TRANSCRIBE_OK) return;
  std::vector<float> clip(3200);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  (void)transcribe_run(s, clip.data(), static_cast<int32_t>(clip.size()), &rp);
  transcribe_stream_params stp;
  transcribe_stream_params_init(&stp);
  if (transcribe_stream_begin(s, &rp, &stp) == TRANSCRIBE_OK) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    (void)transcribe_stream_feed(s, clip.data(), static_cast<int32_t>(clip.size()), &u);
    (void)transcribe_stream_finalize(s, &u);
  }
  transcribe_session_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  registered();
  static bf::fuzz::MemFile file;
  const std::string& path = file.put(data, size);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &m) == TRANSCRIBE_OK && m != nullptr) {
    exercise(m);
    transcribe_model_free(m);
  }
  return 0;
}
