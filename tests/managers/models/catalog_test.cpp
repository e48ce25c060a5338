#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "managers/models/catalog.hpp"
#include "managers/models/engine_names.hpp"
#include "managers/models/language_pack_table.hpp"
#include "managers/models/model_info.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {
namespace {

using nlohmann::ordered_json;

// A one-row document in the catalog's shape; `patch` overrides row keys.
std::string doc_with(ordered_json patch, bool with_files = true) {
  ordered_json row = {
      {"id", "brookfen/parakeet-unified-en-0.6b-gguf"},
      {"revision", nullptr},
      {"slug", "parakeet-unified-en-0.6b"},
      {"name", "Parakeet"},
      {"description", "d"},
      {"license", "cc-by-4.0"},
      {"languages", {"en"}},
      {"capabilities", {{"streaming", true}, {"translate", false}, {"lang_detect", false}, {"timestamps", true}}},
      {"default_quant", "Q8_0"},
  };
  if (with_files)
    row["files"] = {{{"filename", "parakeet-unified-en-0.6b-Q4_K_M.gguf"}, {"quant", "Q4_K_M"}, {"size_bytes", 10}},
                    {{"filename", "parakeet-unified-en-0.6b-Q8_0.gguf"}, {"quant", "Q8_0"}, {"size_bytes", 20}}};
  for (auto& [k, v] : patch.items()) {
    if (v.is_string() && v.get<std::string>() == "<remove>") row.erase(k);
    else row[k] = v;
  }
  ordered_json d = {{"catalog_version", 2}, {"models", {row}}};
  return d.dump();
}

TEST(EmbeddedCatalog, RowsEntriesAndFilesFollowTheDocument) {
  const auto& rows = catalog_models();
  ASSERT_EQ(rows.size(), 56u);
  EXPECT_EQ(rows.front().id, "brookfen/parakeet-unified-en-0.6b-gguf");
  EXPECT_EQ(rows.back().id, "brookfen/whisper-large-v3-gguf");
  EXPECT_EQ(rows[51].id, "ivrit-ai/whisper-large-v3-turbo-ggml");
  // Every row has a pack id and passes the filter.
  ASSERT_EQ(catalog_entries().size(), 56u);
  // The document lists its rows in the order of the language-pack table.
  for (size_t i = 0; i < LANGUAGE_PACKS.size(); ++i)
    EXPECT_EQ(catalog_entries()[i].id, LANGUAGE_PACKS[i].pack_id) << rows[i].id;

  const CatalogEntry& first = catalog_entries().front();
  EXPECT_EQ(first.id, "dictation-en-1");
  std::vector<std::string> locals;
  for (const auto& f : first.files) locals.push_back(local_file_name(f.file_id, f.filename));
  EXPECT_EQ(locals, (std::vector<std::string>{"dictation-en-1-q4km.gguf", "dictation-en-1-q5km.gguf",
                                              "dictation-en-1-q6k.gguf", "dictation-en-1.gguf",
                                              "dictation-en-1-f16.gguf", "dictation-en-1-f32.gguf"}));
  EXPECT_EQ(first.source, ModelSource::hugging_face("brookfen/parakeet-unified-en-0.6b-gguf", "main",
                                                    "parakeet-unified-en-0.6b-Q8_0.gguf"));
}

TEST(EmbeddedCatalog, UnusualRows) {
  const Catalog& cat = *Catalog::embedded();
  auto he = cat.find_catalog_quant("dictation-he-1.bin");
  ASSERT_TRUE(he);
  EXPECT_EQ(he->second->filename, "ggml-model.bin");
  EXPECT_EQ(he->first->primary_languages, std::vector<std::string>{"he"});

  // Twelve files: the plain and bundled copy of a quant share an id; the first match is plain.
  auto q4 = cat.find_catalog_quant("dictation-en-12-q4km.gguf");
  ASSERT_TRUE(q4);
  EXPECT_EQ(q4->second->filename, "multitalker-parakeet-streaming-0.6b-v1-Q4_K_M.gguf");
  std::vector<std::string> bundled_q8;
  for (const auto& p : cat.pack_files())
    if (p.filename == "bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf") bundled_q8.push_back(p.file_id);
  EXPECT_EQ(bundled_q8, std::vector<std::string>{"dictation-en-12-q80"});

  EXPECT_TRUE(cat.find_catalog_quant("dictation-multi-17.gguf"));  // upper-case hub names
  EXPECT_EQ(model_order_rank("dictation-multi-2"), 1u);
  EXPECT_EQ(model_order_rank("dictation-multi-8"), 10u);
  EXPECT_EQ(model_order_rank("dictation-he-1"), kUnranked);
  EXPECT_EQ(model_order_rank("no-such-model"), kUnranked);
  // Hub digests are not part of this tree, so nothing is offered for download.
  EXPECT_EQ(cat.verified_source("dictation-en-1"), nullptr);
}

TEST(CatalogParser, StrictSchema) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"well formed", doc_with({}), nullptr},
      {"null optional keys", doc_with({{"slug", "x"}, {"recommended_rank", nullptr}, {"speed_score", nullptr}}), nullptr},
      {"unknown keys skipped", doc_with({{"family", "p"}, {"whatever", {1, 2}}}), nullptr},
      {"missing id", doc_with({{"id", "<remove>"}}), "missing \"id\""},
      {"missing name", doc_with({{"name", "<remove>"}}), "missing \"name\""},
      {"missing files", doc_with({}, false), "missing \"files\""},
      {"missing capability", doc_with({{"capabilities", {{"streaming", true}, {"translate", false}}}}), "lang_detect"},
      {"negative rank", doc_with({{"recommended_rank", -1}}), "recommended_rank"},
      {"fractional rank", doc_with({{"recommended_rank", 1.5}}), "recommended_rank"},
      {"rank above 32 bits", doc_with({{"recommended_rank", 4294967296ull}}), "recommended_rank"},
      {"languages not text", doc_with({{"languages", {1}}}), "languages"},
      {"duplicate key", R"({"models":[{"id":"a","id":"b"}]})", "given twice"},
      {"trailing garbage", doc_with({}) + " x", "not valid JSON"},
      {"no models", R"({"catalog_version":2})", "models"},
      {"nested beyond the bound",
       R"({"models":[], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "nests deeper"},
  };
  for (const auto& c : cases) {
    auto r = Catalog::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().full());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.what << ": " << r.error().full();
    }
  }
  EXPECT_TRUE(Catalog::parse(doc_with({}) + " \n\t"));
}

