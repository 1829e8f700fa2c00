#include "web/extract.h"

namespace brisvane::web {

bool is_json_content_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string mime = to_lower(content_type.substr(0, semi));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
  auto slash = mime.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string_view subtype = std::string_view(mime).substr(slash + 1);
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json";
}

Response json_error_response(Status status, std::string text) { return Response::text(status, std::move(text)); }

}  // namespace brisvane::web
