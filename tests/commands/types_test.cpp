#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "types/descriptors.hpp"

namespace bf::commands::types {
namespace {

ojson golden() {
  std::ifstream in(std::string(BF_SOURCE_DIR) + "/tests/commands/golden/records.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ojson::parse(ss.str());
}

// Every described type has golden JSON, and each golden value decodes and encodes back to the
// same text: same keys in the same order, nulls kept, union values spelled as stored.
TEST(Descriptions, GoldenJsonRoundTripsForEveryType) {
  const auto& reg = type_registry();
  auto g = golden();
  for (const auto* d : reg.all()) {
    ASSERT_TRUE(g.contains(d->name)) << "no golden JSON for " << d->name;
    for (const auto& sample : g[d->name]) {
      auto back = d->roundtrip(sample);
      ASSERT_TRUE(back.has_value()) << d->name << ": " << back.error().full();
      EXPECT_EQ(back->dump(), sample.dump()) << d->name;
    }
  }
  for (const auto& [name, samples] : g.items()) EXPECT_NE(reg.find_by_name(name), nullptr) << name;
}

TEST(Descriptions, UnionSpellings) {
  EXPECT_EQ(encode(settings::ModelUnloadTimeout::min2), "min2");
  EXPECT_EQ(encode(settings::ModelUnloadTimeout::sec15), "sec15");
  EXPECT_EQ(encode(settings::RecordingRetentionPeriod::weeks2), "weeks2");
  EXPECT_EQ(encode(models::EngineType::MoonshineStreaming), "MoonshineStreaming");
  EXPECT_EQ(encode(settings::TypingTool::auto_), "auto");
  EXPECT_EQ(encode(settings::KeyboardImplementation::global_shortcuts), "global_shortcuts");
  EXPECT_EQ(encode(models::ModelSource::local()).dump(), "\"Local\"");
  EXPECT_EQ(encode(models::ModelSource::hugging_face("org/repo", "main", "m.gguf")).dump(),
            R"({"HuggingFace":{"repo_id":"org/repo","revision":"main","file":"m.gguf"}})");
  HistoryUpdatePayload p;
  p.action = HistoryUpdatePayload::Action::deleted;
  p.id = 42;
  EXPECT_EQ(encode(p).dump(), R"({"action":"deleted","id":42})");
  p.action = HistoryUpdatePayload::Action::cleared;
  EXPECT_EQ(encode(p).dump(), R"({"action":"cleared"})");
  StreamPhaseEvent e{StreamPhase::working, StreamWorkKind::warming};
  EXPECT_EQ(encode(e).dump(), R"({"phase":"working","kind":"warming"})");
  EXPECT_FALSE(decode<settings::ModelUnloadTimeout>("min_2").has_value());
  EXPECT_FALSE(decode<settings::ShortcutActivation>("Toggle").has_value());
  // The log level alone is read in any case, as the settings store reads it.
  EXPECT_EQ(decode<settings::LogLevel>("WARN").value(), settings::LogLevel::warn);
}

// What a reader accepts as missing takes its default; every other field is required.
TEST(Descriptions, MissingFieldsTakeTheirDefaultsWhereOptional) {
  auto s = decode<settings::AppSettings>(ojson::object());
  ASSERT_TRUE(s.has_value()) << s.error().full();
  EXPECT_EQ(*s, settings::get_default_settings());
  auto partial = decode<settings::AppSettings>(ojson{{"typing_wpm", 90}, {"log_level", "Error"}});
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->typing_wpm, 90u);
  EXPECT_EQ(partial->log_level, settings::LogLevel::error);
  EXPECT_EQ(partial->bindings, settings::get_default_settings().bindings);

  auto patch = decode<ScribeSettingsPatch>(ojson{{"check_in_minutes", 0}});
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->check_in_minutes, 0u);
  EXPECT_FALSE(patch->enabled.has_value());
  EXPECT_FALSE(patch->audio_keep_days.has_value());
  auto empty_patch = decode<ScribeSettingsPatch>(ojson::object());
  ASSERT_TRUE(empty_patch.has_value());
  const ojson patch_json = encode(*empty_patch);
  EXPECT_EQ(patch_json.size(), 19u);
  for (const auto& [k, v] : patch_json.items()) EXPECT_TRUE(v.is_null()) << k;