TEST(CatalogParser, DerivedFieldsOfARow) {
  auto cat = Catalog::parse(doc_with({{"speed_score", 90}, {"speed_source", {{"rtf", 0.1}}},
                                      {"accuracy_source", {{"language", "en"}}}, {"accuracy_score", 45.5}}));
  ASSERT_TRUE(cat);
  const CatalogEntry& e = (*cat)->entries().at(0);
  EXPECT_FLOAT_EQ(e.speed_score, 0.9f);
  EXPECT_FLOAT_EQ(e.accuracy_score, 0.455f);
  EXPECT_TRUE(e.speed_measured);
  EXPECT_EQ(e.accuracy_language, "en");
  EXPECT_EQ(e.source.revision, "main");
  EXPECT_EQ(e.files[0].file_id, "dictation-en-1-q4km");
  EXPECT_EQ(e.files[1].file_id, "dictation-en-1");

  auto absent = Catalog::parse(doc_with({{"revision", "abc"}}));
  ASSERT_TRUE(absent);
  EXPECT_FLOAT_EQ((*absent)->entries()[0].speed_score, 0.0f);
  EXPECT_FALSE((*absent)->entries()[0].speed_measured);
  EXPECT_EQ((*absent)->entries()[0].source.revision, "abc");
}

TEST(CatalogParser, DefaultFileAndFileIds) {
  // No default quant: the first file (Q4_K_M) is the default, and no language pack has it.
  auto none = Catalog::parse(doc_with({{"default_quant", "<remove>"}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->entries().empty());
  EXPECT_TRUE((*none)->pack_files().empty());
  EXPECT_EQ((*none)->models().size(), 1u);

  // Default quant naming no file, first file matching the pack table.
  ordered_json files = {{{"filename", "parakeet-unified-en-0.6b-Q8_0.gguf"}, {"quant", "Q8_0"}, {"size_bytes", 1}},
                        {{"filename", "parakeet-unified-en-0.6b-BF16.GGUF"}, {"quant", "BF16"}, {"size_bytes", 1}}};
  auto odd = Catalog::parse(doc_with({{"default_quant", "Q2_K"}, {"files", files}}));
  ASSERT_TRUE(odd);
  ASSERT_EQ((*odd)->pack_files().size(), 2u);
  EXPECT_EQ((*odd)->pack_files()[0].local_name, "dictation-en-1.gguf");
  EXPECT_EQ((*odd)->pack_files()[1].file_id, "dictation-en-1-bf16");
  EXPECT_EQ((*odd)->pack_files()[1].local_name, "dictation-en-1-bf16");  // no extension kept

  // Empty file list: folder plus a bare slash matches no pack.
  auto empty = Catalog::parse(doc_with({{"files", ordered_json::array()}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->entries().empty());

  // An id without "/" is its own folder.
  CatalogModel row;
  row.id = "whisper-medium-gguf";
  row.files = {{"whisper-medium-Q8_0.gguf", "Q8_0", 1, std::nullopt, ""}};
  EXPECT_EQ(catalog_pack_id(row), "dictation-multi-4");
}

TEST(CatalogFilter, LicencesAndSlugs) {
  struct Case {
    const char* slug;
    const char* license;
    bool allowed;
  };
  const Case cases[] = {
      {"x", "CC-BY-NC-SA-4.0", false}, {"x", "cc-by-4.0", true},  {"x", "other", true},
      {"x", "", true},                 {"medasr", "mit", false},   {"MedASR", "mit", true},
      {"medasr-v2", "mit", true},      {"moonshine-tiny-ja", "mit", false},
      {"moonshine-tiny", "mit", true}, {"moonshine-tiny-fr", "mit", true}, {"moonshine-ar", "mit", true},
      {"moonshine-base-zh", "mit", false}, {"moonshine-tiny-JA", "mit", true},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_model_allowed(c.slug, c.license), c.allowed) << c.slug << " " << c.license;
}

ModelInfo named(std::string id, std::string name, float acc = 0, float speed = 0, bool rec = false) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.accuracy_score = acc;
  m.speed_score = speed;
  m.is_recommended = rec;
  return m;
}

TEST(ModelOrder, RankRecommendationScoresName) {
  std::vector<ModelInfo> list = {
      named("custom", "Aaa"),
      named("dictation-en-1", "English"),            // rank 2
      named("x2", "whisper"),
      named("x1", "Whisper"),
      named("rec", "Zed", 0, 0, true),
      named("acc", "Acc", 0.5f),
      named("nan", "Nan", std::numeric_limits<float>::quiet_NaN()),
      named("dictation-multi-2", "Multi"),           // rank 1
      named("fast", "Fast", 0.5f, 0.9f),
  };
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return compare_models(a, b) < 0; });
  std::vector<std::string> ids;
  for (auto& m : list) ids.push_back(m.id);
  // A positive NaN is above every number in the total order, so it sorts first among equals.
  EXPECT_EQ(ids, (std::vector<std::string>{"dictation-multi-2", "dictation-en-1", "rec", "nan", "fast", "acc",
                                           "custom", "x1", "x2"}));
}

TEST(EngineNames, Masking) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Loaded Whisper-Large (GGUF)", "Loaded e01-Large (e14)"},
      {"whisperx", "e01x"},
      {"GGUF and Onnx", "e14 and e15"},
      {"transcribe.native Transcribe_Native transcribe-native", "e12 e12 e12"},
      {"parakeet canary moonshine sensevoice gigaam gemma dictalm ivrit kokoro piper llama",
       "e02 e04 e03 e05 e06 e07 e08 e09 e10 e11 e13"},
      {"\u212Aokoro", "e00"},  // KELVIN SIGN folds to k
  };
  for (const auto& c : cases) EXPECT_EQ(mask_engine_names(c.in), c.out) << c.in;
  std::string plain = "nothing to see here";
  const char* before = plain.data();
  std::string same = mask_engine_names(std::move(plain));
  EXPECT_EQ(same, "nothing to see here");
  EXPECT_EQ(same.data(), before);  // returned without copying
}

