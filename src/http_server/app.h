// The application factory: one identical application instance per worker, with the middleware stack
// session, compression, CORS, access log, authentication (outermost first), then the router.
#pragma once

#include "server_core/app_state.h"
#include "web/router.h"
#include "web/session_cookie.h"

#include <memory>
#include <string>
#include <vector>

namespace brisvane::http_server {

struct AppInputs {
  std::string web_dir;
  std::shared_ptr<const web::SessionCodec> sessions;
  AppState state;
  std::vector<std::string> cors_allowed_origins;
  web::Clock clock;  // session expiry; empty: the system clock
};

std::shared_ptr<const web::App> make_app(const AppInputs& inputs);

// The text of an I/O error as the server logs and returns it, e.g. "Address already in use (os error 98)".
std::string io_error_text(const boost::system::error_code& ec);
std::string io_error_text(const std::error_code& ec);

}  // namespace brisvane::http_server
