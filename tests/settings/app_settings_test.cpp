#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"

using namespace bf::settings;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Decodes `{key: value}` and returns the error text, or "" when the decode succeeded.
std::string field_error(const std::string& key, const json& value) {
  auto r = AppSettings::from_value(json{{key, value}});
  return r ? "" : r.error().message();
}

}  // namespace

TEST(AppSettingsDefaults, BindingsAreTheSixteenWithTheirShortcuts) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"transcribe", "option_right"},       {"transcribe_with_post_process", "option+shift+space"},
      {"transcribe_alt", ""},               {"transcribe_submit", "enter"},
      {"repaste_last", "ctrl+alt+v"},       {"fix_word", "ctrl+alt+f"},
      {"cancel", "escape"},                 {"read_speak", "ctrl+alt+s"},
      {"read_region", "ctrl+alt+r"},        {"read_toggle", "ctrl+alt+p"},
      {"read_next", "ctrl+alt+right"},      {"read_prev", "ctrl+alt+left"},
      {"read_stop", "ctrl+alt+x"},          {"scribe_toggle", "ctrl+alt+m"},
      {"scribe_pause", "ctrl+alt+j"},       {"scribe_mark", "ctrl+alt+k"},
  };
  auto list = default_bindings();
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, expected[i].first);
    EXPECT_EQ(list[i].default_binding, expected[i].second) << list[i].id;
    EXPECT_EQ(list[i].current_binding, list[i].default_binding);
    EXPECT_FALSE(list[i].name.empty());
  }
  auto s = get_default_settings();
  ASSERT_EQ(s.bindings.size(), 16u);
  for (const auto& [id, b] : s.bindings) EXPECT_EQ(id, b.id);
  EXPECT_EQ(s.bindings.at("repaste_last").name, "Paste last transcript again");
}

TEST(AppSettingsDefaults, ProvidersModelsKeysAndPrompts) {
  auto s = get_default_settings();
  ASSERT_EQ(s.post_process_providers.size(), 2u);
  EXPECT_EQ(s.post_process_providers[0].id, "apple_intelligence");
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[1].label, "Brook Fen on this computer");
  EXPECT_EQ(s.post_process_providers[1].base_url, "http://127.0.0.1:8794/v1");
  EXPECT_EQ(s.post_process_api_keys, (SecretMap{{"apple_intelligence", ""}, {"brookfen_local", ""}}));
  EXPECT_EQ(s.post_process_models,
            (TextMap{{"apple_intelligence", "Apple Intelligence"}, {"brookfen_local", "gemma-3-4b-it"}}));
  EXPECT_EQ(default_model_for_provider("BrookFen_Local"), "");
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  const auto& improve = s.post_process_prompts[0].prompt;
  EXPECT_EQ(improve.size(), 934u);
  EXPECT_EQ(improve.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
  EXPECT_EQ(s.post_process_prompts[1].prompt.size(), 483u);
  EXPECT_EQ(s.whats_new_last_seen_version, kAppVersion);
}

TEST(AppSettingsForms, StoredOrderIsByteOrderAndWireOrderIsDeclarationOrder) {
  auto s = get_default_settings();
  json stored = s.to_value();
  ojson wire = s.to_wire_json();
  ASSERT_EQ(stored.size(), kAppSettingsFieldCount);
  ASSERT_EQ(wire.size(), kAppSettingsFieldCount);

  // Stored form: a dump lists members in ascending byte order at every level.
  ojson reread = ojson::parse(stored.dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : reread.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"alt_input_language", "alt_output_language", "always_on_microphone"}));
  auto binding = reread["bindings"]["cancel"];
  EXPECT_EQ(binding.begin().key(), "current_binding");
  EXPECT_EQ((--binding.end()).key(), "name");

  std::vector<std::string> wire_keys;
  for (const auto& [k, v] : wire.items()) wire_keys.push_back(k);
  EXPECT_EQ(std::vector<std::string>(wire_keys.begin(), wire_keys.begin() + 3),
            (std::vector<std::string>{"settings_schema_version", "bindings", "shortcut_activation"}));
  EXPECT_EQ(wire_keys.back(), "last_update_check");
  EXPECT_EQ(wire["bindings"]["cancel"].begin().key(), "id");
  EXPECT_EQ(wire["post_process_providers"][0].begin().key(), "id");
  EXPECT_EQ((--wire["post_process_providers"][0].end()).key(), "supports_structured_output");
  EXPECT_EQ(wire["shortcut_activation"], "hold_or_toggle");
  EXPECT_EQ(wire["keyboard_implementation"], "native_keys");

  int nulls = 0;
  for (const auto& [k, v] : wire.items()) nulls += v.is_null();
  EXPECT_EQ(nulls, 15);
}

