#include "app/commands_wiring.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/core/post_process_wiring.hpp"
#include "app/headless_runs/wav_input.hpp"
#include "app/start/data_dir.hpp"
#include "commands/vocab_ports.hpp"
#include "dictation/post_process.hpp"
#include "history/commands.hpp"
#include "history/resources.hpp"
#include "managers/transcription/manager.hpp"
#include "text/keep.hpp"

namespace bf::app {

namespace {

// The app's folders for the storage report and removal, and the desktop's opener.
class Folders final : public history::AppFolders {
 public:
  Folders(Result<fs::path> data, std::optional<fs::path> portable, std::function<Result<void>(const std::string&)> open)
      : data_(std::move(data)), portable_(std::move(portable)), open_(std::move(open)) {}
  history::FolderInputs folders() override {
    history::FolderInputs in;
    in.data_dir = data_;
    in.portable_dir = portable_;
    if (auto log = app_log_dir()) in.shell_log_dir = *log;
    in.shell_cache_dir = history::xdg_cache_dir("com.brookfen.app");
    if (const char* t = std::getenv("TMPDIR")) in.tmpdir_env = std::string(t);
    in.keep_dir = text::keep::keep_dir(portable_);
    return in;
  }
  Result<void> open_path(const std::string& p) override {
    if (!open_) return fail(fmt::format("open {}: no opener", p));
    return open_(p);
  }

 private:
  Result<fs::path> data_;
  std::optional<fs::path> portable_;
  std::function<Result<void>(const std::string&)> open_;
};

class KeptWords final : public history::LearnedWords {
 public:
  KeptWords(std::shared_ptr<text::vocab::VocabState> fixes, std::shared_ptr<settings::SettingsStore> store, Result<fs::path> data,
            std::optional<fs::path> portable)
      : fixes_(std::move(fixes)), store_(std::move(store)), data_(std::move(data)), portable_(std::move(portable)) {}
  std::uint64_t learned_fix_count() override { return static_cast<std::uint64_t>(fixes_->lists().fixes.size()); }
  std::optional<std::string> remove_words() override {
    auto r = commands::remove_all_kept(fixes_.get(), *store_, text::keep::keep_dir(portable_), data_);
    if (!r) return r.error().full();
    return std::nullopt;
  }

 private:
  std::shared_ptr<text::vocab::VocabState> fixes_;
  std::shared_ptr<settings::SettingsStore> store_;
  Result<fs::path> data_;
  std::optional<fs::path> portable_;
};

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

std::shared_ptr<history::AppFolders> history_folders(const CoreState& st,
                                                    std::function<Result<void>(const std::string&)> open) {
  return std::make_shared<Folders>(st.deps.data_dir, st.deps.portable_dir, std::move(open));
}

std::shared_ptr<history::LearnedWords> history_words(const CoreState& st) {
  if (!st.learned_fixes) return nullptr;
  return std::make_shared<KeptWords>(st.learned_fixes, st.store, st.deps.data_dir, st.deps.portable_dir);
}

}  // namespace bf::app
