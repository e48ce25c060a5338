// Errors as values. An Error is a chain of English messages, outermost first, with an
// optional stable snake_case code for the interface. Functions that can fail return
// Result<T>; no exception crosses a library boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace bf {

struct Error {
  std::string code;                 // stable snake_case code; may be empty inside the core
  std::vector<std::string> chain;   // outermost context first

  Error() = default;
  explicit Error(std::string message, std::string code_ = {})
      : code(std::move(code_)), chain{std::move(message)} {}

  // The outermost message alone.
  const std::string& message() const {
    static const std::string empty;
    return chain.empty() ? empty : chain.front();
  }
  // The whole chain, "outer: inner: innermost".
  std::string full() const {
    std::string out;
    for (const auto& m : chain) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
  // Adds an outer layer of context and keeps the code.
  Error context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer));
  }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace bf