TEST(EngineNames, TheLoggerMasksEveryRecord) {
  log::ScopedCapture cap;
  install_engine_name_mask();
  log::info("brook_fen_lib::test", "loaded {} from {}", "Parakeet", "model.gguf");
  log::set_message_mask(nullptr);
  EXPECT_TRUE(cap.contains("loaded e02 from model.e14"));
  EXPECT_FALSE(cap.contains("Parakeet"));
}

TEST(ModelRecordJson, KeysValuesAndSources) {
  ModelInfo custom;
  custom.id = "my-model";
  custom.accuracy_score = std::numeric_limits<float>::infinity();
  custom.speed_score = 0.9f;
  ordered_json j = to_json(custom);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "description", "filename", "source", "size_mb", "is_downloaded",
                      "is_downloading", "partial_size", "is_directory", "engine_type", "accuracy_score",
                      "speed_score", "supports_translation", "is_recommended", "supported_languages",
                      "supports_language_selection", "is_custom", "supports_streaming",
                      "supports_language_detection", "speed_measured", "accuracy_language", "primary_languages",
                      "meeting_capable", "runs_here"}));
  EXPECT_EQ(j["source"], "Local");
  EXPECT_TRUE(j["accuracy_language"].is_null());
  EXPECT_EQ(j["primary_languages"], ordered_json::array());
  EXPECT_TRUE(j["accuracy_score"].is_null());
  EXPECT_EQ(j["speed_score"].dump(), "0.9");
  EXPECT_EQ(j["engine_type"], "TranscribeNative");

  auto hf = ModelSource::hugging_face("brookfen/x", "abc", "x.gguf");
  EXPECT_EQ(to_json(hf).dump(), R"({"HuggingFace":{"repo_id":"brookfen/x","revision":"abc","file":"x.gguf"}})");
  EXPECT_EQ(*model_source_from_json(to_json(hf)), hf);
  EXPECT_EQ(*model_source_from_json("Local"), ModelSource::local());
  EXPECT_FALSE(model_source_from_json("Remote"));
  for (auto t : {EngineType::TranscribeNative, EngineType::GigaAM, EngineType::Cohere})
    EXPECT_EQ(*engine_type_from_json(to_json(t)), t);
  EXPECT_FALSE(engine_type_from_json("Gigaam"));
}

