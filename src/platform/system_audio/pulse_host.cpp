// The PulseAudio host (PipeWire serves the same API). Output devices are sinks, named by
// their description; a tap records the sink's monitor source as float32 at the sink's own
// rate and channel count, on the client library's mainloop thread, which stands in for the
// IO thread. A monitor source mixes every stream of its sink, this application's own sounds
// included; an "everything but this application" tap therefore records, one by one, the
// sink's playback streams that belong to another process (the server can monitor a single
// sink input), and hears no stream of its own.
#include <pulse/pulseaudio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <unistd.h>

#include "platform/system_audio/system_audio.hpp"

namespace bf::platform::system_audio {

namespace {

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name, description, monitor;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool running = false;  // a stream plays into it (idle and suspended sinks are not)
};

// One connection to the server: its mainloop thread and context. Taps keep the one they
// record on, so a connection that failed is only freed once nothing uses it.
struct PaLoop {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  ~PaLoop() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
  bool ready() const { return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY; }
};

class Connection {
 public:
  explicit Connection(std::string app) : app_(std::move(app)) {}

  // A ready connection, made again when the last one failed; null with `status` when there
  // is no server.
  std::shared_ptr<PaLoop> ready(std::int32_t& status) {
    std::lock_guard g(mu_);
    if (current_ && current_->ready()) return current_;
    current_.reset();
    auto c = std::make_shared<PaLoop>();
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) {
      status = -PA_ERR_INTERNAL;
      return nullptr;
    }
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), app_.c_str());
    if (!c->ctx) {
      status = -PA_ERR_INTERNAL;
      return nullptr;
    }
    pa_context_set_state_callback(
        c->ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        c->loop);
    if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      status = -pa_context_errno(c->ctx);
      return nullptr;
    }
    if (pa_threaded_mainloop_start(c->loop) < 0) {
      status = -PA_ERR_INTERNAL;
      return nullptr;
    }
    pa_threaded_mainloop_lock(c->loop);
    while (true) {
      auto st = pa_context_get_state(c->ctx);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        status = -pa_context_errno(c->ctx);
        if (status == 0) status = -PA_ERR_CONNECTIONREFUSED;
        pa_threaded_mainloop_unlock(c->loop);
        return nullptr;
      }
      pa_threaded_mainloop_wait(c->loop);
    }
    pa_threaded_mainloop_unlock(c->loop);
    current_ = c;
    return c;
  }

  // Runs an operation and waits for it with the mainloop lock held.
  template <class Start>
  bool run(Start start) {
    std::int32_t status = 0;
    auto c = ready(status);
    if (!c) return false;
    pa_threaded_mainloop_lock(c->loop);
    pa_operation* op = start(c->ctx, c->loop);
    if (!op) {
      pa_threaded_mainloop_unlock(c->loop);
      return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(c->loop);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(c->loop);
    return true;
  }

  std::int32_t last_status() {
    std::int32_t s = 0;
    if (!ready(s)) return s;
    return -PA_ERR_UNKNOWN;
  }

 private:
  std::string app_;
  std::mutex mu_;
  std::shared_ptr<PaLoop> current_;
};

struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<SinkInfo> sinks;
};

void sink_cb(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<SinkQuery*>(u);
  if (eol || !i) {
    pa_threaded_mainloop_signal(q->loop, 0);
    return;
  }
  SinkInfo s;
  s.index = i->index;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : s.name;
  s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  s.running = i->state == PA_SINK_RUNNING;
  q->sinks.push_back(std::move(s));
}

std::optional<long> proplist_pid(pa_proplist* p) {
  const char* v = p ? pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end) return std::nullopt;
  return n;
}

