#include "types/descriptors.hpp"

#include <fmt/format.h>

namespace bf::commands::types {

// ---- ModelSource ----

ojson Describe<models::ModelSource>::encode(const models::ModelSource& s) {
  if (s.kind == models::ModelSource::Kind::Local) return "Local";
  ojson inner = ojson::object();
  inner["repo_id"] = s.repo_id;
  inner["revision"] = s.revision;
  inner["file"] = s.file;
  ojson out = ojson::object();
  out["HuggingFace"] = std::move(inner);
  return out;
}

Result<models::ModelSource> Describe<models::ModelSource>::decode(const ojson& j) {
  static constexpr std::string_view names[] = {"HuggingFace", "Local"};
  std::string tag;
  const ojson* inner = nullptr;
  if (j.is_string()) {
    tag = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1) {
    tag = j.begin().key();
    inner = &j.begin().value();
  } else if (j.is_object()) {
    return fail(invalid_value(j, "map with a single key"));
  } else {
    return fail(invalid_type(j, "string or map"));
  }
  if (tag == "Local") {
    if (inner && !inner->is_null()) return fail(invalid_type(*inner, "unit variant"));
    return models::ModelSource::local();
  }
  if (tag != "HuggingFace") return fail(unknown_variant(tag, names, 2));
  if (!inner) return fail(invalid_type(j, "struct variant"));
  if (!inner->is_object()) return fail(invalid_type(*inner, "struct variant ModelSource::HuggingFace"));
  models::ModelSource s;
  s.kind = models::ModelSource::Kind::HuggingFace;
  for (auto [key, slot] : {std::pair<const char*, std::string*>{"repo_id", &s.repo_id},
                           {"revision", &s.revision},
                           {"file", &s.file}}) {
    auto it = inner->find(key);
    if (it == inner->end()) return fail(missing_field(key));
    auto v = types::decode<std::string>(*it);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  return s;
}

void Describe<models::ModelSource>::describe(TypeRegistry&, TypeDescription& d) {
  d.kind = TypeDescription::Kind::Union;
  d.tagging = TypeDescription::Tagging::External;
  VariantDescription hf{"HuggingFace", {}, {}};
  for (const char* f : {"repo_id", "revision", "file"}) hf.fields.push_back({f, {}, false, false, Shape::prim("string")});
  d.variants = {hf, VariantDescription{"Local", {}, {}}};
}

// ---- HistoryUpdatePayload ----

namespace {
constexpr std::string_view kActions[] = {"added", "updated", "deleted", "toggled", "cleared"};
}

ojson Describe<HistoryUpdatePayload>::encode(const HistoryUpdatePayload& p) {
  using A = HistoryUpdatePayload::Action;
  ojson out = ojson::object();
  out["action"] = std::string(kActions[static_cast<std::size_t>(p.action)]);
  switch (p.action) {
    case A::added:
    case A::updated: out["entry"] = types::encode(p.entry); break;
    case A::deleted:
    case A::toggled: out["id"] = p.id; break;
    case A::cleared: break;
  }
  return out;
}

Result<HistoryUpdatePayload> Describe<HistoryUpdatePayload>::decode(const ojson& j) {
  using A = HistoryUpdatePayload::Action;
  if (!j.is_object()) return fail(invalid_type(j, "internally tagged enum HistoryUpdatePayload"));
  auto tag = j.find("action");
  if (tag == j.end()) return fail(missing_field("action"));
  if (!tag->is_string()) return fail(invalid_type(*tag, "variant identifier"));
  const auto& text = tag->get_ref<const std::string&>();
  HistoryUpdatePayload p;
  std::size_t i = 0;
  while (i < std::size(kActions) && kActions[i] != text) ++i;
  if (i == std::size(kActions)) return fail(unknown_variant(text, kActions, std::size(kActions)));
  p.action = static_cast<A>(i);
  if (p.action == A::added || p.action == A::updated) {
    auto it = j.find("entry");
    if (it == j.end()) return fail(missing_field("entry"));
    auto e = types::decode<HistoryEntry>(*it);
    if (!e) return fail(e.error());
    p.entry = std::move(*e);
  } else if (p.action == A::deleted || p.action == A::toggled) {
    auto it = j.find("id");
    if (it == j.end()) return fail(missing_field("id"));
    auto id = types::decode<std::int64_t>(*it);
    if (!id) return fail(id.error());
    p.id = *id;
  }
  return p;
}

void Describe<HistoryUpdatePayload>::describe(TypeRegistry& r, TypeDescription& d) {
  d.kind = TypeDescription::Kind::Union;
  d.tagging = TypeDescription::Tagging::Internal;
  d.tag = "action";
  Shape entry = shape_of<HistoryEntry>(r);
  for (auto name : kActions) {
    VariantDescription v{std::string(name), {}, {}};
    if (name == "added" || name == "updated") v.fields.push_back({"entry", {}, false, false, entry});
    if (name == "deleted" || name == "toggled") v.fields.push_back({"id", {}, false, false, Shape::prim("i64")});
    d.variants.push_back(std::move(v));
  }
}

// ---- The whole set ----

void register_all_types(TypeRegistry& r) {
  // Records first (each registers what it refers to), then the unions that no record names.
  (void)type_description<settings::AppSettings>(r);
  (void)type_description<PaginatedHistory>(r);
  (void)type_description<HistoryUpdatePayload>(r);
  (void)type_description<UsageRange>(r);
  (void)type_description<UsageOverview>(r);
  (void)type_description<ScribeStateEvent>(r);
  (void)type_description<ScribeCheckIn>(r);
  (void)type_description<ScribeInterruptedEvent>(r);
  (void)type_description<ScribeDevices>(r);
  (void)type_description<MeetingListEntry>(r);
  (void)type_description<ScribeSettingsPatch>(r);
  (void)type_description<DestinationPlan>(r);
  (void)type_description<MoveReport>(r);
  (void)type_description<MeetingPackView>(r);
  (void)type_description<SpeakersView>(r);
  (void)type_description<ReadStateEvent>(r);
  (void)type_description<ReadVoiceDownloadProgress>(r);
  (void)type_description<ReadVoice>(r);
  (void)type_description<ReadCatalogVoice>(r);
  (void)type_description<NaturalVoicesStatus>(r);
  (void)type_description<StreamTextEvent>(r);
  (void)type_description<StreamPhaseEvent>(r);
  (void)type_description<models::ModelInfo>(r);
  (void)type_description<ModelLoadStatus>(r);
  (void)type_description<AvailableAccelerators>(r);
  (void)type_description<LanguagePackChoice>(r);
  (void)type_description<AudioDevice>(r);
  (void)type_description<WindowsMicrophonePermissionStatus>(r);
  (void)type_description<CustomSounds>(r);
  (void)type_description<StorageReport>(r);
  (void)type_description<ResourcesFolder>(r);
  (void)type_description<LiveUsage>(r);
  (void)type_description<SecureInputStatus>(r);
  (void)type_description<KeyboardDiagnosticReport>(r);
  (void)type_description<BindingResponse>(r);
  (void)type_description<ImplementationChangeResult>(r);
  (void)type_description<TranslatorProgress>(r);
  (void)type_description<TranslatorStatus>(r);
  (void)type_description<UpdateProgress>(r);
  (void)type_description<UpdateInfo>(r);
  (void)type_description<FixBoxShow>(r);
  (void)type_description<LearnedFix>(r);
  (void)type_description<settings::LLMPrompt>(r);
}

ojson settings_for_page(const settings::AppSettings& s) {
  ojson out = encode(s);
  auto& keys = out["post_process_api_keys"];
  for (auto& [provider, key] : keys.items())
    key = key.is_string() && !key.get_ref<const std::string&>().empty() ? std::string(kMaskedApiKey) : std::string();
  return out;
}

}  // namespace bf::commands::types
