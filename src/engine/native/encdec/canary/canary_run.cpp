// A canary run: the languages and the task turned into the prompt of the model's format
// ("canary": five ids; "canary2": nine or ten), then the shared greedy decode, and the text
// without control pieces as the one segment.
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/canary/canary.hpp"

namespace transcribe::canary {
namespace {

constexpr const char* kTag = "canary";

constexpr encdec::AedRunTexts kTexts{
    kTag,
    "canary run: model has no MelFrontend",
    "canary run: MelFrontend::compute failed (%s)",
    "canary run: ggml_backend_sched_new failed",
    "canary run: compute context allocation failed \xE2\x80\x94 out of memory.",
    "canary run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "canary run: encoder compute failed (%d)",
    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out of memory. "
    "Lower transcribe_session_params.n_ctx or shorten the audio.",
    "canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.",
    "canary run: build_cross_kv_graph failed",
    "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.",
    "canary run: cross_kv compute failed (%d)",
    "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.",
    "canary run: build_decoder_graph_kv (prompt) failed",
    "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory.",
    "canary run: decoder prompt compute failed (%d)",
    "canary run: KV cache full at n_past=%d",
    "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.",
    "canary run: build_step_graph failed",
    "canary run: step graph allocation failed \xE2\x80\x94 out of memory.",
    nullptr,
    "canary run: hit max_n_kv=%d at n_past=%d",
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != canary_ops() || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<CanaryModel*>(model);
  auto s = std::make_unique<CanarySession>();
  s->model = model;
  encdec::init_session(*s, params);
  // A cache shorter than the prompt could not even take the prompt pass.
  const int need = prompt_length(m);
  if (s->n_ctx > 0 && s->n_ctx < need) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary session: n_ctx=%d is smaller than the %d-id prompt", s->n_ctx, need);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

void finish_run(encdec::AedSession& s, const CanaryModel& m, const std::vector<int32_t>& tokens, int64_t decode_start,
                bool keep_special) {
  s.decode_us = decode_start > 0 ? family::now_us() - decode_start : 0;
  if (tokens.empty()) return;
  std::vector<int32_t> ids;
  for (int32_t id : tokens)
    if (keep_special || !m.tok.is_control(id)) ids.push_back(id);
  std::string text = m.tok.decode(ids);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  ResultSet& r = s.result;
  Segment seg;
  seg.text = text;
  r.segments.push_back(std::move(seg));
  r.raw_text = m.tok.decode(tokens);
  r.full_text = text;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.present = 1;
}

// The encoder's stages: the input and position table, the subsampling, blocks 0, L / 2 and
// L - 1, the encoder's own output and the one the decoder reads; of the prompt pass, the
// attention and feed-forward outputs of the decoder's first, middle and last layers.
encdec::AedDumpTaps dump_taps(const encdec::AedModel& m) {
  encdec::AedDumpTaps t;
  t.encoder = {{"mel.in", "encoder.mel", "enc.mel.in"},
               {"pos_emb.in", "encoder.pos_emb", "enc.pos_emb"},
               {"enc.pre_encode.out", "encoder.pre_encode", ""}};
  for (int i : first_mid_last(static_cast<int>(m.w.enc.size())))
    t.encoder.push_back({"enc.block." + std::to_string(i) + ".out", "encoder.block" + std::to_string(i) + ".out", ""});
  t.encoder.push_back({"enc.native", "encoder.native_out", ""});
  t.encoder.push_back({"enc.final", "encoder.final", ""});
  for (int l : first_mid_last(static_cast<int>(m.w.dec.size()))) {
    if (l > 63) break;
    const std::string at = "dec.layer." + std::to_string(l) + ".", stage = "decoder.layer" + std::to_string(l) + ".";
    for (const char* part : {"self_attn", "cross_attn", "ffn"}) t.prompt.push_back({at + part + ".out", stage + part, ""});
  }
  return t;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanarySession*>(session);
  if (s.model == nullptr || s.amodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryModel*>(s.model);
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const char* src = (p != nullptr && p->language != nullptr) ? p->language : "en";
  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  const char* tgt = translate && p->target_language != nullptr ? p->target_language : src;
  const int32_t src_id = lang_token_id(m, src), tgt_id = lang_token_id(m, tgt);
  if (src_id < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)", src,
               m.lang_codes.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (tgt_id < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)", tgt,
               m.lang_codes.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (translate && !translation_pair_advertised(m, src, tgt)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", src, tgt);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const bool pnc = p == nullptr || p->pnc != TRANSCRIBE_CONTROL_OFF;
  const std::vector<int32_t> prompt = m.prompt_format == "canary2"
                                          ? build_prompt_canary2(m, src_id, tgt_id, pnc)
                                          : build_prompt_canary(m, src_id, tgt_id, translate ? "translate" : "asr", pnc);
  if (prompt.empty()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", m.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  encdec::AedDecodeOutcome out;
  int64_t decode_start = 0;
  const encdec::AedDumpTaps taps = dump_taps(s.amodel());
  const transcribe_status st = encdec::run_greedy(s, pcm, n, prompt, kTexts, out, &decode_start, &taps);
  const bool keep_special = p != nullptr && p->keep_special_tokens != 0;
  if (st == TRANSCRIBE_ERR_ABORTED) {
    finish_run(s, m, out.tokens, decode_start, keep_special);
    return st;
  }
  if (st != TRANSCRIBE_OK) return st;
  if (!out.reached_eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN,
               "canary run: output truncated at %zu tokens — decode reached the generation budget / decoder context "
               "(%d) before end-of-stream; the transcript may be incomplete.",
               out.tokens.size(), encdec::cache_positions(s));
  }
  finish_run(s, m, out.tokens, decode_start, keep_special);
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "canary", &load,   &session_init, &run,    nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,       nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* canary_ops() { return &kOps; }
bool register_canary_arch() { return register_arch(&kOps); }

int32_t lang_token_id(const CanaryModel& m, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < m.lang_codes.size(); ++i)
    if (m.lang_codes[i] == code) return m.lang_ids[i];
  return -1;
}

bool translation_pair_advertised(const CanaryModel& m, const char* src, const char* tgt) {
  if (m.pairs.empty()) return true;
  if (src == nullptr || tgt == nullptr || !*src || !*tgt) return false;
  const std::string pair = std::string(src) + ">" + tgt;
  return std::find(m.pairs.begin(), m.pairs.end(), pair) != m.pairs.end();
}

std::vector<int32_t> build_prompt_canary(const CanaryModel& m, int32_t src, int32_t tgt, const std::string& task,
                                         bool pnc) {
  const CanarySpecial& s = m.special;
  const int32_t pnc_id = pnc ? s.pnc : s.nopnc;
  if (s.startoftranscript < 0 || (s.transcribe < 0 && s.translate < 0) || pnc_id < 0) return {};
  const int32_t task_id = (task == "translate" || src != tgt) && s.translate >= 0 ? s.translate : s.transcribe;
  return {s.startoftranscript, src, task_id, tgt, pnc_id};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc) {
  const CanarySpecial& s = m.special;
  std::vector<int32_t> p;
  if (m.single_sp) p.push_back(m.tok.find_token("\xE2\x96\x81"));
  for (int32_t id : {s.startofcontext, s.startoftranscript, m.tok.find_token("<|emo:undefined|>"), src, tgt,
                     pnc ? s.pnc : s.nopnc, s.noitn, s.notimestamp, s.nodiarize})
    p.push_back(id);
  for (int32_t id : p)
    if (id < 0) return {};
  return p;
}

int prompt_length(const CanaryModel& m) { return m.prompt_format == "canary2" ? (m.single_sp ? 10 : 9) : 5; }

}  // namespace transcribe::canary