// The playback streams of a sink that belong to another process than this one. A stream's
// process id is its own property, else its client's (a stream without either is someone
// else's: only this process's own streams are left out). Nothing when the server cannot
// be asked.
std::optional<std::vector<std::uint32_t>> foreign_sink_inputs(Connection& conn, std::uint32_t sink_index) {
  struct Input {
    std::uint32_t index, client;
    std::optional<long> pid;
  };
  struct Q {
    pa_threaded_mainloop* loop = nullptr;
    std::uint32_t sink = 0;
    std::vector<Input> inputs;
    std::vector<std::pair<std::uint32_t, long>> clients;
  } q;
  q.sink = sink_index;
  bool listed = conn.run([&](pa_context* c, pa_threaded_mainloop* l) {
    q.loop = l;
    return pa_context_get_sink_input_info_list(
        c,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
          auto* q = static_cast<Q*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          if (i->sink == q->sink) q->inputs.push_back({i->index, i->client, proplist_pid(i->proplist)});
        },
        &q);
  });
  listed = listed && conn.run([&](pa_context* c, pa_threaded_mainloop* l) {
    q.loop = l;
    return pa_context_get_client_info_list(
        c,
        [](pa_context*, const pa_client_info* i, int eol, void* u) {
          auto* q = static_cast<Q*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          if (auto pid = proplist_pid(i->proplist)) q->clients.emplace_back(i->index, *pid);
        },
        &q);
  });
  if (!listed) return std::nullopt;
  const long self = static_cast<long>(::getpid());
  std::vector<std::uint32_t> out;
  for (const auto& in : q.inputs) {
    std::optional<long> pid = in.pid;
    if (!pid)
      for (const auto& [client, cp] : q.clients)
        if (client == in.client && in.client != PA_INVALID_INDEX) pid = cp;
    if (pid != self) out.push_back(in.index);
  }
  return out;
}

