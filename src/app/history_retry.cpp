#include "app/commands_wiring.hpp"

#include "app/core/post_process_wiring.hpp"
#include "app/headless_runs/wav_input.hpp"
#include "dictation/post_process.hpp"
#include "history/commands.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::app {

namespace {

// A history entry transcribed again: its recording through the transcription manager, then
// the dictation's pipeline, not interactively.
class Retry final : public history::RetryPorts {
 public:
  Retry(transcription::TranscriptionManager tm, dictation::PostProcessContext pp)
      : tm_(std::move(tm)), pp_(std::move(pp)) {}
  Result<std::vector<float>> load_wav(const fs::path& p) override { return headless::load_wav_samples(p); }
  void clear_language_override() override { transcription::set_language_override(std::nullopt); }
  void start_background_load() override { tm_.start_background_load(); }
  Result<std::string> transcribe(std::vector<float> samples) override { return tm_.transcribe(samples, false); }
  PostProcessed post_process(const std::string& transcript, bool cleanup) override {
    auto r = dictation::post_process_transcription(pp_, transcript, cleanup, false, false);
    return PostProcessed{r.post_processed_text, r.post_process_prompt};
  }

 private:
  transcription::TranscriptionManager tm_;
  dictation::PostProcessContext pp_;
};

}  // namespace

std::shared_ptr<history::RetryPorts> history_retry(const CoreState& st) {
  if (!st.transcription) return nullptr;
  return std::make_shared<Retry>(*st.transcription, post_process_context(st));
}

}  // namespace bf::app