TEST(AppSettingsForms, FloatIsWidenedInTheStoreAndShortestOnTheWire) {
  auto s = get_default_settings();
  s.read_volume = 0.9f;
  s.read_speed = std::numeric_limits<float>::infinity();
  json stored = s.to_value();
  EXPECT_EQ(stored["read_volume"].dump(), "0.8999999761581421");
  EXPECT_EQ(stored["audio_feedback_volume"].dump(), "1.0");
  EXPECT_TRUE(stored["read_speed"].is_null());
  EXPECT_NE(s.serialize().find("\"read_volume\":0.9,"), std::string::npos);
  s.read_speed = 1.5f;
  auto back = AppSettings::from_value(s.to_value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->read_volume, 0.9f);
}

TEST(AppSettingsForms, WrittenRecordDecodesToAnEqualRecord) {
  auto s = get_default_settings();
  s.selected_channel = 65535;
  s.scribe_audio_keep_days = -1;
  s.read_bar_position = PixelPair{10, -20};
  s.scribe_separate_speakers = false;
  s.custom_filler_words = std::vector<std::string>{"um"};
  s.post_process_providers.push_back({"mine", "Mine", "https://x", true, "https://x/models", false});
  s.scribe_substitutions.push_back({"kuber netes", "Kubernetes", 1700000000, false});
  s.log_level = LogLevel::warn;
  s.typing_tool = TypingTool::xdotool;
  for (const auto& value : {json(s.to_value()), json::parse(s.serialize())}) {
    auto back = AppSettings::from_value(value);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  auto from_ordered = AppSettings::from_value(s.to_wire_json());
  ASSERT_TRUE(from_ordered);
  EXPECT_EQ(*from_ordered, s);
}

TEST(AppSettingsDecode, EnumerationsFromTextAndSingleMemberObject) {
  struct Case {
    std::string key;
    json value;
    std::string error;  // "" = decodes
  };
  const std::string activation_list =
      "one of `toggle`, `push_to_talk`, `hold_or_toggle`, `hold_or_double_tap`";
  const std::vector<Case> cases{
      {"shortcut_activation", "push_to_talk", ""},
      {"shortcut_activation", json{{"toggle", nullptr}}, ""},
      {"shortcut_activation", json{{"toggle", true}}, "invalid type: boolean `true`, expected unit"},
      {"shortcut_activation", json::object(), "invalid value: map, expected map with a single key"},
      {"shortcut_activation", json{{"toggle", nullptr}, {"push_to_talk", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"shortcut_activation", 5, "invalid type: integer `5`, expected string or map"},
      {"shortcut_activation", "Toggle", "unknown variant `Toggle`, expected " + activation_list},
      {"shortcut_activation", json{{"nope", 3}}, "unknown variant `nope`, expected " + activation_list},
      {"clipboard_handling", "x", "unknown variant `x`, expected `dont_modify` or `copy_to_clipboard`"},
      {"log_level", "WARN", ""},
      {"log_level", json{{"warn", nullptr}},
       "invalid type: map, expected a string representing log level"},
      {"log_level", "Loud",
       "unknown variant `Loud`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"model_unload_timeout", "sec15", ""},
      {"model_unload_timeout", "min_15",
       "unknown variant `min_15`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, "
       "`min15`, `hour1`, `sec15`"},
      {"keyboard_implementation", "global_shortcuts", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(field_error(c.key, c.value), c.error) << c.key << " " << c.value;

  auto s = AppSettings::from_value(json{{"shortcut_activation", json{{"toggle", nullptr}}},
                                        {"log_level", "WARN"},
                                        {"model_unload_timeout", "sec15"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shortcut_activation, ShortcutActivation::toggle);
  EXPECT_EQ(s->log_level, LogLevel::warn);
  EXPECT_EQ(s->model_unload_timeout, ModelUnloadTimeout::sec15);
  EXPECT_EQ(s->to_value()["log_level"], "warn");
  EXPECT_EQ(from_variant_name<SoundTheme>("pluck").value(), SoundTheme::pluck);
}

TEST(AppSettingsDecode, ValueShapes) {
  struct Case {
    std::string key;
    json value;
    std::string error;
  };
  const std::vector<Case> cases{
      {"selected_channel", 65535, ""},
      {"selected_channel", 65536, "invalid value: integer `65536`, expected u16"},
      {"selected_channel", -1, "invalid value: integer `-1`, expected u16"},
      {"selected_channel", nullptr, ""},
      {"typing_wpm", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"typing_wpm", "40", "invalid type: string \"40\", expected u32"},
      {"history_limit", -3, "invalid value: integer `-3`, expected usize"},
      {"scribe_audio_keep_days", -1, ""},
      {"scribe_audio_keep_days", 3000000000u, "invalid value: integer `3000000000`, expected i32"},
      {"append_trailing_space", nullptr, "invalid type: unit value, expected a boolean"},
      {"selected_microphone", nullptr, ""},
      {"selected_language", 3, "invalid type: integer `3`, expected a string"},
      {"read_speed", "fast", "invalid type: string \"fast\", expected f32"},
      {"read_speed", 2, ""},
      {"read_bar_position", json::array({10, -20}), ""},
      {"read_bar_position", json::array({10}), "invalid length 1, expected a tuple of size 2"},
      {"read_bar_position", json::array({1, 2, 3}), "invalid length 3, expected fewer elements in array"},
      {"read_bar_position", json::array({1.5, 2}), "invalid type: floating point `1.5`, expected i32"},
      {"read_bar_position", "here", "invalid type: string \"here\", expected a tuple of size 2"},
      {"custom_words", json::array({"a", 1}), "invalid type: integer `1`, expected a string"},
      {"custom_words", "a", "invalid type: string \"a\", expected a sequence"},
      {"post_process_models", json::array(), "invalid type: sequence, expected a map"},
      {"bindings", json{{"x", json{{"id", "x"}}}}, "missing field `name`"},
      {"bindings", json{{"x", json::array({"x", "n", "d"})}},
       "invalid length 3, expected struct ShortcutBinding with 5 elements"},
      {"bindings", json{{"x", 1}}, "invalid type: integer `1`, expected struct ShortcutBinding"},
      {"post_process_providers", json::array({json{{"id", "p"}, {"base_url", "u"}}}), "missing field `label`"},
      {"post_process_providers", json::array({json::object()}), "missing field `id`"},
      {"post_process_providers",
       json::array({json{{"id", "p"}, {"label", "l"}, {"base_url", "u"}, {"allow_base_url_edit", nullptr}}}),
       "invalid type: unit value, expected a boolean"},
      {"post_process_providers", json::array({json::array({"p", "l", "u", false, nullptr, true, 7})}),
       "invalid length 7, expected fewer elements in array"},
      {"post_process_prompts", json::array({json{{"id", "a"}, {"name", "b"}}}), "missing field `prompt`"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_error(c.key, c.value), c.error) << c.key << " " << c.value;

  auto s = AppSettings::from_value(json{
      {"post_process_providers", json::array({json{{"id", "p"}, {"label", "l"}, {"base_url", "u"},
                                                   {"models_endpoint", nullptr}}})},
      {"bindings", json{{"x", json{{"id", "x"}, {"name", "n"}, {"description", "d"},
                                   {"default_binding", ""}, {"current_binding", "f1"}, {"extra", 1}}}}}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->post_process_providers.at(0), (PostProcessProvider{"p", "l", "u", false, std::nullopt, false}));
  EXPECT_EQ(s->to_value()["bindings"]["x"].size(), 5u);
}

TEST(AppSettingsDecode, ScribeSubstitutionShapes) {
  bf::ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1800000000}});
  const std::int64_t now = 1800000000;
  const std::string repr = "data did not match any variant of untagged enum Repr";
  struct Case {
    json list;
    std::optional<ScribeSubstitution> first;  // nullopt: the field fails
  };
  const std::vector<Case> cases{
      {json::array({json::array({"a", "b"})}), ScribeSubstitution{"a", "b", now, true}},
      {json::array({json{{"heard", "a"}, {"written", "b"}, {"approx", false}}}), ScribeSubstitution{"a", "b", now, true}},
      {json::array({json{{"heard", "a"}, {"written", "b"}, {"added", 5}}}), ScribeSubstitution{"a", "b", 5, false}},
      {json::array({json{{"heard", "a"}, {"written", "b"}, {"added", nullptr}, {"approx", false}}}),
       ScribeSubstitution{"a", "b", now, true}},
      {json::array({json{{"heard", "a"}, {"written", "b"}, {"added", 5}, {"approx", nullptr}}}), std::nullopt},
      {json::array({json{{"heard", "a"}, {"written", "b"}, {"added", 5.5}}}), std::nullopt},
      {json::array({json::array({"a"})}), std::nullopt},
      {json::array({json::array({"a", "b", "c"})}), std::nullopt},
      {json::array({json{{"heard", "a"}}}), std::nullopt},
      {json::array({json::array({"a", "b"}), 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = AppSettings::from_value(json{{"scribe_substitutions", c.list}}, clock);
    if (!c.first) {
      ASSERT_FALSE(r) << c.list;
      EXPECT_EQ(r.error().message(), repr);
      continue;
    }
    ASSERT_TRUE(r) << c.list << " " << r.error().message();
    ASSERT_EQ(r->scribe_substitutions.size(), 1u);
    EXPECT_EQ(r->scribe_substitutions[0], *c.first) << c.list;
  }
  EXPECT_EQ(field_error("scribe_substitutions", json::object()), "invalid type: map, expected a sequence");
  auto upgraded = AppSettings::from_value(json{{"scribe_substitutions", json::array({json::array({"a", "b"})})}}, clock);
  EXPECT_EQ(upgraded->to_value()["scribe_substitutions"][0],
            (json{{"heard", "a"}, {"written", "b"}, {"added", now}, {"approx", true}}));
}

TEST(AppSettingsDecode, MissingKeysAndRecordShapes) {
  auto empty = AppSettings::from_value(json::object());
  ASSERT_TRUE(empty);
  auto expected = get_default_settings();
  expected.bindings.clear();
  expected.append_trailing_space = false;
  expected.auto_fix_transcripts = false;
  EXPECT_EQ(*empty, expected);

  auto unknown = AppSettings::from_value(json{{"Start_hidden", false}, {"zzz", json::array()}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, expected);

  // The first bad member in byte order is the one reported.
  auto two_bad = AppSettings::from_value(json{{"theme", 1}, {"log_level", 2}});
  ASSERT_FALSE(two_bad);
  EXPECT_EQ(two_bad.error().message(), "invalid type: integer `2`, expected a string representing log level");

  auto positional = AppSettings::from_value(json::array({7, json::object(), "toggle"}));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->settings_schema_version, 7u);
  EXPECT_EQ(positional->shortcut_activation, ShortcutActivation::toggle);
  EXPECT_EQ(positional->hold_threshold_ms, 300u);

  json all = json::array();
  const ojson wire = get_default_settings().to_wire_json();
  for (const auto& [k, v] : wire.items()) all.push_back(json::parse(v.dump()));
  auto whole = AppSettings::from_value(all);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, get_default_settings());
  all.push_back(1);
  auto too_long = AppSettings::from_value(all);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid length 112, expected fewer elements in array");

  for (const json& v : {json("settings"), json(3), json(true), json(nullptr)}) {
    auto r = AppSettings::from_value(v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("expected struct AppSettings"), std::string::npos) << v;
  }
  EXPECT_EQ(AppSettings::from_value(json("settings")).error().message(),
            "invalid type: string \"settings\", expected struct AppSettings");
}

TEST(AppSettingsValues, SingleValuesForTheCommandLayer) {
  EXPECT_EQ(deserialize<ShortcutActivation>(json{{"push_to_talk", nullptr}}).value(), ShortcutActivation::push_to_talk);
  EXPECT_EQ(deserialize<OrtAcceleratorSetting>(json("rocm")).value(), OrtAcceleratorSetting::rocm);
  EXPECT_EQ(serialize(ScribePillMode::where_i_leave_it), json("where_i_leave_it"));
  EXPECT_EQ(serialize(TypingTool::auto_), json("auto"));

  PostProcessProvider p{"p", "l", "u", false, std::nullopt, true};
  auto wire = serialize_wire(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : wire.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "base_url", "allow_base_url_edit", "models_endpoint",
                                            "supports_structured_output"}));
  EXPECT_TRUE(wire["models_endpoint"].is_null());
  EXPECT_EQ(deserialize<PostProcessProvider>(serialize(p)).value(), p);
  EXPECT_EQ(deserialize<LLMPrompt>(json::array({"a", "b"})).error().message(),
            "invalid length 2, expected struct LLMPrompt with 3 elements");

  bf::ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1234}});
  auto list = deserialize_substitutions(json::array({json::array({"a", "b"})}), clock);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0), (ScribeSubstitution{"a", "b", 1234, true}));
}
