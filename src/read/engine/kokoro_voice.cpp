// Loading natural voices and rendering sentences with them. One process-wide model cache slot
// keeps the last model's session, shared by every voice made from that file.
#include "read/engine/kokoro_voice.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/onnx/core/session.hpp"
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/hindi.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/npy.hpp"
#include "read/engine/g2p/spanish.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace fs = std::filesystem;

class KokoroSession {
 public:
  std::mutex mu;
  bf::onnx::Session session;
  std::string ids_name, style_name, speed_name;
  fs::path path;
};

namespace {

struct CacheSlot {
  std::mutex mu;
  std::optional<fs::path> path;
  std::shared_ptr<KokoroSession> session;
};
CacheSlot& cache() {
  static CacheSlot slot;
  return slot;
}

const std::unordered_map<char32_t, std::int64_t>& vocab_map() {
  static const std::unordered_map<char32_t, std::int64_t> m = [] {
    const std::pair<std::int64_t, char32_t> table[] = {
        {1, U';'}, {2, U':'}, {3, U','}, {4, U'.'}, {5, U'!'}, {6, U'?'}, {9, U'\u2014'}, {10, U'\u2026'},
        {11, U'"'}, {12, U'('}, {13, U')'}, {14, U'\u201C'}, {15, U'\u201D'}, {16, U' '}, {17, U'\u0303'},
        {18, U'\u02A3'}, {19, U'\u02A5'}, {20, U'\u02A6'}, {21, U'\u02A8'}, {22, U'\u1D5D'}, {23, U'\uAB67'},
        {24, U'A'}, {25, U'I'}, {31, U'O'}, {33, U'Q'}, {35, U'S'}, {36, U'T'}, {39, U'W'}, {41, U'Y'},
        {42, U'\u1D4A'}, {43, U'a'}, {44, U'b'}, {45, U'c'}, {46, U'd'}, {47, U'e'}, {48, U'f'}, {50, U'h'},
        {51, U'i'}, {52, U'j'}, {53, U'k'}, {54, U'l'}, {55, U'm'}, {56, U'n'}, {57, U'o'}, {58, U'p'},
        {59, U'q'}, {60, U'r'}, {61, U's'}, {62, U't'}, {63, U'u'}, {64, U'v'}, {65, U'w'}, {66, U'x'},
        {67, U'y'}, {68, U'z'}, {69, U'\u0251'}, {70, U'\u0250'}, {71, U'\u0252'}, {72, U'\u00E6'},
        {75, U'\u03B2'}, {76, U'\u0254'}, {77, U'\u0255'}, {78, U'\u00E7'}, {80, U'\u0256'}, {81, U'\u00F0'},
        {82, U'\u02A4'}, {83, U'\u0259'}, {85, U'\u025A'}, {86, U'\u025B'}, {87, U'\u025C'}, {90, U'\u025F'},
        {92, U'\u0261'}, {99, U'\u0265'}, {101, U'\u0268'}, {102, U'\u026A'}, {103, U'\u029D'}, {110, U'\u026F'},
        {111, U'\u0270'}, {112, U'\u014B'}, {113, U'\u0273'}, {114, U'\u0272'}, {115, U'\u0274'}, {116, U'\u00F8'},
        {118, U'\u0278'}, {119, U'\u03B8'}, {120, U'\u0153'}, {123, U'\u0279'}, {125, U'\u027E'}, {126, U'\u027B'},
        {128, U'\u0281'}, {129, U'\u027D'}, {130, U'\u0282'}, {131, U'\u0283'}, {132, U'\u0288'}, {133, U'\u02A7'},
        {135, U'\u028A'}, {136, U'\u028B'}, {138, U'\u028C'}, {139, U'\u0263'}, {140, U'\u0264'}, {142, U'\u03C7'},
        {143, U'\u028E'}, {147, U'\u0292'}, {148, U'\u0294'}, {156, U'\u02C8'}, {157, U'\u02CC'}, {158, U'\u02D0'},
        {162, U'\u02B0'}, {164, U'\u02B2'}, {169, U'\u2193'}, {171, U'\u2192'}, {172, U'\u2197'}, {173, U'\u2198'},
        {177, U'\u1D7B'},
    };
    std::unordered_map<char32_t, std::int64_t> r;
    for (auto [id, c] : table) r.emplace(c, id);
    return r;
  }();
  return m;
}

bool is_hebrew_letter(char32_t c) { return c >= 0x05D0 && c <= 0x05EA; }

// Binds the three inputs by their usual names when the model declares them, else by position,
// and checks their element types and ranks: a model that declares them in another order or
// shape is refused at load instead of running with wrong tensors.
std::expected<void, std::string> bind_inputs(KokoroSession& ks) {
  const auto& in = ks.session.inputs();
  const auto& out = ks.session.outputs();
  if (in.size() < 3) return std::unexpected(fmt::format("the model declares {} inputs, it needs 3", in.size()));
  if (out.empty()) return std::unexpected("the model declares no output");
  auto find = [&](std::initializer_list<std::string_view> names) -> const bf::onnx::ValueInfo* {
    for (auto n : names)
      if (auto* v = ks.session.input(n)) return v;
    return nullptr;
  };
  const auto* ids = find({"input_ids", "tokens"});
  const auto* style = find({"style", "ref_s"});
  const auto* speed = find({"speed"});
  if (!(ids && style && speed)) {
    ids = &in[0];
    style = &in[1];
    speed = &in[2];
  }
  auto check = [](const bf::onnx::ValueInfo& v, ONNXTensorElementDataType want, std::size_t rank, const char* what)
      -> std::expected<void, std::string> {
    if (!v.is_tensor || v.element != want || v.shape.size() != rank)
      return std::unexpected(fmt::format("input '{}' ({}) is {}, not {}", v.name, what, v.type,
                                         rank == 2 && want == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? "int64 [1, n]"
                                         : rank == 2 ? "float [1, 256]" : "float [1]"));
    return {};
  };
  if (auto r = check(*ids, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2, "token ids"); !r) return r;
  if (auto r = check(*style, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2, "style"); !r) return r;
  if (style->shape[1] != -1 && style->shape[1] != 256)
    return std::unexpected(fmt::format("input '{}' (style) is {}, not float [1, 256]", style->name, style->type));
  if (auto r = check(*speed, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1, "speed"); !r) return r;
  ks.ids_name = ids->name;
  ks.style_name = style->name;
  ks.speed_name = speed->name;
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::optional<KokoroVoiceName> parse_kokoro_voice_name(std::string_view name) {
  const auto us = name.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  const std::string_view head = name.substr(0, us), word = name.substr(us + 1);
  if (head.size() != 2) return std::nullopt;
  KokoroVoiceName v;
  switch (head[0]) {
    case 'a': v.language = KokoroLanguage::AmericanEnglish; v.language_tag = "en-US"; break;
    case 'b': v.language = KokoroLanguage::BritishEnglish; v.language_tag = "en-GB"; break;
    case 'e': v.language = KokoroLanguage::Spanish; v.language_tag = "es-ES"; break;
    case 'f': v.language = KokoroLanguage::NeedsEspeakFr; v.language_tag = "fr-FR"; break;
    case 'h': v.language = KokoroLanguage::Hindi; v.language_tag = "hi-IN"; break;
    case 'i': v.language = KokoroLanguage::NeedsEspeakIt; v.language_tag = "it-IT"; break;
    case 'p': v.language = KokoroLanguage::NeedsEspeakPtBr; v.language_tag = "pt-BR"; break;
    default: return std::nullopt;
  }
  if (head[1] != 'f' && head[1] != 'm') return std::nullopt;
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  v.name = std::string(name);
  v.display = std::string(word);
  v.display[0] = static_cast<char>(v.display[0] - 32);
  v.female = head[1] == 'f';
  return v;
}

std::optional<std::int64_t> kokoro_vocab(char32_t symbol) {
  const auto& m = vocab_map();
  auto it = m.find(symbol);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::vector<std::int64_t> kokoro_ids(std::string_view phonemes) {
  std::vector<std::int64_t> ids;
  for (char32_t c : uni::decode(phonemes))
    if (auto id = kokoro_vocab(c)) ids.push_back(*id);
  return ids;
}

std::vector<std::vector<std::int64_t>> kokoro_chunks(const std::vector<std::int64_t>& ids) {
  constexpr std::size_t W = 510;
  std::vector<std::vector<std::int64_t>> out;
  if (ids.size() <= W) {
    if (!ids.empty()) out.push_back(ids);
    return out;
  }
  std::size_t s = 0;
  while (ids.size() - s > W) {
    std::size_t cut = 0;
    for (std::size_t p = W - 1; p >= 1; --p)
      if (ids[s + p] == 16) {
        cut = p;
        break;
      }
    const std::size_t len = cut ? cut : W;
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(s), ids.begin() + static_cast<std::ptrdiff_t>(s + len));
    s += len;
    while (s < ids.size() && ids[s] == 16) ++s;
  }
  if (s < ids.size()) out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(s), ids.end());
  return out;
}

VoiceResult<SentenceAudio> KokoroVoice::synthesize(std::string_view sentence, float speed) {
  const std::u32string trimmed = uni::trim(uni::decode(sentence));
  if (trimmed.empty()) return std::unexpected(ReadError::empty());
  const std::string text = uni::encode(trimmed);
  if (std::any_of(trimmed.begin(), trimmed.end(), is_hebrew_letter)) {
    if (!auto_voice_) {
      auto v = system_voice_for_id("system:auto");
      if (!v) return std::unexpected(v.error());
      auto_voice_ = std::move(*v);
    }
    return auto_voice_->synthesize(text, speed);
  }
  std::string phonemes;
  switch (front_end_) {
    case KokoroLanguage::Spanish: phonemes = spanish_front_end(text); break;
    case KokoroLanguage::Hindi: phonemes = hindi_front_end(text, english_.get()); break;
    default: phonemes = english_ ? english_->phonemize(text) : std::string(); break;
  }
  const auto ids = kokoro_ids(phonemes);
  if (std::all_of(ids.begin(), ids.end(), [](std::int64_t id) { return id == 16; }))
    return std::unexpected(ReadError::empty());
  const float sp = std::isnan(speed) ? 1.0f : std::clamp(speed, 0.5f, 2.0f);
  std::vector<float> samples;
  for (const auto& chunk : kokoro_chunks(ids)) {
    const std::size_t n = chunk.size();
    const std::size_t r = std::max<std::size_t>(std::min(style_rows_, n), 1) - 1;
    std::vector<std::int64_t> padded;
    padded.reserve(n + 2);
    padded.push_back(0);
    padded.insert(padded.end(), chunk.begin(), chunk.end());
    padded.push_back(0);
    auto t_ids = bf::onnx::tensor_i64(padded, {1, static_cast<std::int64_t>(n + 2)});
    auto t_style = bf::onnx::tensor_f32(std::span<const float>(style_.data() + r * 256, 256), {1, 256});
    const float spv[1] = {sp};
    auto t_speed = bf::onnx::tensor_f32(spv, {1});
    if (!t_ids) return std::unexpected(ReadError::inference(t_ids.error().message));
    if (!t_style) return std::unexpected(ReadError::inference(t_style.error().message));
    if (!t_speed) return std::unexpected(ReadError::inference(t_speed.error().message));
    std::lock_guard g(session_->mu);
    bf::onnx::Inputs in;
    in.emplace_back(session_->ids_name, std::move(*t_ids));
    in.emplace_back(session_->style_name, std::move(*t_style));
    in.emplace_back(session_->speed_name, std::move(*t_speed));
    auto out = session_->session.run(std::move(in));
    if (!out) return std::unexpected(ReadError::inference(out.error().message));
    Ort::Value* first = out->at(0);
    if (!first) return std::unexpected(ReadError::inference("the model gave no output"));
    auto view = bf::onnx::view_f32(*first);
    if (!view) return std::unexpected(ReadError::inference(view.error().message));
    samples.insert(samples.end(), view->data, view->data + view->count);
  }
  if (samples.empty()) return std::unexpected(ReadError::empty());
  return make_sentence_audio(std::move(samples), text, 24000);
}

std::expected<std::shared_ptr<const EnglishG2p>, std::string> english_resources(bool british) {
  struct Slot {
    std::once_flag once;
    std::expected<std::shared_ptr<const EnglishG2p>, std::string> value = std::unexpected(std::string("not loaded"));
  };
  static Slot slots[2];
  Slot& s = slots[british ? 1 : 0];
  std::call_once(s.once, [&] {
    auto lex = load_english_lexicon(british);
    if (!lex) {
      s.value = std::unexpected(lex.error());
      return;
    }
    s.value = std::make_shared<const EnglishG2p>(*lex, load_bart_fallback(british));
  });
  return s.value;
}

VoiceResult<std::unique_ptr<KokoroVoice>> load_kokoro_voice(std::string voice_id, std::string_view voice_name,
                                                            const fs::path& model_path, const fs::path& pack_path) {
  std::string_view nm = voice_name;
  if (nm.starts_with("kokoro:")) nm.remove_prefix(7);
  const std::string name(nm);
  auto parsed = parse_kokoro_voice_name(name);
  if (!parsed) return std::unexpected(ReadError::voice_load(fmt::format("unknown Kokoro voice '{}'", name)));
  std::error_code ec;
  if (!fs::is_regular_file(pack_path, ec)) return std::unexpected(ReadError::voice_missing(pack_path.string()));
  std::shared_ptr<const EnglishG2p> english;
  switch (parsed->language) {
    case KokoroLanguage::AmericanEnglish:
    case KokoroLanguage::BritishEnglish:
    case KokoroLanguage::Hindi: {
      auto r = english_resources(parsed->language == KokoroLanguage::BritishEnglish);
      if (!r) return std::unexpected(ReadError::voice_load(r.error()));
      english = *r;
      break;
    }
    case KokoroLanguage::Spanish: break;
    default:
      return std::unexpected(
          ReadError::voice_load(fmt::format("voice '{}' needs espeak-ng, which this build leaves out", name)));
  }
  auto zip = ZipArchive::open_file(pack_path);
  if (!zip) {
    if (!fs::exists(pack_path, ec)) return std::unexpected(ReadError::voice_missing(pack_path.string()));
    return std::unexpected(ReadError::voice_load(fmt::format("{}: {}", pack_path.string(), zip.error())));
  }
  auto read = zip->read_entry(name + ".npy");
  if (!read) return std::unexpected(ReadError::voice_load(fmt::format("{}: {}", pack_path.string(), read.error())));
  auto& entry = *read;
  if (!entry)
    return std::unexpected(ReadError::voice_load(fmt::format("voice '{}' is not in {}", name, pack_path.string())));
  auto arr = read_npy_f32(*entry);
  if (!arr) return std::unexpected(ReadError::voice_load(fmt::format("voice '{}': {}", name, arr.error())));
  if (arr->shape.empty() || arr->shape[0] < 1 ||
      arr->data.size() != static_cast<unsigned __int128>(arr->shape[0]) * 256)
    return std::unexpected(
        ReadError::voice_load(fmt::format("voice '{}' has shape {}", name, shape_list(arr->shape))));

  std::shared_ptr<KokoroSession> session;
  {
    auto& slot = cache();
    std::lock_guard g(slot.mu);
    if (slot.path && slot.session && same_path(*slot.path, model_path)) {
      session = slot.session;
    } else {
      if (!fs::exists(model_path, ec)) return std::unexpected(ReadError::voice_missing(model_path.string()));
      auto s = bf::onnx::Session::create(model_path);
      if (!s) return std::unexpected(ReadError::voice_load(fmt::format("{}: {}", model_path.string(), s.error().message)));
      auto ks = std::make_shared<KokoroSession>();
      ks->session = std::move(*s);
      ks->path = model_path;
      if (auto b = bind_inputs(*ks); !b)
        return std::unexpected(ReadError::voice_load(fmt::format("{}: {}", model_path.string(), b.error())));
      slot.path = model_path;
      slot.session = ks;
      session = std::move(ks);
    }
  }
  auto v = std::unique_ptr<KokoroVoice>(new KokoroVoice());
  v->front_end_ = parsed->language;
  v->english_ = std::move(english);
  v->style_rows_ = static_cast<std::size_t>(arr->shape[0]);
  v->style_ = std::move(arr->data);
  v->id_ = std::move(voice_id);
  v->session_ = std::move(session);
  return v;
}

void clear_kokoro_cache() {
  auto& slot = cache();
  std::lock_guard g(slot.mu);
  slot.path.reset();
  slot.session.reset();
}

}  // namespace bf::read