  auto fix = decode<LearnedFix>(ojson{{"heard", "teh"}, {"meant", "the"}, {"source", "manual"}, {"learned_at", 5}});
  ASSERT_TRUE(fix.has_value());
  EXPECT_FALSE(fix->auto_);
  auto provider = decode<settings::PostProcessProvider>(ojson{{"id", "x"}, {"label", "X"}, {"base_url", "http://h"}});
  ASSERT_TRUE(provider.has_value());
  EXPECT_FALSE(provider->allow_base_url_edit);
  EXPECT_FALSE(provider->models_endpoint.has_value());
  auto sub = decode<settings::ScribeSubstitution>(ojson{{"heard", "a"}, {"written", "b"}, {"added", 1}});
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(sub->approx);

  struct Case {
    ojson value;
    std::string error;
  } required[] = {
      {ojson{{"heard", "teh"}, {"source", "manual"}, {"learned_at", 5}}, "missing field `meant`"},
      {ojson{{"meant", "x"}, {"heard", "teh"}, {"source", "typed"}, {"learned_at", 5}},
       "unknown variant `typed`, expected one of `fix_key`, `edit`, `manual`"},
      {ojson::array(), "invalid type: sequence, expected struct LearnedFix"},
  };
  for (const auto& c : required) {
    auto r = decode<LearnedFix>(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(Descriptions, EncodersAgreeWithTheOwnersJson) {
  auto s = settings::get_default_settings();
  s.read_bar_position = settings::PixelPair{-5, 7};
  s.audio_feedback_volume = 0.9f;
  s.selected_channel = 2;
  EXPECT_EQ(encode(s).dump(), s.to_wire_json().dump());
  models::ModelInfo m;
  m.id = "p";
  m.source = models::ModelSource::hugging_face("r", "main", "f");
  m.accuracy_score = 0.9f;
  m.accuracy_language = "en";
  m.supported_languages = {"en", "de"};
  EXPECT_EQ(encode(m).dump(), models::to_json(m).dump());
  EXPECT_EQ(encode(m).size(), 25u);
}

TEST(Registry, EachTypeOnceWithOneIdForEveryReference) {
  TypeRegistry r;
  auto first = type_description<HistoryUpdatePayload>(r);
  std::size_t size = r.size();
  auto again = type_description<HistoryUpdatePayload>(r);
  EXPECT_EQ(first, again);
  EXPECT_EQ(r.size(), size);
  auto via_page = type_description<PaginatedHistory>(r);
  const auto* page = r.find(via_page.id);
  const auto* payload = r.find(first.id);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(payload, nullptr);
  const Shape& from_page = page->fields[0].shape.items[0];
  const Shape& from_payload = payload->variants[0].fields[0].shape;
  EXPECT_EQ(from_page.ref_name, "HistoryEntry");
  EXPECT_EQ(from_page, from_payload);
  std::size_t entries = 0;
  for (const auto* d : r.all()) entries += d->name == "HistoryEntry";
  EXPECT_EQ(entries, 1u);
  // Ids differ by declaration place, not only by name.
  EXPECT_NE(type_id("HistoryEntry", "a"), type_id("HistoryEntry", "b"));
}

// A type that refers to itself registers without endless recursion.
struct Node {
  std::string name;
  std::vector<Node> children;
};
}  // namespace
template <>
struct Describe<Node> {
  using S = Node;
  static constexpr Info info{"Node", "tests/commands/types_test.cpp"};
  static inline const auto fields = std::make_tuple(field("name", &S::name), field("children", &S::children));
};
namespace {
TEST(Registry, SelfReferenceEnds) {
  TypeRegistry r;
  auto ref = type_description<Node>(r);
  const auto* d = r.find(ref.id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->fields[1].shape, Shape::list(Shape::ref("Node", ref.id)));
  ojson tree = {{"name", "a"}, {"children", {{{"name", "b"}, {"children", ojson::array()}}}}};
  auto back = d->roundtrip(tree);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dump(), tree.dump());
}

TEST(Settings, PagesLearnOnlyWhetherAKeyIsThere) {
  auto s = settings::get_default_settings();
  s.post_process_api_keys["openai"] = "sk-secret";
  s.post_process_api_keys["custom"] = "";
  auto page = settings_for_page(s);
  EXPECT_EQ(page["post_process_api_keys"]["openai"], std::string(kMaskedApiKey));
  EXPECT_EQ(page["post_process_api_keys"]["custom"], "");
  EXPECT_EQ(page.dump().find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace bf::commands::types