class PulseTap final : public Tap {
 public:
  PulseTap(std::shared_ptr<Connection> conn, SinkInfo sink, std::string stream_name, ObjectId id, TapScope scope)
      : conn_(std::move(conn)), sink_(std::move(sink)), name_(std::move(stream_name)), id_(id), scope_(scope) {}
  ~PulseTap() override { stop(); }
  ObjectId tap_id() const override { return id_; }
  ObjectId reader_id() const override { return sink_.index + 1; }
  HostResult<TapFormat> format() override {
    TapFormat f;
    f.linear_pcm = true;
    f.is_float = true;
    f.bits_per_channel = 32;
    f.sample_rate = sink_.rate;
    f.channels = sink_.channels;
    return {f, {}};
  }
  std::optional<double> nominal_rate() override {
    if (sink_.rate == 0) return std::nullopt;
    return static_cast<double>(sink_.rate);
  }
  std::optional<HostError> register_io(IoProc proc) override {
    proc_ = std::move(proc);
    return std::nullopt;
  }
  std::optional<HostError> start() override {
    if (started_) return std::nullopt;
    // Which streams to record: the whole monitor, or each other process's sink input (taken
    // when the tap starts; a stream that begins later is not heard by this tap).
    std::vector<std::optional<std::uint32_t>> targets;
    std::int32_t status = 0;
    if (scope_ == TapScope::everything) {
      targets.push_back(std::nullopt);
    } else {
      auto others = foreign_sink_inputs(*conn_, sink_.index);
      if (!others) return HostError{conn_->last_status(), "list the playback streams"};
      for (auto idx : *others) targets.push_back(idx);
    }
    auto pl = conn_->ready(status);
    if (!pl) return HostError{status, "no sound server"};
    pa_context* c = pl->ctx;
    pa_threaded_mainloop* loop = pl->loop;
    loop_ = pl;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink_.rate, sink_.channels};
    pa_threaded_mainloop_lock(loop);
    for (const auto& target : targets) {
      pa_stream* st = pa_stream_new(c, name_.c_str(), &spec, nullptr);
      if (!st) {
        status = -pa_context_errno(c);
        drop_streams_locked();
        pa_threaded_mainloop_unlock(loop);
        return HostError{status, "stream"};
      }
      streams_.push_back(st);
      pa_stream_set_state_callback(
          st, [](pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); }, loop);
      pa_stream_set_read_callback(st, &PulseTap::on_read, this);
      if (target) pa_stream_set_monitor_stream(st, *target);
      pa_buffer_attr attr;
      attr.maxlength = UINT32_MAX;
      attr.tlength = UINT32_MAX;
      attr.prebuf = UINT32_MAX;
      attr.minreq = UINT32_MAX;
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));  // about 10 ms per cycle
      if (pa_stream_connect_record(st, sink_.monitor.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        status = -pa_context_errno(c);
        drop_streams_locked();
        pa_threaded_mainloop_unlock(loop);
        return HostError{status, "connect"};
      }
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      while (true) {
        auto st = pa_stream_get_state(streams_[i]);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
          // A single stream that ended meanwhile is no failure of the tap; the monitor is.
          if (targets[i]) break;
          status = -pa_context_errno(c);
          drop_streams_locked();
          pa_threaded_mainloop_unlock(loop);
          return HostError{status, "connect"};
        }
        pa_threaded_mainloop_wait(loop);
      }
    }
    started_ = true;
    // Nothing but this application plays: that is known now, and it is silence.
    if (targets.empty() && proc_) {
      std::vector<InputBuffer> none;
      proc_(&none, {});
    }
    pa_threaded_mainloop_unlock(loop);
    return std::nullopt;
  }
  void stop() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_->loop);
    drop_streams_locked();
    started_ = false;
    pa_threaded_mainloop_unlock(loop_->loop);
  }
  void unregister_io() override { proc_ = nullptr; }

 private:
  void drop_streams_locked() {
    for (pa_stream* st : streams_) {
      pa_stream_set_read_callback(st, nullptr, nullptr);
      pa_stream_set_state_callback(st, nullptr, nullptr);
      pa_stream_disconnect(st);
      pa_stream_unref(st);
    }
    streams_.clear();
  }
  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseTap*>(u);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (!data) {
        // A hole: the server lost data there. Silence keeps the stream's time.
        self->zeros_.assign(n, 0);
        data = self->zeros_.data();
      }
      std::vector<InputBuffer> in{{data, self->sink_.channels, static_cast<std::uint32_t>(n)}};
      if (self->proc_) self->proc_(&in, {});
      pa_stream_drop(s);
    }
  }
  std::shared_ptr<Connection> conn_;
  SinkInfo sink_;
  std::string name_;
  ObjectId id_;
  IoProc proc_;
  TapScope scope_;
  std::shared_ptr<PaLoop> loop_;  // the connection the streams live on
  std::vector<pa_stream*> streams_;
  bool started_ = false;
  std::vector<unsigned char> zeros_;
};

class PulseHost final : public SystemAudioHost {
 public:
  explicit PulseHost(std::string app) : conn_(std::make_shared<Connection>(std::move(app))) {}

