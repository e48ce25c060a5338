// The model catalog compiled into the program: its rows, and the read-only tables derived
// from them (the offered entries, the index of downloadable files, the list order). The
// embedded tables are built once on first use and never change; a Catalog can also be
// parsed from another document (tests, tools).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "managers/models/model_info.hpp"

namespace bf::models {

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct AccuracySource {
  std::optional<std::string> language;
};

struct QuantFile {
  std::string filename;                // path inside the repository
  std::string quant;                   // "Q8_0", "F16", ...
  std::optional<std::uint64_t> size_bytes;  // exact size; absent when not known
  std::optional<std::string> sha256;   // 64 lower-case hex digits
  std::string file_id;                 // filled for entries and pack files
};

struct CatalogModel {
  std::string id;  // hub repository id
  std::string name;
  std::string description;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::vector<QuantFile> files;
  std::string license;
  std::vector<std::string> primary_languages;
  std::optional<std::string> architecture;
  std::optional<AccuracySource> accuracy_source;
  std::optional<float> accuracy_score;
  std::optional<std::string> default_quant;
  std::string slug;
  std::optional<std::uint32_t> recommended_rank;
  std::optional<std::string> revision;
  std::optional<float> speed_score;
  bool speed_source = false;  // only whether a non-null value is present is used
  bool recommended = false;
};

struct CatalogEntry {
  std::string id;  // the pack id
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  std::vector<std::string> primary_languages;
  std::vector<std::string> languages;
  ModelSource source;
  std::optional<std::string> architecture;
  bool supports_streaming = false;
  bool supports_translation = false;
  bool supports_language_detection = false;
  std::optional<std::string> default_quant;
  std::optional<std::string> accuracy_language;
  std::optional<std::uint32_t> recommended_rank;
  float speed_score = 0.0f;
  float accuracy_score = 0.0f;
  bool is_recommended = false;
  bool speed_measured = false;
  EngineType engine_type = EngineType::TranscribeNative;

  // Requires that `row` has the pack id `pack_id`.
  static CatalogEntry from_catalog(const CatalogModel& row, const std::string& pack_id);
};

struct PackFile {
  std::string repo_id;
  std::string revision;
  std::string filename;
  std::string pack_id;
  std::string file_id;
  std::string local_name;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

inline constexpr std::uint32_t kUnranked = 4294967295u;

// Row rules.
bool catalog_model_allowed(std::string_view slug, std::string_view license);
// The default file: first file whose quant is the default quant, else the first; nullptr
// when there are no files.
const QuantFile* default_quant_file(const std::vector<QuantFile>& files,
                                    const std::optional<std::string>& default_quant);
std::optional<std::string> catalog_pack_id(const CatalogModel& row);
std::string quant_file_id(const CatalogModel& row, const std::string& pack_id, const QuantFile& file);
// "<file id>.gguf", "<file id>.bin" or the bare file id, after the repository file's extension.
std::string local_file_name(const std::string& file_id, const std::string& repo_filename);

class Catalog {
 public:
  // Strict parse of a catalog document; the error names what is wrong.
  static Result<std::shared_ptr<const Catalog>> parse(std::string_view text);
  // The document compiled into the program (stops the program if it does not parse).
  static std::shared_ptr<const Catalog> embedded();

  const std::vector<CatalogModel>& models() const { return models_; }
  const std::vector<CatalogEntry>& entries() const { return entries_; }
  const std::vector<PackFile>& pack_files() const { return pack_files_; }
  std::uint32_t model_order_rank(std::string_view id) const;
  // The entry and file whose local file name equals `name`, first match.
  std::optional<std::pair<const CatalogEntry*, const QuantFile*>> find_catalog_quant(
      std::string_view name) const;
  // The download source of a model id: first pack file whose file id or local name is the
  // id, when it is the pack's default file and carries a digest.
  const PackFile* verified_source(std::string_view model_id) const;
  // The primary languages of the catalog row a model id belongs to (empty when none).
  std::vector<std::string> primary_languages_of(std::string_view model_id) const;

 private:
  std::vector<CatalogModel> models_;
  std::vector<CatalogEntry> entries_;
  std::vector<PackFile> pack_files_;
  std::unordered_map<std::string, std::uint32_t> order_;
};

// The embedded catalog's tables.
const std::vector<CatalogModel>& catalog_models();
const std::vector<CatalogEntry>& catalog_entries();
const std::vector<PackFile>& pack_files();
std::uint32_t model_order_rank(std::string_view id);

// The order of every model list: rank, recommended first, accuracy and speed descending,
// name ascending.
std::strong_ordering compare_models(const ModelInfo& a, const ModelInfo& b);
std::strong_ordering compare_models(const Catalog& catalog, const ModelInfo& a, const ModelInfo& b);

// The embedded document's text.
std::string_view embedded_catalog_text();

}  // namespace bf::models
