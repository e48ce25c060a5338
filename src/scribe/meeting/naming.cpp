#include "scribe/meeting/naming.hpp"

#include "text/unicode.hpp"

namespace bf::scribe {

namespace fs = std::filesystem;
namespace uni = text::uni;

std::string slugify_title(std::string_view title) {
  std::u32string out;
  bool dash_run = false;
  for (char32_t c : uni::to_u32(title)) {
    if (uni::is_alphanumeric(c)) {
      out += uni::lower_char(c);
      dash_run = false;
    } else if (!dash_run) {
      out += U'-';
      dash_run = true;
    }
  }
  auto trim_dashes = [](std::u32string& s, bool front) {
    if (front)
      while (!s.empty() && s.front() == U'-') s.erase(s.begin());
    while (!s.empty() && s.back() == U'-') s.pop_back();
  };
  trim_dashes(out, true);
  if (out.size() > 60) out.resize(60);
  trim_dashes(out, false);
  if (out.empty()) return "meeting";
  return uni::to_utf8(out);
}

}  // namespace bf::scribe
