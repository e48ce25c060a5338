// Runs and streams of the binding, serialised per model.
#include <fmt/format.h>

#include <limits>

#include "engine/native/binding/binding.hpp"

namespace bf::engine {
namespace {

std::optional<Error> length_error(size_t n) {
  if (n <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return Error{ErrorKind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", n), std::nullopt};
}

}  // namespace

Session::Session(Session&& o) noexcept : model_(std::move(o.model_)), handle_(o.handle_) { o.handle_ = nullptr; }

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    transcribe_session_free(handle_);
    model_ = std::move(o.model_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Session::~Session() { transcribe_session_free(handle_); }

Expected<TranscribeResult> Session::run(std::span<const float> samples, const RunOptions& options) {
  return run(samples.data(), samples.size(), options);
}

Expected<TranscribeResult> Session::run(const float* samples, size_t count, const RunOptions& options) {
  auto params = build_run_params(options);
  if (!params) return std::unexpected(params.error());
  if (auto e = length_error(count)) return std::unexpected(*e);
  transcribe_status st;
  {
    std::lock_guard lock(model_->mu_);
    if (model_->stream_active_)
      return std::unexpected(
          Error{ErrorKind::Busy, "a stream is active on this model; finish or drop it before run()", std::nullopt});
    st = transcribe_run(handle_, samples, static_cast<int32_t>(count), &(*params)->params);
  }
  if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_ABORTED) {
    Error e = Error::from_status(st, "run");
    e.partial = collect_result(handle_);
    return std::unexpected(std::move(e));
  }
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "run"));
  return collect_result(handle_);
}

Expected<Stream> Session::stream_begin(const RunOptions& options) {
  auto params = build_run_params(options);
  if (!params) return std::unexpected(params.error());
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  std::lock_guard lock(model_->mu_);
  if (model_->stream_active_)
    return std::unexpected(Error{ErrorKind::Busy, "a stream is already active on this model", std::nullopt});
  const transcribe_status st = transcribe_stream_begin(handle_, &(*params)->params, &sp);
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "stream begin"));
  model_->stream_active_ = true;
  return Stream(this);
}

Stream::Stream(Stream&& o) noexcept : session_(o.session_), active_(o.active_) {
  o.session_ = nullptr;
  o.active_ = false;
}

// A stream that was finished (or reset) no longer owns the session's stream state, which a
// newer stream may hold by now: only a stream still running is reset when dropped.
Stream::~Stream() {
  if (active_) drop();
}

Expected<StreamUpdate> Stream::feed(std::span<const float> samples) { return feed(samples.data(), samples.size()); }

Expected<StreamUpdate> Stream::feed(const float* samples, size_t count) {
  if (auto e = length_error(count)) return std::unexpected(*e);
  if (!session_) return std::unexpected(Error::from_status(TRANSCRIBE_ERR_INVALID_ARGUMENT, "stream feed"));
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  transcribe_status st;
  {
    std::lock_guard lock(session_->model_->mu_);
    st = transcribe_stream_feed(session_->handle_, samples, static_cast<int32_t>(count), &u);
  }
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "stream feed"));
  StreamUpdate out;
  out.changed = u.changed != 0;
  out.final = u.final != 0;
  out.revision = u.revision;
  out.audio_ms = u.audio_ms;
  out.committed_audio_ms = u.committed_audio_ms;
  out.pending_audio_ms = u.pending_audio_ms;
  out.committed_changed = u.committed_changed != 0;
  out.tentative_changed = u.tentative_changed != 0;
  return out;
}

StreamText Stream::text() const {
  StreamText out;
  if (!session_) return out;
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  if (transcribe_stream_get_text(session_->handle_, &t) != TRANSCRIBE_OK) return out;
  out.committed = lossy_string(t.committed);
  out.tentative = lossy_string(t.tentative);
  out.full = lossy_string(t.full);
  return out;
}

Expected<StreamUpdate> Stream::finalize() {
  if (!session_) return std::unexpected(Error::from_status(TRANSCRIBE_ERR_INVALID_ARGUMENT, "stream finalize"));
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  transcribe_status st;
  {
    std::lock_guard lock(session_->model_->mu_);
    st = transcribe_stream_finalize(session_->handle_, &u);
    if (active_) session_->model_->stream_active_ = false;
  }
  active_ = false;
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "stream finalize"));
  StreamUpdate out;
  out.changed = u.changed != 0;
  out.final = u.final != 0;
  out.revision = u.revision;
  out.audio_ms = u.audio_ms;
  out.committed_audio_ms = u.committed_audio_ms;
  out.pending_audio_ms = u.pending_audio_ms;
  out.committed_changed = u.committed_changed != 0;
  out.tentative_changed = u.tentative_changed != 0;
  return out;
}

void Stream::reset() {
  drop();
}

void Stream::drop() {
  if (!session_) return;
  std::lock_guard lock(session_->model_->mu_);
  transcribe_stream_reset(session_->handle_);
  if (active_) session_->model_->stream_active_ = false;
  active_ = false;
}

}  // namespace bf::engine
