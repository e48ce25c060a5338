#include "engine/onnx/core/error.hpp"

#include <fmt/format.h>

namespace bf::onnx {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::ModelNotFound: return "model not found: " + message;
    case ErrorKind::Inference: return "inference error: " + message;
    case ErrorKind::Audio: return "audio error: " + message;
    case ErrorKind::Config: return "config error: " + message;
    case ErrorKind::Io:
    case ErrorKind::Other: return message;
  }
  return message;
}

std::unexpected<Error> io_error(const std::error_code& ec) {
  return io_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

}  // namespace bf::onnx
