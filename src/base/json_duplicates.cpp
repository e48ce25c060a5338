// A key-only pass over the text with the JSON reader's event interface: no document is built.
#include "base/json_duplicates.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace bf {

namespace {

std::string escape(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

class KeyWatch : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> repeats;

  bool null() override { return element(); }
  bool boolean(bool) override { return element(); }
  bool number_integer(number_integer_t) override { return element(); }
  bool number_unsigned(number_unsigned_t) override { return element(); }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t&) override { return element(); }
  bool binary(binary_t&) override { return element(); }
  bool start_object(std::size_t) override {
    element();
    frames_.push_back({true, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    f.child = escape(k);
    if (!f.keys.insert(k).second) repeats.push_back(path());
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    element();
    frames_.push_back({false, {}, {}, 0});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string child;  // the escaped key or index of the element being read
    std::size_t next = 0;
  };
  // A value starts: inside an array it is the next element.
  bool element() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().child = std::to_string(frames_.back().next++);
    return true;
  }
  std::string path() const {
    std::string p;
    for (const auto& f : frames_) p += "/" + f.child;
    return p;
  }
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<std::string> json_duplicate_keys(std::string_view text) {
  KeyWatch watch;
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &watch, nlohmann::json::input_format_t::json);
  return std::move(watch.repeats);
}

}  // namespace bf
