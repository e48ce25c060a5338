#include <algorithm>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "gguf_writer.hpp"
#include "managers/models/list_models.hpp"
#include "managers/models/model_manager.hpp"
#include "test_support.hpp"

namespace bf::models {
namespace {

using testing::DataDir;
using testing::GgufWriter;
using nlohmann::ordered_json;

struct Registry {
  explicit Registry(const DataDir& dir, ModelSettings initial = {}) {
    settings = std::make_shared<MemorySettings>(std::move(initial));
    events = std::make_shared<RecordingEventSink>();
    ModelManagerOptions o;
    o.data_dir = dir.path();
    o.settings = settings;
    o.events = events;
    o.memory_bytes = std::optional<std::uint64_t>{};
    auto made = ModelManager::create(std::move(o));
    if (!made) ADD_FAILURE() << made.error().full();
    manager.emplace(std::move(*made));
  }
  std::shared_ptr<MemorySettings> settings;
  std::shared_ptr<RecordingEventSink> events;
  std::optional<ModelManager> manager;
  ModelManager& mm() { return *manager; }
};

TEST(Registry, ListModelsJsonOnAnEmptyDataFolder) {
  DataDir dir;
  Registry reg(dir);
  EXPECT_TRUE(fs::is_directory(dir.packs()));
  auto out = list_models_output(reg.mm().get_available_models(), true);
  ASSERT_EQ(out.status, 0);
  ordered_json list = ordered_json::parse(out.out);
  ASSERT_EQ(list.size(), 56u);
  std::vector<std::string> ranked;
  for (size_t i = 0; i < 10; ++i) ranked.push_back(list[i]["id"]);
  EXPECT_EQ(ranked, (std::vector<std::string>{"dictation-multi-2", "dictation-en-1", "dictation-multi-1",
                                              "dictation-multi-3", "dictation-multi-4", "dictation-multi-5",
                                              "dictation-multi-6", "dictation-en-2", "dictation-multi-7",
                                              "dictation-multi-8"}));
  // The rest are unranked, not recommended and unscored here, so their names decide.
  for (size_t i = 11; i < list.size(); ++i)
    EXPECT_LE(list[i - 1]["name"].get<std::string>(), list[i]["name"].get<std::string>()) << i;
  const std::vector<std::string> keys = {
      "id", "name", "description", "filename", "source", "size_mb", "is_downloaded", "is_downloading",
      "partial_size", "is_directory", "engine_type", "accuracy_score", "speed_score", "supports_translation",
      "is_recommended", "supported_languages", "supports_language_selection", "is_custom", "supports_streaming",
      "supports_language_detection", "speed_measured", "accuracy_language", "primary_languages",
      "meeting_capable", "runs_here"};
  for (const auto& m : list) {
    std::vector<std::string> got;
    for (auto& [k, v] : m.items()) got.push_back(k);
    ASSERT_EQ(got, keys) << m["id"];
    EXPECT_FALSE(m["is_downloaded"].get<bool>());
  }
  EXPECT_EQ(list[0]["source"]["HuggingFace"]["file"], "canary-180m-flash-Q8_0.gguf");
  EXPECT_EQ(list[4]["meeting_capable"], true);  // the whisper pack
  EXPECT_EQ(list[1]["supports_streaming"], true);
  EXPECT_NE(out.out.find("\n  {\n    \"id\": \"dictation-multi-2\",\n"), std::string::npos);  // pretty form

  auto text = list_models_output(reg.mm().get_available_models(), false);
  EXPECT_TRUE(text.out.starts_with("Available models (\u2713 = installed):\n"));
  EXPECT_NE(text.out.find("\n     dictation-multi-2   Many languages (4)  [recommended]\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(list_models_output({}, false).out, "No models available.\n");
  EXPECT_EQ(list_models_output({}, true).out, "[]\n");
}

TEST(Registry, DiscoversCustomModelsAndIgnoresOtherFiles) {
  DataDir dir;
  dir.put("my-model.gguf", "not a gguf header at all");
  GgufWriter w(3, 2);
  w.kv_str("general.name", "  Custom Whisper  ").kv_strs("general.languages", {"en", "en", "de"});
  dir.put("custom_whisper.gguf", w.bytes());
  dir.put("ggml-large.bin", "GGUF");  // the header of a .bin file is never read
  for (const char* ignored : {".hidden.gguf", "a.b", "My-Model.GGUF", "translation-en-he.gguf", "x.txt"})
    dir.put(ignored);
  fs::create_directories(dir.packs() / "whisper.gguf");
  dir.put("dictation-en-1.gguf");       // the pack's own file: known, not custom
  dir.put("dictation-en-1-q4km.gguf");  // another quant placed by hand
  Registry reg(dir);
  auto& mm = reg.mm();

  auto my = mm.get_model_info("my-model");
  ASSERT_TRUE(my);
  EXPECT_EQ(my->name, "My Model");
  EXPECT_EQ(my->description, "Not officially supported");
  EXPECT_EQ(my->filename, "my-model.gguf");
  EXPECT_EQ(my->source, ModelSource::local());
  EXPECT_TRUE(my->is_custom && my->is_downloaded);
  EXPECT_TRUE(my->supported_languages.empty());
  EXPECT_FALSE(my->supports_language_selection);

  auto cw = mm.get_model_info("custom_whisper");
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->name, "Custom Whisper");
  EXPECT_EQ(cw->supported_languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_TRUE(cw->supports_language_selection);
  EXPECT_TRUE(cw->meeting_capable);

  auto ggml = mm.get_model_info("ggml-large");
  ASSERT_TRUE(ggml);
  EXPECT_EQ(ggml->name, "Ggml Large");
  EXPECT_FALSE(ggml->meeting_capable);

  auto q4 = mm.get_model_info("dictation-en-1-q4km");
  ASSERT_TRUE(q4);
  EXPECT_EQ(q4->name, "English (Q4_K_M)");
  EXPECT_TRUE(q4->is_downloaded);
  EXPECT_FALSE(q4->is_custom);
  EXPECT_TRUE(mm.get_model_info("dictation-en-1")->is_downloaded);
  EXPECT_FALSE(mm.get_model_info("Dictation-en-1"));
  EXPECT_EQ(mm.model_path("my-model"), dir.packs() / "my-model.gguf");
  EXPECT_FALSE(mm.model_path("nope"));

  auto all = mm.get_available_models();
  EXPECT_EQ(all.size(), 56u + 4u);
  for (const auto& m : all)
    for (const char* id : {".hidden", "a", "My-Model", "translation-en-he", "whisper", "x", "dictation-en-1-1"})
      EXPECT_NE(m.id, id);
}

// Case mapping of names must not follow the process locale (a Turkish one maps i to a dotted I).
struct TurkishLocale {
  TurkishLocale() : saved(icu::Locale::getDefault()) { set(icu::Locale("tr", "TR")); }
  ~TurkishLocale() { set(saved); }
  static void set(const icu::Locale& l) {
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale::setDefault(l, st);
  }
  icu::Locale saved;
};

TEST(Registry, NamesFromFilesAndHeaders) {
  TurkishLocale tr;
  struct Stem {
    const char* stem;
    const char* name;
  };
  const Stem stems[] = {{"large-v3_turbo--q5", "Large V3 Turbo Q5"},
                        {"istanbul-model", "Istanbul Model"},
                        {"\u00DFig", "SSig"},  // full upper-casing
                        {"a\u2003b", "A B"}};
  for (const auto& s : stems) EXPECT_EQ(display_name_from_stem(s.stem), s.name) << s.stem;

  struct Header {
    const char* name;
    std::optional<std::string> display;
  };
  const Header headers[] = {{"  Custom Whisper \t", "Custom Whisper"},
                            {"\u2003Custom Whisper\u00A0", "Custom Whisper"},
                            {"   ", std::nullopt},
                            {"\u3000\u00A0", std::nullopt}};
  for (const auto& h : headers) {
    GgufHeaderInfo info;
    info.name = h.name;
    EXPECT_EQ(gguf_display_name(info), h.display) << h.name;
  }
  EXPECT_EQ(gguf_display_name(GgufHeaderInfo{}), std::nullopt);

  const Catalog& cat = *Catalog::embedded();
  EXPECT_TRUE(is_meeting_model(cat, "My-WHISPER-large"));
  EXPECT_TRUE(is_meeting_model(cat, "WHISPER"));
}

// What a loaded engine reports replaces the file's guess; an empty language list keeps the
// languages, and an unknown id changes nothing.
TEST(Registry, NativeCapabilitiesFromTheLoadedEngineReplaceTheGuess) {
  DataDir dir;
  GgufWriter w(3, 2);
  w.kv_strs("general.languages", {"en", "de"});
  dir.put("custom.gguf", w.bytes());
  Registry reg(dir);
  auto& mm = reg.mm();
  auto before = mm.get_model_info("custom");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->supports_streaming);
  mm.update_native_capabilities("custom", true, true, true, {"fr"});
  auto after = mm.get_model_info("custom");
  EXPECT_TRUE(after->supports_streaming && after->supports_translation && after->supports_language_detection);
  EXPECT_EQ(after->supported_languages, std::vector<std::string>{"fr"});
  EXPECT_FALSE(after->supports_language_selection);  // one language: nothing to choose
  mm.update_native_capabilities("custom", false, false, false, {});
  after = mm.get_model_info("custom");
  EXPECT_FALSE(after->supports_streaming);
  EXPECT_EQ(after->supported_languages, std::vector<std::string>{"fr"});
  const auto all = mm.get_available_models();
  mm.update_native_capabilities("nope", true, true, true, {"xx"});
  EXPECT_EQ(mm.get_available_models(), all);
}

TEST(Registry, FirstOfTwoFilesWithOneStemWins) {
  DataDir dir;
  dir.put("x.gguf");
  dir.put("x.bin");
  Registry reg(dir);
  auto x = reg.mm().get_model_info("x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->filename == "x.gguf" || x->filename == "x.bin");
  EXPECT_EQ(reg.mm().get_available_models().size(), 57u);
}

TEST(Registry, RefreshFollowsTheDisk) {
  DataDir dir;
  dir.put("dictation-en-1-q4km.gguf");
  Registry reg(dir);
  auto& mm = reg.mm();
  ASSERT_TRUE(mm.get_model_info("dictation-en-1-q4km"));
  dir.put("dictation-en-1.gguf.partial", std::string(1234, 'p'));
  dir.put("dictation-multi-2.gguf");
  fs::remove(dir.packs() / "dictation-en-1-q4km.gguf");
  mm.update_download_status();
  EXPECT_FALSE(mm.get_model_info("dictation-en-1-q4km"));  // a quant without its file leaves
  auto en1 = mm.get_model_info("dictation-en-1");           // the pack stays
  ASSERT_TRUE(en1);
  EXPECT_EQ(en1->partial_size, 1234u);
  EXPECT_FALSE(en1->is_downloaded);
  EXPECT_TRUE(mm.get_model_info("dictation-multi-2")->is_downloaded);
  auto again = mm.get_available_models();
  mm.update_download_status();
  EXPECT_EQ(mm.get_available_models(), again);
}

TEST(Registry, RescanAddsNewFilesAndTellsTheWindows) {
  DataDir dir;
  Registry reg(dir);
  dir.put("late-model.gguf");
  log::ScopedCapture cap;
  reg.mm().rescan_models();
  EXPECT_TRUE(reg.mm().get_model_info("late-model"));
  EXPECT_TRUE(cap.contains("Model rescan discovered 1 new model(s)"));
  auto updated = reg.events->named("models-updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated[0].payload.is_null());
}

// Settings whose reads wait while a gate is closed, to hold a rescan in its last steps.
class GatedSettings final : public SettingsAccess {
 public:
  ModelSettings read() override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
    return {};
  }
  void update(const std::function<void(ModelSettings&)>&) override {}
  void close() {
    std::lock_guard g(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool someone_waits() {
    std::lock_guard g(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

TEST(Registry, RescansAreSingleFlight) {
  DataDir dir;
  auto settings = std::make_shared<GatedSettings>();
  auto events = std::make_shared<RecordingEventSink>();
  ModelManagerOptions o;
  o.data_dir = dir.path();
  o.settings = settings;
  o.events = events;
  auto mm = ModelManager::create(std::move(o));
  ASSERT_TRUE(mm);
  settings->close();
  std::thread first([&] { mm->rescan_models(); });
  ASSERT_TRUE(testing::eventually([&] { return settings->someone_waits(); }));
  log::ScopedCapture cap;
  mm->rescan_models();  // returns at once
  EXPECT_TRUE(cap.contains("Model rescan already in progress; skipping"));
  EXPECT_TRUE(events->named("models-updated").empty());
  settings->open();
  first.join();
  EXPECT_EQ(events->named("models-updated").size(), 1u);
  mm->rescan_models();  // the flag was cleared
  EXPECT_EQ(events->named("models-updated").size(), 2u);
}

TEST(Registry, AutomaticSelection) {
  {
    DataDir dir;  // a selection naming a missing model is cleared even before onboarding
    Registry reg(dir, testing::model_settings("gone", false));
    EXPECT_EQ(reg.settings->read().selected_model, "");
  }
  {
    DataDir dir;  // nothing downloaded: nothing selected
    Registry reg(dir, testing::model_settings("", true));
    EXPECT_EQ(reg.settings->read().selected_model, "");
  }
  {
    DataDir dir;  // onboarding not done: no pick
    dir.put("dictation-en-2.gguf");
    Registry reg(dir, testing::model_settings("", false));
    EXPECT_EQ(reg.settings->read().selected_model, "");
  }
  {
    DataDir dir;  // the first downloaded model in list order
    dir.put("dictation-en-2.gguf");
    dir.put("dictation-multi-4.gguf");
    Registry reg(dir, testing::model_settings("", true));
    EXPECT_EQ(reg.settings->read().selected_model, "dictation-multi-4");
  }
}

TEST(Registry, AutomaticSelectionPrefersAPackForTheLanguage) {
  DataDir dir;
  dir.put("dictation-en-2.gguf");
  dir.put("dictation-multi-4.gguf");
  auto settings = std::make_shared<MemorySettings>(testing::model_settings("", true, "en"));
  ModelManagerOptions o;
  o.data_dir = dir.path();
  o.settings = settings;
  o.rules.covers = [](const std::vector<ModelInfo>&, const ModelInfo& m, const std::string& lang) {
    return m.supported_languages == std::vector<std::string>{lang};
  };
  ASSERT_TRUE(ModelManager::create(std::move(o)));
  EXPECT_EQ(settings->read().selected_model, "dictation-en-2");
}

TEST(Registry, DeletionUsesTheEntryAndUpdatesTheRegistry) {
  DataDir dir;
  dir.put("my-model.gguf");
  dir.put("dictation-en-1-q4km.gguf");
  dir.put("dictation-multi-2.gguf.partial", "half");
  Registry reg(dir);
  auto& mm = reg.mm();

  ASSERT_TRUE(mm.delete_model("my-model"));
  EXPECT_FALSE(fs::exists(dir.packs() / "my-model.gguf"));
  EXPECT_FALSE(mm.get_model_info("my-model"));

  ASSERT_TRUE(mm.delete_model("dictation-en-1-q4km"));
  EXPECT_FALSE(mm.get_model_info("dictation-en-1-q4km"));

  ASSERT_TRUE(mm.delete_model("dictation-multi-2"));  // only its partial file exists
  EXPECT_FALSE(fs::exists(dir.packs() / "dictation-multi-2.gguf.partial"));
  auto pack = mm.get_model_info("dictation-multi-2");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->partial_size, 0u);
  EXPECT_EQ(reg.events->named("model-deleted").size(), 3u);

  auto none = mm.delete_model("dictation-multi-2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No model files found to delete");
  EXPECT_EQ(mm.delete_model("../settings_store").error().message(), "Model not found: ../settings_store");
  EXPECT_EQ(reg.events->named("model-deleted").size(), 3u);
  EXPECT_TRUE(fs::is_directory(dir.packs()));
}

}  // namespace
}  // namespace bf::models
