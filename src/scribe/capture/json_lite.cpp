#include "scribe/capture/json_lite.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <iterator>
#include <nlohmann/json.hpp>

namespace bf::scribe::jl {

namespace {

constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A char iterator that notes how many bytes the lexer has taken: the SAX events carry no
// positions, but they fire right after their token is read.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  CountingIter(const char* p, const char* base, std::size_t* taken) : p_(p), base_(base), taken_(taken) {}
  reference operator*() const {
    *taken_ = static_cast<std::size_t>(p_ - base_) + 1;
    return *p_;
  }
  CountingIter& operator++() {
    ++p_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter t = *this;
    ++p_;
    return t;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// nlohmann's messages carry its own wording and positions; the records have always said
// what a serde-style reader says, and callers and logs match on that. The phrases looked
// for are nlohmann 3.11's; the reader's error table test notices when they change.
std::string syntax_message(const std::string& what, int id) {
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  if (id == 406) return "number out of range";
  if (has("; expected end of input")) return "trailing characters";
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("surrogate")) return "lone leading surrogate in hex escape";
  if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) return "invalid escape";
  if (has("invalid number")) return "invalid number";
  if (has("unexpected end of input")) {
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object -")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  return "expected value";
}

// Builds the Value tree from nlohmann's SAX events. A value's start is found from the end of
// the previous token: only white space, ':' and ',' lie between two events.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view s, const std::size_t* taken, ParseError* err) : s_(s), taken_(taken), err_(err) {}

  std::optional<Value> root;
  bool failed = false;

  bool null() override {
    Value v;
    return scalar(std::move(v));
  }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::Bool;
    v.b = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& text) override {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(text);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Value::Type::Object); }
  bool start_array(std::size_t) override { return open(Value::Type::Array); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    end_ = *taken_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) override {
    const std::string msg = syntax_message(ex.what(), ex.id);
    // Trailing text is shown where it starts; everything else where the lexer stopped.
    std::size_t at = byte > 0 ? byte - 1 : 0;
    if (ex.id == 406) {
      at = value_start();  // a number too large for a double: where it starts, as the field readers say
    } else if (msg == "trailing characters" && root) {
      at = end_;
      while (at < s_.size() && is_ws(s_[at])) ++at;
    }
    fail(msg, at);
    return false;
  }

  void fail(const std::string& what, std::size_t at) {
    failed = true;
    if (!err_->message.empty()) return;
    auto [line, col] = position(at);
    err_->message = fmt::format("{} at line {} column {}", what, line, col);
  }

 private:
  std::string_view s_;
  const std::size_t* taken_;
  ParseError* err_;
  std::vector<Value> open_;         // containers being filled
  std::vector<std::string> keys_;   // the pending member name of each
  std::size_t end_ = 0;             // where the last token ended
  std::size_t line_at_ = 0;         // position() counts lines incrementally from here
  int line_ = 1;
  std::size_t line_start_ = 0;

  std::pair<int, int> position(std::size_t at) {
    if (at > s_.size()) at = s_.size();
    if (at < line_at_) {  // never expected; recount from the start
      line_at_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; line_at_ < at; ++line_at_) {
      if (s_[line_at_] == '\n') {
        ++line_;
        line_start_ = line_at_ + 1;
      }
    }
    return {line_, static_cast<int>(at - line_start_) + 1};
  }

  std::size_t value_start() const {
    std::size_t at = end_;
    while (at < s_.size() && (is_ws(s_[at]) || s_[at] == ':' || s_[at] == ',')) ++at;
    return at;
  }

  // Places v's position; false past the depth bound.
  bool begin(Value& v, std::size_t at) {
    auto [line, col] = position(at);
    v.line = line;
    v.column = col;
    if (open_.size() > static_cast<std::size_t>(kMaxDepth)) {
      fail("recursion limit exceeded", at);
      return false;
    }
    return true;
  }

  bool place(Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = open_.back();
    if (parent.type == Value::Type::Object) {
      parent.members.emplace_back(std::move(keys_.back()), std::move(v));
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  bool scalar(Value v) {
    const std::size_t at = value_start();
    end_ = *taken_;
    if (!begin(v, at)) return false;
    return place(std::move(v));
  }

  bool number() {
    // The literal as written: "-0", "2.0" and "1e2" are what the field readers judge.
    Value v;
    v.type = Value::Type::Number;
    const std::size_t at = value_start();
    const std::size_t e = number_end(at);
    v.text = std::string(s_.substr(at, e - at));
    end_ = e;  // the lexer has read one byte past a number
    if (!begin(v, at)) return false;
    return place(std::move(v));
  }

  // The end of the number literal at `at`, which the lexer has already checked.
  std::size_t number_end(std::size_t at) const {
    auto digits = [&](std::size_t i) {
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      return i;
    };
    std::size_t e = at;
    if (e < s_.size() && s_[e] == '-') ++e;
    e = (e < s_.size() && s_[e] == '0') ? e + 1 : digits(e);
    if (e < s_.size() && s_[e] == '.') e = digits(e + 1);
    if (e < s_.size() && (s_[e] == 'e' || s_[e] == 'E')) {
      ++e;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      e = digits(e);
    }
    return e;
  }

  bool open(Value::Type t) {
    Value v;
    v.type = t;
    const std::size_t at = value_start();
    end_ = *taken_;
    if (!begin(v, at)) return false;
    open_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    end_ = *taken_;
    Value v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return place(std::move(v));
  }
};

}  // namespace

std::optional<Value> parse(std::string_view text, ParseError& err) {
  std::size_t taken = 0;
  Builder b(text, &taken, &err);
  // nlohmann skips a byte order mark; these files never carry one, so it is refused.
  if (text.starts_with("\xEF\xBB\xBF")) {
    b.fail("expected value", 0);
    return std::nullopt;
  }
  const char* base = text.data();
  const bool ok = nlohmann::json::sax_parse(CountingIter(base, base, &taken),
                                            CountingIter(base + text.size(), base, &taken), &b);
  if (!ok || b.failed || !b.root) {
    if (err.message.empty()) b.fail("expected value", taken);
    return std::nullopt;
  }
  return std::move(b.root);
}

std::string where(const Value& v) { return fmt::format(" at line {} column {}", v.line, v.column); }

std::optional<double> as_double(const Value& v) {
  if (v.type != Value::Type::Number) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.text.c_str(), &end);
  if (end != v.text.c_str() + v.text.size()) return std::nullopt;
  return d;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.type != Value::Type::Number) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return out;
}

}  // namespace bf::scribe::jl
