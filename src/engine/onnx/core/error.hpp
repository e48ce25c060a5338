// The one error type of the ONNX engines. Every engine operation returns a value or an
// Error; the transcription manager wraps its display text into its own messages.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace bf::onnx {

enum class ErrorKind { ModelNotFound, Inference, Audio, Config, Io, Other };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // the path for ModelNotFound; the whole text for Io and Other

  // "model not found: {}", "inference error: {}", ... as the user reads it.
  std::string display() const;
};

template <typename T>
using Res = std::expected<T, Error>;

inline std::unexpected<Error> model_not_found(const std::filesystem::path& p) {
  return std::unexpected(Error{ErrorKind::ModelNotFound, p.string()});
}
inline std::unexpected<Error> inference(std::string m) { return std::unexpected(Error{ErrorKind::Inference, std::move(m)}); }
inline std::unexpected<Error> config(std::string m) { return std::unexpected(Error{ErrorKind::Config, std::move(m)}); }
inline std::unexpected<Error> audio_error(std::string m) { return std::unexpected(Error{ErrorKind::Audio, std::move(m)}); }
inline std::unexpected<Error> io_error(std::string m) { return std::unexpected(Error{ErrorKind::Io, std::move(m)}); }
// An operating-system error as "{description} (os error {n})".
std::unexpected<Error> io_error(const std::error_code& ec);

}  // namespace bf::onnx
