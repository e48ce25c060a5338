#include "managers/models/gguf_header.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <string_view>
#include <unistd.h>

#include "base/utf8.hpp"

namespace bf::models {

namespace {

constexpr std::string_view kWanted[] = {
    "general.name",           "general.architecture",     "stt.variant",
    "general.languages",      "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect"};

enum : std::uint32_t {
  T_U8 = 0, T_I8, T_U16, T_I16, T_U32, T_I32, T_F32, T_BOOL, T_STRING, T_ARRAY, T_U64, T_I64, T_F64
};

std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case T_U8: case T_I8: case T_BOOL: return 1;
    case T_U16: case T_I16: return 2;
    case T_U32: case T_I32: case T_F32: return 4;
    case T_U64: case T_I64: case T_F64: return 8;
    default: return 0;
  }
}

struct Value {
  std::uint32_t type = 0;
  std::uint64_t bits = 0;  // integers and booleans, zero-extended raw bytes
  std::string text;
  std::vector<Value> items;
  std::uint32_t item_type = 0;
};

struct NeedMore {
  std::uint64_t needed;
};

class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> b) : buf_(b) {}

  // Returns false with `error` or `need` set.
  bool take(std::uint64_t n, const std::byte** out) {
    if (n > std::numeric_limits<std::uint64_t>::max() - pos_) return set_error("length overflow");
    std::uint64_t end = pos_ + n;
    if (end > buf_.size()) {
      need = end;
      return false;
    }
    *out = buf_.data() + pos_;
    pos_ = end;
    return true;
  }
  bool u32(std::uint32_t* v) { return uint(4, v); }
  bool u64(std::uint64_t* v) { return uint(8, v); }
  bool uint_bytes(std::uint64_t n, std::uint64_t* v) {
    const std::byte* p;
    if (!take(n, &p)) return false;
    std::uint64_t r = 0;
    for (std::uint64_t k = 0; k < n; ++k) r |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    *v = r;
    return true;
  }
  bool string(std::string_view* s) {
    std::uint64_t len;
    if (!u64(&len)) return false;
    if (len > kGgufMaxString) return set_error("string length too large");
    const std::byte* p;
    if (!take(len, &p)) return false;
    *s = std::string_view(reinterpret_cast<const char*>(p), len);
    return true;
  }
  bool set_error(const char* e) {
    error = e;
    return false;
  }

  std::string error;
  std::uint64_t need = 0;

 private:
  template <class T>
  bool uint(int n, T* v) {
    std::uint64_t r;
    if (!uint_bytes(n, &r)) return false;
    *v = static_cast<T>(r);
    return true;
  }
  std::span<const std::byte> buf_;
  std::uint64_t pos_ = 0;
};

bool read_scalar(Cursor& c, std::uint32_t type, Value* v, bool keep) {
  v->type = type;
  if (type == T_STRING) {
    std::string_view s;
    if (!c.string(&s)) return false;
    if (keep) v->text = lossy_utf8(s);
    return true;
  }
  std::uint64_t size = fixed_size(type);
  if (size == 0) return c.set_error("unknown value type");
  return c.uint_bytes(size, &v->bits);
}

bool read_value(Cursor& c, std::uint32_t type, Value* v, bool keep) {
  if (type != T_ARRAY) return read_scalar(c, type, v, keep);
  v->type = T_ARRAY;
  std::uint32_t elem;
  std::uint64_t count;
  if (!c.u32(&elem) || !c.u64(&count)) return false;
  if (elem == T_ARRAY) return c.set_error("nested arrays are not allowed");
  if (count > kGgufMaxArray) return c.set_error("array length too large");
  v->item_type = elem;
  if (keep) {
    if (count > kGgufMaxKeptArray) return c.set_error("stored array length too large");
    if (elem != T_STRING && fixed_size(elem) == 0) return c.set_error("unknown value type");
    v->items.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      Value item;
      if (!read_scalar(c, elem, &item, true)) return false;
      v->items.push_back(std::move(item));
    }
    return true;
  }
  if (elem == T_STRING) {
    for (std::uint64_t k = 0; k < count; ++k) {
      std::string_view s;
      if (!c.string(&s)) return false;
    }
    return true;
  }
  std::uint64_t size = fixed_size(elem);
  if (size == 0) return c.set_error("unknown array element type");
  // count <= 2^24 and size <= 8, so the product cannot overflow.
  const std::byte* p;
  return c.take(count * size, &p);
}

