#include "engine/native/core/model.hpp"

#include <cstring>

transcribe_model::transcribe_model() { caps.struct_size = sizeof(transcribe_capabilities); }
transcribe_model::~transcribe_model() = default;
transcribe_session::~transcribe_session() = default;

namespace transcribe {

void reset_result_set(transcribe_session* s) {
  if (!s) return;
  s->result = ResultSet{};
  const int32_t state = s->stream.state;
  s->stream = StreamFields{};
  s->stream.state = state;
}

BatchResult snapshot_batch_result(const transcribe_session* s, transcribe_status status) {
  BatchResult b;
  if (!s) return b;
  b.result = s->result;
  b.status = status;
  b.frontend_us = s->frontend_us;
  b.encode_us = s->encode_us;
  b.decode_us = s->decode_us;
  return b;
}

bool session_should_abort(transcribe_session* s) {
  if (!s || !s->abort_callback) return false;
  if (!s->abort_callback(s->abort_user)) return false;
  s->aborted = 1;
  return true;
}

namespace {
void rebuild(const std::vector<std::string>& list, std::vector<const char*>& ptrs, int32_t* n,
             const char* const** array) {
  ptrs.clear();
  for (const auto& s : list) ptrs.push_back(s.c_str());
  *n = static_cast<int32_t>(ptrs.size());
  *array = ptrs.empty() ? nullptr : ptrs.data();
}
}  // namespace

void set_languages(transcribe_model* m, std::vector<std::string> languages) {
  if (!m) return;
  m->languages = std::move(languages);
  rebuild(m->languages, m->language_ptrs, &m->caps.n_languages, &m->caps.languages);
}

void set_translation_targets(transcribe_model* m, std::vector<std::string> targets) {
  if (!m) return;
  m->translation_targets = std::move(targets);
  rebuild(m->translation_targets, m->translation_target_ptrs, &m->caps.n_translation_targets,
          &m->caps.translation_targets);
}

void set_translation_pairs(transcribe_model* m, std::vector<std::string> pairs) {
  if (m) m->translation_pairs = std::move(pairs);
}

bool translation_pair_allowed(const transcribe_model* m, const char* source, const char* target) {
  if (!m || m->translation_pairs.empty()) return true;
  if (!source || !target || !*source || !*target) return false;
  std::string pair = std::string(source) + ">" + target;
  for (const auto& p : m->translation_pairs)
    if (p == pair) return true;
  return false;
}

}  // namespace transcribe
