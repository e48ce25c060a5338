#include "managers/models/catalog.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "managers/models/language_pack_table.hpp"

namespace bf::models {

using json = nlohmann::json;

namespace {

// Reader helpers: each returns an error text naming the key, or fills the target.
struct RowReader {
  const json& obj;
  std::string where;

  Result<const json*> get(const char* key, bool required) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) return fail(fmt::format("{}: missing \"{}\"", where, key));
      return nullptr;
    }
    return &*it;
  }
  Result<std::optional<std::string>> text(const char* key, bool required) const {
    auto v = get(key, required);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<std::string>{};
    if (!(*v)->is_string()) return fail(fmt::format("{}: \"{}\" must be text", where, key));
    return std::optional<std::string>((*v)->get<std::string>());
  }
  Result<std::optional<std::vector<std::string>>> texts(const char* key, bool required) const {
    auto v = get(key, required);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<std::vector<std::string>>{};
    if (!(*v)->is_array()) return fail(fmt::format("{}: \"{}\" must be an array", where, key));
    std::vector<std::string> out;
    for (const auto& e : **v) {
      if (!e.is_string()) return fail(fmt::format("{}: \"{}\" must hold text only", where, key));
      out.push_back(e.get<std::string>());
    }
    return std::optional(std::move(out));
  }
  Result<std::optional<bool>> boolean(const char* key, bool required) const {
    auto v = get(key, required);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return fail(fmt::format("{}: \"{}\" must be a boolean", where, key));
    return std::optional((*v)->get<bool>());
  }
  Result<std::optional<float>> score(const char* key) const {
    auto v = get(key, false);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<float>{};
    if (!(*v)->is_number()) return fail(fmt::format("{}: \"{}\" must be a number", where, key));
    return std::optional(static_cast<float>((*v)->get<double>()));
  }
  Result<std::optional<std::uint64_t>> unsigned_int(const char* key, bool required,
                                                    std::uint64_t max) const {
    auto v = get(key, required);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<std::uint64_t>{};
    if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > max)
      return fail(fmt::format("{}: \"{}\" must be an unsigned integer of at most {}", where, key, max));
    return std::optional((*v)->get<std::uint64_t>());
  }
};

Result<QuantFile> parse_quant_file(const json& j, const std::string& where) {
  if (!j.is_object()) return fail(where + ": a file must be an object");
  RowReader r{j, where};
  QuantFile f;
  auto filename = r.text("filename", true);
  if (!filename) return fail(filename.error());
  f.filename = **filename;
  auto quant = r.text("quant", true);
  if (!quant) return fail(quant.error());
  f.quant = **quant;
  // The exact size is content of the hub; a document may leave it out.
  auto size = r.unsigned_int("size_bytes", false, std::numeric_limits<std::uint64_t>::max());
  if (!size) return fail(size.error());
  f.size_bytes = *size;
  auto sha = r.text("sha256", false);
  if (!sha) return fail(sha.error());
  f.sha256 = *sha;
  return f;
}

Result<CatalogModel> parse_row(const json& j, size_t index) {
  std::string where = fmt::format("models[{}]", index);
  if (!j.is_object()) return fail(where + ": a model row must be an object");
  RowReader r{j, where};
  CatalogModel m;
#define BF_TAKE(var, expr)              \
  auto var = (expr);                    \
  if (!var) return fail(var.error());
  BF_TAKE(id, r.text("id", true));
  m.id = **id;
  BF_TAKE(revision, r.text("revision", false));
  m.revision = *revision;
  BF_TAKE(slug, r.text("slug", false));
  m.slug = slug->value_or("");
  BF_TAKE(name, r.text("name", true));
  m.name = **name;
  BF_TAKE(arch, r.text("architecture", false));
  m.architecture = *arch;
  BF_TAKE(desc, r.text("description", true));
  m.description = **desc;
  BF_TAKE(lic, r.text("license", false));
  m.license = lic->value_or("");
  BF_TAKE(langs, r.texts("languages", true));
  m.languages = **langs;
  BF_TAKE(prim, r.texts("primary_languages", false));
  m.primary_languages = prim->value_or(std::vector<std::string>{});
  BF_TAKE(caps, r.get("capabilities", true));
  if (!(*caps)->is_object()) return fail(where + ": \"capabilities\" must be an object");
  RowReader cr{**caps, where + ".capabilities"};
  BF_TAKE(st, cr.boolean("streaming", true));
  BF_TAKE(tr, cr.boolean("translate", true));
  BF_TAKE(ld, cr.boolean("lang_detect", true));
  m.capabilities = {**st, **tr, **ld};
  BF_TAKE(speed, r.score("speed_score"));
  m.speed_score = *speed;
  BF_TAKE(acc, r.score("accuracy_score"));
  m.accuracy_score = *acc;
  BF_TAKE(speed_src, r.get("speed_source", false));
  m.speed_source = *speed_src != nullptr;
  BF_TAKE(acc_src, r.get("accuracy_source", false));
  if (*acc_src) {
    if (!(*acc_src)->is_object()) return fail(where + ": \"accuracy_source\" must be an object");
    RowReader ar{**acc_src, where + ".accuracy_source"};
    BF_TAKE(lang, ar.text("language", false));
    m.accuracy_source = AccuracySource{*lang};
  }
  BF_TAKE(files, r.get("files", true));
  if (!(*files)->is_array()) return fail(where + ": \"files\" must be an array");
  size_t fi = 0;
  for (const auto& f : **files) {
    auto qf = parse_quant_file(f, fmt::format("{}.files[{}]", where, fi++));
    if (!qf) return fail(qf.error());
    m.files.push_back(std::move(*qf));
  }
  BF_TAKE(dq, r.text("default_quant", false));
  m.default_quant = *dq;
  BF_TAKE(rec, r.boolean("recommended", false));
  m.recommended = rec->value_or(false);
  BF_TAKE(rank, r.unsigned_int("recommended_rank", false, std::numeric_limits<std::uint32_t>::max()));
  if (*rank) m.recommended_rank = static_cast<std::uint32_t>(**rank);
#undef BF_TAKE
  return m;
}

