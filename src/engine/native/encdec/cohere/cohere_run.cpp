// A cohere_asr run: the ten-token prompt in the run's language, the shared greedy decode, and
// the decoded text (one leading space removed) as the one segment.
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"

namespace transcribe::cohere {
namespace {

constexpr const char* kTag = "cohere";

constexpr encdec::AedRunTexts kTexts{
    kTag,
    "cohere run: model has no MelFrontend (load skipped?)",
    "cohere run: MelFrontend::compute failed (%s)",
    "cohere run: ggml_backend_sched_new failed",
    "cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.",
    "cohere run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "cohere run: encoder graph compute failed (%d)",
    "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or "
    "shorten the audio.",
    "cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.",
    "cohere run: build_cross_kv_graph failed",
    "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.",
    "cohere run: cross_kv compute failed (%d)",
    "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.",
    "cohere run: build_decoder_graph_kv (prompt) failed",
    "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory.",
    "cohere run: decoder prompt compute failed (%d)",
    nullptr,
    "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.",
    "cohere run: build_step_graph failed",
    "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.",
    "cohere run: step compute failed (%d, n_past=%d)",
    nullptr,
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != cohere_ops() || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<CohereSession>();
  s->model = model;
  encdec::init_session(*s, params);
  // A cache shorter than the prompt could not even take the prompt pass.
  if (s->n_ctx > 0 && s->n_ctx < kPromptLength) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere session: n_ctx=%d is smaller than the %d-id prompt", s->n_ctx, kPromptLength);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

void finish_result(encdec::AedSession& s, const CohereModel& m, const std::vector<int32_t>& tokens, int64_t start) {
  s.decode_us = start > 0 ? family::now_us() - start : 0;
  if (tokens.empty()) return;
  ResultSet& r = s.result;
  r.raw_text = m.tok.decode(tokens);
  r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
  Segment seg;
  seg.text = r.full_text;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.present = 1;
}

// The encoder's stages (blocks 0, L / 2 - 1 and L - 1; its own output, then the projection to
// the decoder's width) and the prompt pass's embeddings, blocks, norm and logits.
encdec::AedDumpTaps dump_taps(const encdec::AedModel& m) {
  encdec::AedDumpTaps t;
  t.encoder = {{"mel.in", "encoder.mel", "enc.mel.in"},
               {"pos_emb.in", "encoder.pos_emb", "enc.pos_emb"},
               {"enc.pre_encode.out", "encoder.pre_encode", ""}};
  const int L = static_cast<int>(m.w.enc.size());
  int last_tapped = -1;
  for (int i : {0, L / 2 - 1, L - 1}) {
    if (i <= last_tapped) continue;
    last_tapped = i;
    const char* stage = i == 0 ? "encoder.block0.out" : i == L - 1 ? "encoder.block_last.out" : "encoder.block_mid.out";
    t.encoder.push_back({"enc.block." + std::to_string(i) + ".out", stage, ""});
  }
  t.encoder.push_back({"enc.native", "encoder.final", "enc.final"});
  if (m.w.proj_w != nullptr) t.encoder.push_back({"enc.final", "encoder.enc_dec_proj", "enc_dec_proj.out"});
  t.prompt = {{"dec.token_emb", "decoder.embedding", ""},
              {"dec.pos_emb", "decoder.position_embedding", ""},
              {"dec.embed_norm", "decoder.embed_norm", ""}};
  for (size_t l = 0; l < m.w.dec.size(); ++l)
    t.prompt.push_back({"dec.block." + std::to_string(l) + ".out", "decoder.block" + std::to_string(l) + ".out", ""});
  t.prompt.push_back({"dec.out_before_head", "decoder.out_before_head", ""});
  t.prompt.push_back({"dec.logits_raw", "decoder.logits_raw", ""});
  t.prompt.push_back({"dec.logits", "decoder.logits", ""});
  return t;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CohereSession*>(session);
  if (s.model == nullptr || s.amodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CohereModel*>(s.model);
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const std::vector<int32_t> prompt = build_prompt(m, p != nullptr ? p->language : nullptr);
  if (prompt.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  encdec::AedDecodeOutcome out;
  int64_t start = 0;
  const encdec::AedDumpTaps taps = dump_taps(s.amodel());
  const transcribe_status st = encdec::run_greedy(s, pcm, n, prompt, kTexts, out, &start, &taps);
  // An abort, or a failed step graph after the first tokens, keeps the text decoded so far.
  if (st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_ABORTED || !out.tokens.empty()) finish_result(s, m, out.tokens, start);
    return st;
  }
  if (!out.reached_eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN,
               "cohere run: output truncated at %zu tokens — decode reached the context/budget before end-of-stream; "
               "transcript may be incomplete.",
               out.tokens.size());
  }
  finish_result(s, m, out.tokens, start);
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "cohere_asr", &load,   &session_init, &run,    nullptr, nullptr, nullptr,
    nullptr,      nullptr, nullptr,       nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* cohere_ops() { return &kOps; }
bool register_cohere_arch() { return register_arch(&kOps); }

std::vector<int32_t> build_prompt(const CohereModel& m, const char* language) {
  const std::string lang = std::string("<|") + (language != nullptr && *language ? language : "en") + "|>";
  std::vector<int32_t> ids;
  for (const std::string& piece : {std::string("\xE2\x96\x81"), std::string("<|startofcontext|>"),
                                   std::string("<|startoftranscript|>"), std::string("<|emo:undefined|>"), lang, lang,
                                   std::string("<|pnc|>"), std::string("<|noitn|>"), std::string("<|notimestamp|>"),
                                   std::string("<|nodiarize|>")}) {
    const int32_t id = m.tok.find_token(piece);
    if (id < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", piece.c_str());
      return {};
    }
    ids.push_back(id);
  }
  return ids;
}

}  // namespace transcribe::cohere