std::optional<bool> capability(const Value& v) {
  switch (v.type) {
    case T_BOOL: case T_U8: case T_I8: case T_U32: case T_I32: return v.bits != 0;
    default: return std::nullopt;
  }
}

}  // namespace

GgufParse parse_gguf_buffer(std::span<const std::byte> buffer) {
  GgufParse out;
  Cursor c(buffer);
  auto stop = [&]() -> GgufParse {
    if (!c.error.empty()) {
      out.status = GgufParse::Status::refused;
      out.error = c.error;
    } else {
      out.status = GgufParse::Status::need_more;
      out.needed = c.need;
    }
    return out;
  };
  const std::byte* magic;
  if (!c.take(4, &magic)) return stop();
  if (std::memcmp(magic, "GGUF", 4) != 0) {
    out.error = "bad magic";
    return out;
  }
  std::uint32_t version;
  std::uint64_t tensors, kv_count;
  if (!c.u32(&version) || !c.u64(&tensors) || !c.u64(&kv_count)) return stop();
  if (version != 2 && version != 3) {
    out.error = "unsupported version";
    return out;
  }
  if (kv_count > kGgufMaxKeys) {
    out.error = "too many keys";
    return out;
  }
  std::map<std::string_view, Value> stored;
  for (std::uint64_t k = 0; k < kv_count && stored.size() < std::size(kWanted); ++k) {
    std::string_view key;
    std::uint32_t type;
    if (!c.string(&key) || !c.u32(&type)) return stop();
    bool wanted = std::find(std::begin(kWanted), std::end(kWanted), key) != std::end(kWanted);
    Value v;
    if (!read_value(c, type, &v, wanted)) return stop();
    if (wanted) {
      auto canonical = *std::find(std::begin(kWanted), std::end(kWanted), key);
      stored[canonical] = std::move(v);
    }
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end() || it->second.type != T_STRING) return std::nullopt;
    return it->second.text;
  };
  out.info.name = text("general.name");
  out.info.architecture = text("general.architecture");
  out.info.variant = text("stt.variant");
  if (auto it = stored.find("general.languages");
      it != stored.end() && it->second.type == T_ARRAY &&
      (it->second.item_type == T_STRING || it->second.items.empty())) {
    std::vector<std::string> langs;
    for (const auto& item : it->second.items) langs.push_back(item.text);
    out.info.languages = std::move(langs);
  }
  auto cap = [&](std::string_view key) -> std::optional<bool> {
    auto it = stored.find(key);
    return it == stored.end() ? std::nullopt : capability(it->second);
  };
  out.info.streaming = cap("stt.capability.streaming");
  out.info.translate = cap("stt.capability.translate");
  out.info.lang_detect = cap("stt.capability.lang_detect");
  out.status = GgufParse::Status::done;
  return out;
}

GgufHeaderInfo read_gguf_metadata(const std::filesystem::path& path, GgufReadStats* stats) {
  GgufReadStats local;
  GgufReadStats& st = stats ? *stats : local;
  std::size_t cap = kGgufFirstRead;
  std::vector<std::byte> buf;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      st.error = "cannot open";
      return {};
    }
    buf.resize(cap);
    st.largest_buffer = std::max(st.largest_buffer, cap);
    ++st.passes;
    std::size_t got = 0;
    while (got < cap) {
      ssize_t n = ::read(fd, buf.data() + got, cap - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        st.error = "read error";
        return {};
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    GgufParse p = parse_gguf_buffer(std::span(buf.data(), got));
    if (p.status == GgufParse::Status::done) {
      st.error.clear();
      return p.info;
    }
    if (p.status == GgufParse::Status::refused) {
      st.error = p.error;
      return {};
    }
    if (got < cap || cap >= kGgufMaxRead) {
      st.error = "header ends past the readable part of the file";
      return {};
    }
    std::uint64_t next = std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(cap), p.needed);
    cap = static_cast<std::size_t>(std::min<std::uint64_t>(next, kGgufMaxRead));
  }
}

}  // namespace bf::models
