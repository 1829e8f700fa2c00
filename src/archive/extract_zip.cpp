#include "archive/extract_zip.h"

#include "archive/impl/unpack.h"

#include <fmt/format.h>

namespace brisvane::http_server_units::upload {

UploadError UploadError::io(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Io, std::move(message), std::move(cause)};
}
UploadError UploadError::zip(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Zip, std::move(message), std::move(cause)};
}
UploadError UploadError::json(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Json, std::move(message), std::move(cause)};
}

std::string UploadError::display() const {
  switch (kind) {
    case Kind::Io: return "IO错误: " + message;
    case Kind::Zip: return "ZIP错误: " + message;
    case Kind::Json: return "JSON错误: " + message;
  }
  return message;
}

std::string UploadError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + cause + ")";
    case Kind::Zip: return "Zip(" + cause + ")";
    case Kind::Json: return "Json(" + cause + ")";
  }
  return cause;
}

std::optional<UploadError> extract_zip(const std::string& archive_path, const std::string& target_dir,
                                       const ExtractLimits& limits) {
  return impl::unpack_blocking(archive_path, target_dir, limits, impl::UnpackMode{});
}

}  // namespace brisvane::http_server_units::upload