  HostResult<std::vector<ObjectId>> devices() override {
    auto s = sinks();
    if (!s) return {std::nullopt, {conn_->last_status(), "device list"}};
    std::vector<ObjectId> ids;
    for (const auto& x : *s) ids.push_back(x.index + 1);  // 0 means none
    return {ids, {}};
  }
  std::optional<std::string> device_name(ObjectId id) override {
    auto s = sink(id);
    if (!s) return std::nullopt;
    return s->description;
  }
  std::optional<std::string> device_uid(ObjectId id) override {
    auto s = sink(id);
    if (!s) return std::nullopt;
    return s->name;
  }
  HostResult<ObjectId> default_output_device() override {
    struct Q {
      pa_threaded_mainloop* loop;
      std::string name;
    } q{nullptr, {}};
    bool ok = conn_->run([&](pa_context* c, pa_threaded_mainloop* l) {
      q.loop = l;
      return pa_context_get_server_info(
          c,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* q = static_cast<Q*>(u);
            if (i && i->default_sink_name) q->name = i->default_sink_name;
            pa_threaded_mainloop_signal(q->loop, 0);
          },
          &q);
    });
    if (!ok) return {std::nullopt, {conn_->last_status(), "default output device"}};
    auto s = sinks();
    if (!s) return {std::nullopt, {conn_->last_status(), "default output device"}};
    for (const auto& x : *s)
      if (x.name == q.name) return {x.index + 1, {}};
    return {ObjectId{0}, {}};
  }
  HostResult<std::unique_ptr<Tap>> create_tap(const TapRequest& request) override {
    auto s = sink(request.device);
    if (!s) return {std::nullopt, {-1, "create process tap"}};
    if (s->monitor.empty()) return {std::nullopt, {-1, "create process tap"}};
    std::lock_guard g(mu_);
    return {std::unique_ptr<Tap>(new PulseTap(conn_, *s, request.reader_name, next_id_++, request.scope)), {}};
  }
  std::optional<bool> device_running(ObjectId id) override {
    auto s = sink(id);
    if (!s) return std::nullopt;
    return s->running;
  }
  HostResult<std::vector<InputProcess>> input_processes() override;

 private:
  std::optional<std::vector<SinkInfo>> sinks() {
    SinkQuery q{nullptr, {}};
    bool ok = conn_->run([&](pa_context* c, pa_threaded_mainloop* l) {
      q.loop = l;
      return pa_context_get_sink_info_list(c, sink_cb, &q);
    });
    if (!ok) return std::nullopt;
    return q.sinks;
  }
  std::optional<SinkInfo> sink(ObjectId id) {
    auto s = sinks();
    if (!s) return std::nullopt;
    for (auto& x : *s)
      if (x.index + 1 == id) return x;
    return std::nullopt;
  }
  std::shared_ptr<Connection> conn_;
  std::mutex mu_;
  ObjectId next_id_ = 1;
};

HostResult<std::vector<InputProcess>> PulseHost::input_processes() {
  // Sources that are sink monitors: what records them is not holding a microphone.
  struct SQ {
    pa_threaded_mainloop* loop;
    std::vector<std::uint32_t> monitors;
  } sq{nullptr, {}};
  bool listed = conn_->run([&](pa_context* c, pa_threaded_mainloop* l) {
    sq.loop = l;
    return pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* q = static_cast<SQ*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          if (i->monitor_of_sink != PA_INVALID_INDEX) q->monitors.push_back(i->index);
        },
        &sq);
  });
  struct OQ {
    pa_threaded_mainloop* loop;
    const std::vector<std::uint32_t>* monitors;
    std::vector<InputProcess> out;
  } oq{nullptr, &sq.monitors, {}};
  if (!listed) return {std::nullopt, {-1, "list the sources"}};
  bool ok = conn_->run([&](pa_context* c, pa_threaded_mainloop* l) {
    oq.loop = l;
    return pa_context_get_source_output_info_list(
        c,
        [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
          auto* q = static_cast<OQ*>(u);
          if (eol || !i) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          for (auto m : *q->monitors)
            if (m == i->source) return;
          InputProcess p;
          if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) p.pid = std::atoi(pid);
          if (const char* id = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_ID)) p.app_id = id;
          else if (const char* bin = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) p.app_id = bin;
          if (p.pid > 0) {
            char buf[4096] = {0};
            std::string link = "/proc/" + std::to_string(p.pid) + "/exe";
            ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
            if (n > 0) p.path = std::string(buf, static_cast<std::size_t>(n));
          }
          q->out.push_back(std::move(p));
        },
        &oq);
  });
  if (!ok) return {std::nullopt, {-1, "list the recording streams"}};
  return {std::move(oq.out), {}};
}

}  // namespace

std::shared_ptr<SystemAudioHost> make_pulse_host(std::string application_name) {
  return std::make_shared<PulseHost>(std::move(application_name));
}

}  // namespace bf::platform::system_audio
