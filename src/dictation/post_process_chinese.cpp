// Simplified/Traditional Chinese through OpenCC's C interface. A converter loads its
// dictionaries when opened, so each configuration is opened once and kept; conversions on
// one converter are serialised.
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <opencc/opencc.h>

#include "dictation/post_process_context.hpp"

namespace bf::dictation {

namespace {

struct Converter {
  opencc_t handle = reinterpret_cast<opencc_t>(-1);
  std::mutex mu;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Converter>, std::less<>>& converters() {
  static std::map<std::string, std::shared_ptr<Converter>, std::less<>> m;
  return m;
}

Result<std::shared_ptr<Converter>> open_converter(std::string_view config) {
  std::lock_guard g(g_mu);
  auto& m = converters();
  if (auto it = m.find(config); it != m.end()) return it->second;
  std::string file = std::string(config) + ".json";
  opencc_t h = opencc_open(file.c_str());
  if (h == reinterpret_cast<opencc_t>(-1)) {
    const char* why = opencc_error();
    return fail(fmt::format("cannot open the OpenCC conversion {}: {}", config, why ? why : "unknown error"));
  }
  auto c = std::make_shared<Converter>();
  c->handle = h;
  m.emplace(std::string(config), c);
  return c;
}

}  // namespace

Result<std::string> convert_chinese(std::string_view config, std::string_view text) {
  auto c = open_converter(config);
  if (!c) return std::unexpected(c.error());
  std::lock_guard g((*c)->mu);
  char* out = opencc_convert_utf8((*c)->handle, text.data(), text.size());
  if (!out) {
    const char* why = opencc_error();
    return fail(fmt::format("OpenCC conversion {} failed: {}", config, why ? why : "unknown error"));
  }
  std::string result(out);
  opencc_convert_utf8_free(out);
  return result;
}

}  // namespace bf::dictation