// A duplicated key anywhere in the document is an error, not a silent overwrite.
Result<json> parse_without_duplicates(std::string_view text) {
  if (auto deep = check_json_nesting(text); !deep) return fail(std::move(deep.error()));
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: if (!open.empty()) open.pop_back(); break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("the catalog is not valid JSON");
  if (!duplicate.empty()) return fail(fmt::format("the key \"{}\" is given twice", duplicate));
  return doc;
}

std::string reduced_quant(std::string_view quant) {
  std::string out;
  for (char c : quant) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string repo_folder(std::string_view id) {
  auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// Keys in the IEEE 754 total order of 32-bit floats.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

bool catalog_model_allowed(std::string_view slug, std::string_view license) {
  std::string lower(license);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("cc-by-nc")) return false;
  if (slug == "medasr") return false;
  // The language suffix must follow the prefix: "moonshine-ar" itself is no language variant.
  if (slug.size() >= 10 && slug.starts_with("moonshine-")) {
    std::string_view rest = slug.substr(10);
    for (std::string_view tail : {"-ar", "-ja", "-ko", "-uk", "-vi", "-zh"})
      if (rest.ends_with(tail)) return false;
  }
  return true;
}

const QuantFile* default_quant_file(const std::vector<QuantFile>& files,
                                    const std::optional<std::string>& default_quant) {
  if (files.empty()) return nullptr;
  if (default_quant)
    for (const auto& f : files)
      if (f.quant == *default_quant) return &f;
  return &files.front();
}

std::optional<std::string> catalog_pack_id(const CatalogModel& row) {
  const QuantFile* def = default_quant_file(row.files, row.default_quant);
  std::string key = fmt::format("{}/{}", repo_folder(row.id), def ? def->filename : std::string());
  if (const LanguagePack* p = language_pack_by_file(key)) return std::string(p->pack_id);
  return std::nullopt;
}

std::string quant_file_id(const CatalogModel& row, const std::string& pack_id, const QuantFile& file) {
  const QuantFile* def = default_quant_file(row.files, row.default_quant);
  if (def && file.filename == def->filename) return pack_id;
  return fmt::format("{}-{}", pack_id, reduced_quant(file.quant));
}

std::string local_file_name(const std::string& file_id, const std::string& repo_filename) {
  if (repo_filename.ends_with(".gguf")) return file_id + ".gguf";
  if (repo_filename.ends_with(".bin")) return file_id + ".bin";
  return file_id;
}

CatalogEntry CatalogEntry::from_catalog(const CatalogModel& row, const std::string& pack_id) {
  CatalogEntry e;
  e.id = pack_id;
  e.name = row.name;
  e.description = row.description;
  e.files = row.files;
  for (auto& f : e.files) f.file_id = quant_file_id(row, pack_id, f);
  e.primary_languages = row.primary_languages;
  e.languages = row.languages;
  const QuantFile* def = default_quant_file(row.files, row.default_quant);
  e.source = ModelSource::hugging_face(row.id, row.revision.value_or("main"),
                                       def ? def->filename : std::string());
  e.architecture = row.architecture;
  e.supports_streaming = row.capabilities.streaming;
  e.supports_translation = row.capabilities.translate;
  e.supports_language_detection = row.capabilities.lang_detect;
  e.default_quant = row.default_quant;
  if (row.accuracy_source && row.accuracy_source->language)
    e.accuracy_language = row.accuracy_source->language;
  e.recommended_rank = row.recommended_rank;
  e.speed_score = row.speed_score ? *row.speed_score / 100.0f : 0.0f;
  e.accuracy_score = row.accuracy_score ? *row.accuracy_score / 100.0f : 0.0f;
  e.is_recommended = row.recommended;
  e.speed_measured = row.speed_source;
  e.engine_type = EngineType::TranscribeNative;
  return e;
}

Result<std::shared_ptr<const Catalog>> Catalog::parse(std::string_view text) {
  auto doc = parse_without_duplicates(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("the catalog must be a JSON object");
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return fail("the catalog lacks the array \"models\"");
  auto cat = std::make_shared<Catalog>();
  size_t index = 0;
  for (const auto& row : *models) {
    auto m = parse_row(row, index++);
    if (!m) return fail(m.error());
    cat->models_.push_back(std::move(*m));
  }
  for (const auto& row : cat->models_) {
    auto pack = catalog_pack_id(row);
    if (!pack) continue;
    if (catalog_model_allowed(row.slug, row.license))
      cat->entries_.push_back(CatalogEntry::from_catalog(row, *pack));
    // The index covers rows that the filter drops too.
    for (const auto& f : row.files) {
      PackFile p;
      p.repo_id = row.id;
      p.revision = row.revision.value_or("main");
      p.filename = f.filename;
      p.pack_id = *pack;
      p.file_id = quant_file_id(row, *pack, f);
      p.local_name = local_file_name(p.file_id, f.filename);
      p.sha256 = f.sha256;
      p.size_bytes = f.size_bytes;
      cat->pack_files_.push_back(std::move(p));
    }
  }
  for (const auto& e : cat->entries_)
    if (e.recommended_rank) cat->order_[e.id] = *e.recommended_rank;
  return std::shared_ptr<const Catalog>(std::move(cat));
}

std::shared_ptr<const Catalog> Catalog::embedded() {
  static const std::shared_ptr<const Catalog> cat = [] {
    auto parsed = Catalog::parse(embedded_catalog_text());
    if (!parsed) {
      std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema (%s)\n",
                   parsed.error().full().c_str());
      std::abort();
    }
    return *parsed;
  }();
  return cat;
}

std::uint32_t Catalog::model_order_rank(std::string_view id) const {
  auto it = order_.find(std::string(id));
  return it == order_.end() ? kUnranked : it->second;
}

std::optional<std::pair<const CatalogEntry*, const QuantFile*>> Catalog::find_catalog_quant(
    std::string_view name) const {
  for (const auto& e : entries_)
    for (const auto& f : e.files)
      if (local_file_name(f.file_id, f.filename) == name) return std::pair{&e, &f};
  return std::nullopt;
}

const PackFile* Catalog::verified_source(std::string_view model_id) const {
  for (const auto& p : pack_files_) {
    if (p.file_id != model_id && p.local_name != model_id) continue;
    if (p.file_id == p.pack_id && p.sha256) return &p;
    return nullptr;
  }
  return nullptr;
}

std::vector<std::string> Catalog::primary_languages_of(std::string_view model_id) const {
  for (const auto& p : pack_files_) {
    if (p.file_id != model_id) continue;
    for (const auto& m : models_)
      if (m.id == p.repo_id && catalog_pack_id(m) == p.pack_id) return m.primary_languages;
    break;
  }
  return {};
}

const std::vector<CatalogModel>& catalog_models() { return Catalog::embedded()->models(); }
const std::vector<CatalogEntry>& catalog_entries() { return Catalog::embedded()->entries(); }
const std::vector<PackFile>& pack_files() { return Catalog::embedded()->pack_files(); }
std::uint32_t model_order_rank(std::string_view id) { return Catalog::embedded()->model_order_rank(id); }

std::strong_ordering compare_models(const Catalog& catalog, const ModelInfo& a, const ModelInfo& b) {
  if (auto c = catalog.model_order_rank(a.id) <=> catalog.model_order_rank(b.id); c != 0) return c;
  if (a.is_recommended != b.is_recommended)
    return a.is_recommended ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = total_order_key(b.accuracy_score) <=> total_order_key(a.accuracy_score); c != 0) return c;
  if (auto c = total_order_key(b.speed_score) <=> total_order_key(a.speed_score); c != 0) return c;
  int c = a.name.compare(b.name);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater
                                                    : std::strong_ordering::equal;
}

std::strong_ordering compare_models(const ModelInfo& a, const ModelInfo& b) {
  return compare_models(*Catalog::embedded(), a, b);
}

}  // namespace bf::models
