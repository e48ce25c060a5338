// Run dispatch, result getters and the stream life of a session, with the assembly of
// committed and tentative stream text.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/native/core/log.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/core/records.hpp"

namespace transcribe {
namespace {

const ResultSet* result_of(const transcribe_session* s) {
  return (s && s->result.present) ? &s->result : nullptr;
}

int timestamp_level(int32_t g) {
  switch (g) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -1;
  }
}

bool in_list(const std::vector<std::string>& list, const char* code) {
  for (const auto& s : list)
    if (s == code) return true;
  return false;
}

}  // namespace

transcribe_status validate_run_params(const transcribe_session* s, const transcribe_run_params* p) {
  if (static_cast<uint32_t>(p->task) > 1 || static_cast<uint32_t>(p->timestamps) > 4 ||
      static_cast<uint32_t>(p->pnc) > 2 || static_cast<uint32_t>(p->itn) > 2 ||
      static_cast<uint32_t>(p->diarize) > 2)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_model* m = s->model;
  const int level = timestamp_level(m->caps.timestamp_granularity);
  static const int kNeeded[] = {0, -2, 1, 2, 3};  // request 1 (default) always passes
  if (p->timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT && level < kNeeded[p->timestamps])
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  if (p->language && !m->languages.empty() && !in_list(m->languages, p->language))
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  if (p->task == TRANSCRIBE_TASK_TRANSLATE && p->target_language) {
    if (!m->translation_targets.empty() && !in_list(m->translation_targets, p->target_language))
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (p->language && !translation_pair_allowed(m, p->language, p->target_language))
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  return TRANSCRIBE_OK;
}

void warn_unsupported_controls(const transcribe_model* m, const transcribe_run_params* p) {
  const char* arch = (m->ops && m->ops->name) ? m->ops->name : "(unknown)";
  const char* variant = m->variant.empty() ? "(unknown)" : m->variant.c_str();
  char buf[512];
  auto warn = [&](int32_t value, int bit, const char* what, const char* noun, const char* feature) {
    if (value == 0 || ((m->features >> bit) & 1u)) return;
    std::snprintf(buf, sizeof buf,
                  "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s "
                  "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
                  "%s) to pre-check.",
                  what, value == 2 ? "ON" : "OFF", arch, variant, noun, feature);
    log_printf(TRANSCRIBE_LOG_WARN, "%s", buf);
  };
  warn(p->pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc", "TRANSCRIBE_FEATURE_PNC");
  warn(p->itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn", "TRANSCRIBE_FEATURE_ITN");
  warn(p->diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization", "TRANSCRIBE_FEATURE_DIARIZATION");
}

namespace {

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

size_t back_off(const std::string& h, size_t x) {
  while (x > 0 && x < h.size() && is_cont(static_cast<unsigned char>(h[x]))) --x;
  return x;
}

size_t common_prefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool starts_with(const std::string& h, const std::string& u) {
  return h.size() >= u.size() && h.compare(0, u.size(), u) == 0;
}

size_t agreement_stable_length(StreamFields& st, const std::string& h) {
  const int a = st.agreement == 0 ? 3 : st.agreement;
  if (a == 1) return h.size();
  st.history.push_back(h);
  while (st.history.size() > static_cast<size_t>(a)) st.history.pop_front();
  if (st.history.size() < static_cast<size_t>(a)) return 0;
  const std::string& oldest = st.history.front();
  size_t s = oldest.size();
  for (size_t k = 1; k < st.history.size(); ++k) {
    size_t i = common_prefix(oldest, st.history[k]);
    if (i >= oldest.size()) {
      s = std::min(s, oldest.size());
    } else if (i > 0) {
      while (i > 0 && is_cont(static_cast<unsigned char>(oldest[i]))) --i;
      if (i == 0) return 0;
      s = std::min(s, i);
    } else {
      return 0;
    }
  }
  return back_off(h, std::min(s, h.size()));
}

size_t family_stable_length(const transcribe_session* s, const std::string& h) {
  const StreamFields& st = s->stream;
  const auto& r = s->result;
  if (st.final_tokens >= 1) {
    if (r.tokens.empty()) return 0;
    const size_t k = std::max<size_t>(1, std::min<size_t>(st.final_tokens, r.tokens.size()));
    std::string u;
    for (size_t i = 0; i < k; ++i) u += r.tokens[i].text;
    if (starts_with(h, u)) return u.size();
    if (!u.empty() && u[0] == ' ' && (h.empty() || h[0] != ' ')) {
      std::string v = u.substr(1);
      if (starts_with(h, v)) return v.size();
      size_t c = starts_with(v, h) ? h.size() : common_prefix(h, v);
      return back_off(h, c);
    }
    size_t c = starts_with(u, h) ? h.size() : common_prefix(h, u);
    return back_off(h, c);
  }
  if ((st.final_words > 0 && static_cast<size_t>(st.final_words) >= r.words.size()) ||
      (st.final_segments > 0 && static_cast<size_t>(st.final_segments) >= r.segments.size()))
    return h.size();
  return 0;
}

// Returns (committed changed, tentative changed).
std::pair<bool, bool> assemble_stream_text(transcribe_session* s, bool final) {
  StreamFields& st = s->stream;
  const std::string c0 = st.committed, t0 = st.tentative;
  const std::string& h = s->result.full_text;
  bool committed_changed = false;
  if (!s->result.present) {
    st.tentative.clear();
  } else if (!final) {
    size_t stable = 0;
    const char* arch = (s->model && s->model->ops && s->model->ops->name) ? s->model->ops->name : "";
    const bool family_decides = std::strcmp(arch, "parakeet") == 0 || std::strcmp(arch, "moonshine_streaming") == 0;
    if (st.commit_mode == 1) {
      stable = 0;
    } else if (!family_decides) {
      stable = agreement_stable_length(st, h);
    } else {
      stable = family_stable_length(s, h);
    }
    const size_t hh = back_off(h, std::min<uint64_t>(st.committed_len, h.size()));
    const size_t ss = back_off(h, std::min(stable, h.size()));
    if (hh < ss && st.committed.size() == hh && h.compare(0, hh, st.committed) == 0) {
      st.committed.append(h, hh, ss - hh);
      st.committed_len = ss;
      committed_changed = true;
    }
    st.tentative = h.substr(back_off(h, std::min<uint64_t>(st.committed_len, h.size())));
  } else {
    if (st.commit_mode != 1 && !st.committed.empty()) {
      if (starts_with(h, st.committed) && h.size() > st.committed.size()) {
        st.committed.append(h, st.committed.size(), std::string::npos);
        committed_changed = true;
      }
      st.committed_len = h.size();
    } else {
      committed_changed = st.committed != h;
      st.committed = h;
      st.committed_len = st.committed.size();
    }
    st.tentative.clear();
  }
  if (!committed_changed) committed_changed = st.committed != c0;
  return {committed_changed, st.tentative != t0};
}

void fill_update(transcribe_session* s, transcribe_stream_update* u, int32_t rev0, const std::string& full0,
                 uint8_t present0, bool cc, bool tc) {
  StreamFields& st = s->stream;
  bool changed = present0 != s->result.present || full0 != s->result.full_text || cc || tc;
  if (!changed && u && u->changed == 1) changed = true;
  if (changed && st.revision == rev0) ++st.revision;
  if (!u) return;
  u->changed = changed ? 1 : (st.revision != rev0 ? 1 : 0);
  u->revision = st.revision;
  if (u->struct_size >= TRANSCRIBE_END_OF(transcribe_stream_update, committed_changed)) u->committed_changed = cc ? 1 : 0;
  if (u->struct_size >= TRANSCRIBE_END_OF(transcribe_stream_update, tentative_changed)) u->tentative_changed = tc ? 1 : 0;
}

void clear_update(transcribe_stream_update* u) {
  const size_t n = std::min<uint64_t>(u->struct_size, sizeof *u) - sizeof u->struct_size;
  std::memset(reinterpret_cast<char*>(u) + sizeof u->struct_size, 0, n);
}

template <typename Rec, typename Fill>
transcribe_status get_item(const transcribe_session* s, int32_t index, Rec* out, uint64_t min_size, size_t count_of,
                           Fill&& fill) {
  if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  Rec full;
  std::memset(static_cast<void*>(&full), 0, sizeof full);
  if (result_of(s) && index >= 0 && static_cast<size_t>(index) < count_of) fill(full, static_cast<size_t>(index));
  full.struct_size = sizeof full;
  copy_out(out, full);
  return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
  if (session && pcm && n_samples > 0) session->batch_results.clear();
  return contain("transcribe_run", [&]() -> transcribe_status {
    if (!session || !pcm || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    const transcribe_run_params* p = params ? params : &defaults;
    if (p->struct_size < TRANSCRIBE_END_OF(transcribe_run_params, arch_param)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (session->stream.state == kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model* m = session->model;
    if (p->ext && m && m->ops) {
      if (static_cast<const transcribe_ext_header*>(p->ext)->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      const uint32_t tag = static_cast<const transcribe_ext_header*>(p->ext)->tag;
      if (!m->ops->ext_supported || !m->ops->ext_supported(m, 0, tag)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (m) {
      if (transcribe_status st = validate_run_params(session, p)) return st;
      warn_unsupported_controls(m, p);
      if (p->task == TRANSCRIBE_TASK_TRANSLATE && m->caps.translate != 1) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
      if (m->ops && m->ops->validate_run)
        if (transcribe_status st = m->ops->validate_run(session, p)) return st;
    }
    reset_result_set(session);
    session->aborted = session->truncated = 0;
    session->stream.state = kStreamIdle;
    session->frontend_us = session->encode_us = session->decode_us = 0;
    if (!m || !m->ops || !m->ops->run) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return m->ops->run(session, pcm, n_samples, p);
  });
}

const char* transcribe_full_text(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? r->full_text.c_str() : "";
}
const char* transcribe_raw_text(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? r->raw_text.c_str() : "";
}
const char* transcribe_detected_language(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? r->language.c_str() : "";
}
transcribe_timestamp_kind transcribe_returned_timestamp_kind(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? r->timestamp_kind : 0;
}
int32_t transcribe_n_segments(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? static_cast<int32_t>(r->segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? static_cast<int32_t>(r->words.size()) : 0;
}
int32_t transcribe_n_tokens(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? static_cast<int32_t>(r->tokens.size()) : 0;
}
int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
  const ResultSet* r = result_of(s);
  return r ? static_cast<int32_t>(r->speaker_segments.size()) : 0;
}

transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index, transcribe_segment* out) {
  const size_t n = result_of(s) ? s->result.segments.size() : 0;
  transcribe_status st = get_item(s, index, out, TRANSCRIBE_END_OF(transcribe_segment, text), n, [&](transcribe_segment& rec, size_t i) {
    const Segment& g = s->result.segments[i];
    rec.start_ms = g.start_ms;
    rec.end_ms = g.end_ms;
    rec.first_word = g.first_word;
    rec.n_words = g.n_words;
    rec.first_token = g.first_token;
    rec.n_tokens = g.n_tokens;
    rec.text = g.text.c_str();
    rec.speaker = g.speaker;
  });
  constexpr uint64_t kWithoutSpeaker = offsetof(transcribe_segment, speaker);
  if (st == TRANSCRIBE_OK && out->struct_size < TRANSCRIBE_END_OF(transcribe_segment, speaker) &&
      out->struct_size > kWithoutSpeaker) {
    // A record that holds only part of `speaker`: leave it untouched.
    std::memset(reinterpret_cast<char*>(out) + kWithoutSpeaker, 0, out->struct_size - kWithoutSpeaker);
  }
  return st;
}

transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* out) {
  const size_t n = result_of(s) ? s->result.words.size() : 0;
  return get_item(s, index, out, TRANSCRIBE_END_OF(transcribe_word, text), n, [&](transcribe_word& rec, size_t i) {
    const Word& w = s->result.words[i];
    rec.start_ms = w.start_ms;
    rec.end_ms = w.end_ms;
    rec.segment = w.segment;
    rec.first_token = w.first_token;
    rec.n_tokens = w.n_tokens;
    rec.text = w.text.c_str();
  });
}

transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* out) {
  const size_t n = result_of(s) ? s->result.tokens.size() : 0;
  return get_item(s, index, out, TRANSCRIBE_END_OF(transcribe_token, text), n, [&](transcribe_token& rec, size_t i) {
    const Token& t = s->result.tokens[i];
    rec.id = t.id;
    rec.probability = t.probability;
    rec.start_ms = t.start_ms;
    rec.end_ms = t.end_ms;
    rec.segment = t.segment;
    rec.word = t.word;
    rec.text = t.text.c_str();
  });
}

transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index,
                                                 transcribe_speaker_segment* out) {
  const size_t n = result_of(s) ? s->result.speaker_segments.size() : 0;
  return get_item(s, index, out, TRANSCRIBE_END_OF(transcribe_speaker_segment, score), n, [&](transcribe_speaker_segment& rec, size_t i) {
    const SpeakerSegment& g = s->result.speaker_segments[i];
    rec.start_ms = g.start_ms;
    rec.end_ms = g.end_ms;
    rec.speaker = g.speaker;
    rec.score = g.score;
  });
}

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* stream_params) {
  return contain("transcribe_stream_begin", [&]() -> transcribe_status {
    if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_run_params rdef;
    transcribe_run_params_init(&rdef);
    const transcribe_run_params* rp = run_params ? run_params : &rdef;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    if (rp->struct_size < TRANSCRIBE_END_OF(transcribe_run_params, arch_param)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (stream_params) {
      if (stream_params->struct_size < TRANSCRIBE_END_OF(transcribe_stream_params, ext)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      sp = read_in(stream_params, sp);
      if (stream_params->struct_size < TRANSCRIBE_END_OF(transcribe_stream_params, commit_mode)) sp.commit_mode = 0;
      if (stream_params->struct_size < TRANSCRIBE_END_OF(transcribe_stream_params, agreement)) sp.agreement = 0;
      sp.struct_size = sizeof sp;
    }
    if (static_cast<uint32_t>(sp.commit_mode) > 2 || static_cast<uint32_t>(sp.agreement) > 32)
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (session->stream.state == kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model* m = session->model;
    if (!m || !m->ops || m->caps.streaming != 1 || !m->ops->stream_begin || !m->ops->stream_feed ||
        !m->ops->stream_finalize)
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (transcribe_status st = validate_run_params(session, rp)) return st;
    if (rp->task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (sp.ext) {
      const auto* h = static_cast<const transcribe_ext_header*>(sp.ext);
      if (h->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      if (!m->ops->ext_supported || !m->ops->ext_supported(m, 1, h->tag)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    warn_unsupported_controls(m, rp);
    if (m->ops->stream_prepare)
      if (transcribe_status st = m->ops->stream_prepare(session, rp, &sp)) return st;
    reset_result_set(session);
    session->aborted = session->truncated = 0;
    session->frontend_us = session->encode_us = session->decode_us = 0;
    StreamFields& st = session->stream;
    st.state = kStreamStreaming;
    st.commit_mode = sp.commit_mode;
    st.agreement = sp.agreement;
    st.language = rp->language ? rp->language : "";
    st.target_language = rp->target_language ? rp->target_language : "";
    transcribe_run_params copy;
    transcribe_run_params_init(&copy);
    copy = read_in(rp, copy);
    copy.struct_size = sizeof copy;
    copy.language = rp->language ? st.language.c_str() : nullptr;
    copy.target_language = rp->target_language ? st.target_language.c_str() : nullptr;
    copy.ext = nullptr;
    transcribe_status rc = m->ops->stream_begin(session, &copy, &sp);
    if (rc != TRANSCRIBE_OK) {
      st.state = kStreamFailed;
      st.failure_status = rc;
    }
    return rc;
  });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                                         transcribe_stream_update* update) {
  return contain("transcribe_stream_feed", [&]() -> transcribe_status {
    if (update) {
      if (update->struct_size < TRANSCRIBE_END_OF(transcribe_stream_update, pending_audio_ms)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      clear_update(update);
    }
    if (!session || !pcm || n_samples < 1 || session->stream.state != kStreamStreaming)
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model* m = session->model;
    if (!m || !m->ops || !m->ops->stream_feed) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    StreamFields& st = session->stream;
    const int32_t rev0 = st.revision;
    const std::string full0 = session->result.full_text;
    const uint8_t present0 = session->result.present;
    transcribe_status rc = m->ops->stream_feed(session, pcm, n_samples, update);
    if (rc != TRANSCRIBE_OK) {
      st.state = kStreamFailed;
      st.failure_status = rc;
      return rc;
    }
    auto [cc, tc] = assemble_stream_text(session, false);
    if (st.commit_mode == 1) st.final_segments = st.final_words = st.final_tokens = 0;
    fill_update(session, update, rev0, full0, present0, cc, tc);
    if (update && st.commit_mode == 1) update->committed_audio_ms = 0;
    return TRANSCRIBE_OK;
  });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  return contain("transcribe_stream_finalize", [&]() -> transcribe_status {
    if (update) {
      if (update->struct_size < TRANSCRIBE_END_OF(transcribe_stream_update, pending_audio_ms)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      clear_update(update);
    }
    if (!session || session->stream.state != kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model* m = session->model;
    if (!m || !m->ops || !m->ops->stream_finalize) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    StreamFields& st = session->stream;
    const int32_t rev0 = st.revision;
    const std::string full0 = session->result.full_text;
    const uint8_t present0 = session->result.present;
    transcribe_status rc = m->ops->stream_finalize(session, update);
    if (update) update->final = 1;
    if (rc != TRANSCRIBE_OK) {
      st.state = kStreamFailed;
      st.failure_status = rc;
      return rc;
    }
    auto [cc, tc] = assemble_stream_text(session, true);
    fill_update(session, update, rev0, full0, present0, cc, tc);
    st.state = kStreamFinished;
    return TRANSCRIBE_OK;
  });
}

void transcribe_stream_reset(transcribe_session* session) {
  if (!session) return;
  transcribe_model* m = session->model;
  if (m && m->ops && m->ops->stream_reset) {
    try {
      m->ops->stream_reset(session);
    } catch (const std::exception& e) {
      log_printf(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", "transcribe_stream_reset",
                 e.what());
      return;
    } catch (...) {
      log_printf(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown",
                 "transcribe_stream_reset");
      return;
    }
  }
  reset_result_set(session);
  session->stream.state = kStreamIdle;
  session->aborted = 0;
}

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* text) {
  if (!text) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (text->struct_size < TRANSCRIBE_END_OF(transcribe_stream_text, committed_bytes)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  transcribe_stream_text full;
  transcribe_stream_text_init(&full);
  if (!result_of(session)) {
    full.committed = full.tentative = full.full = "";
  } else {
    const StreamFields& st = session->stream;
    full.committed = st.committed.c_str();
    full.committed_len = st.committed.size();
    full.tentative = st.tentative.c_str();
    full.tentative_len = st.tentative.size();
    full.full = session->result.full_text.c_str();
    full.full_len = session->result.full_text.size();
    full.committed_bytes = std::min<uint64_t>(full.full_len, st.committed_len);
  }
  copy_out(text, full);
  return TRANSCRIBE_OK;
}

}  // extern "C"