TEST(CatalogRecords, RecordsOfQuantisations) {
  const Catalog& cat = *Catalog::embedded();
  const CatalogEntry& en1 = cat.entries().front();
  ModelInfo def = model_info_from_catalog(en1, default_quant_file(en1.files, en1.default_quant), {});
  EXPECT_EQ(def.id, "dictation-en-1");
  EXPECT_EQ(def.name, "English");
  EXPECT_EQ(def.filename, "dictation-en-1.gguf");
  EXPECT_TRUE(def.is_recommended);
  ModelInfo q4 = model_info_from_catalog(en1, &en1.files[0], {5, false, true});
  EXPECT_EQ(q4.id, "dictation-en-1-q4km");
  EXPECT_EQ(q4.name, "English (Q4_K_M)");
  EXPECT_EQ(q4.filename, "dictation-en-1-q4km.gguf");
  EXPECT_FALSE(q4.is_recommended);
  EXPECT_EQ(q4.partial_size, 5u);
  EXPECT_TRUE(q4.is_downloading);
  EXPECT_EQ(q4.source.file, "parakeet-unified-en-0.6b-Q4_K_M.gguf");

  CatalogEntry bare = en1;
  bare.files.clear();
  ModelInfo none = model_info_from_catalog(bare, nullptr, {});
  EXPECT_EQ(none.id, "dictation-en-1");
  EXPECT_EQ(none.filename, "");
  EXPECT_EQ(none.size_mb, 0u);

  CatalogEntry mixed = en1;
  mixed.languages = {"zh", "en", "zh"};
  mixed.primary_languages = {"zh"};
  ModelInfo zh = model_info_from_catalog(mixed, nullptr, {});
  EXPECT_EQ(zh.name, "Chinese");
  EXPECT_EQ(zh.supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(zh.supports_language_selection);
}

TEST(CatalogRecords, LabelsMemoryAndMeetings) {
  struct Label {
    std::vector<std::string> codes;
    const char* label;
  };
  const Label labels[] = {{{}, "Language pack"},
                          {{"en", "de", "fr"}, "English, German, French"},
                          {{"a", "b", "c", "d"}, "Many languages (4)"},
                          {{"pt"}, "PT"},
                          {{"yue"}, "YUE"}};
  for (const auto& l : labels) EXPECT_EQ(language_pack_label(l.codes), l.label);

  const std::uint64_t gib8 = 8ull << 30;
  EXPECT_TRUE(runs_here(1ull << 50, std::nullopt));
  EXPECT_TRUE(runs_here(4096, gib8));
  EXPECT_FALSE(runs_here(4097, gib8));
  EXPECT_FALSE(runs_here(1ull << 43, UINT64_MAX - 1));

  const Catalog& cat = *Catalog::embedded();
  EXPECT_TRUE(is_meeting_model(cat, "dictation-multi-4"));
  EXPECT_TRUE(is_meeting_model(cat, "dictation-multi-4-q4km"));
  EXPECT_FALSE(is_meeting_model(cat, "dictation-en-1"));
  EXPECT_TRUE(is_meeting_model(cat, "My-WHISPER-large"));
  EXPECT_FALSE(is_meeting_model(cat, "ggml-large"));
}

}  // namespace
}  // namespace bf::models
