// The router (three row kinds, tried in registration order), the middleware chain of an application
// instance, and the per-route body limits the connection applies before it reads a body.
#pragma once

#include "web/http.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::web {

// Every body is capped; a route may raise its own cap (uploads).
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // The connection does not read the body: the handler pulls it through req.body_source (uploads).
  bool stream_body = false;
};

class Router {
 public:
  enum class Kind { Guarded, Resource, Mount };

  struct Row {
    Kind kind;
    Verb method;               // unused for Mount
    std::string pattern;       // "/a/{x}/{y}" segments, or the mount prefix
    std::vector<std::string> segments;
    Handler handler;
    RouteOptions options;
  };

  struct Match {
    const Row* row = nullptr;  // nullptr: default service (or 405 when method_not_allowed)
    bool method_not_allowed = false;
    Verb allow = Verb::unknown;
    std::vector<std::pair<std::string, std::string>> params;
  };

  // A row guarded by its method: a request with another method is not caught and goes on to the
  // following rows.
  void route(Verb method, std::string pattern, Handler handler, RouteOptions options = {});
  // A path with one method-bound route inside: another method on the path is answered 405 with
  // `Allow` naming `method` and an empty body.
  void resource(Verb method, std::string pattern, Handler handler, RouteOptions options = {});
  // Every method on `prefix` itself and every path below it ("/web", "/web/..."; not "/website").
  void mount(std::string prefix, Handler handler, RouteOptions options = {});
  // The service for requests that no row matches.
  void set_default(Handler handler);

  // Matching on the raw path (no percent-decoding, no normalisation).
  Match match(Verb method, std::string_view path) const;
  std::size_t body_limit(Verb method, std::string_view path) const;
  RouteOptions route_options(Verb method, std::string_view path) const;
  // Fills req.path_params and runs the matched row, the 405 reply or the default service.
  net::awaitable<Response> dispatch(Request& req) const;

  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
  Handler default_;
};

// A layer around the rest of the chain; `next` runs the inner layers and finally the router.
class Next;
using Middleware = std::function<net::awaitable<Response>(Request&, Next&)>;

class App;

class Next {
 public:
  Next(const App& app, std::size_t index) : app_(app), index_(index) {}
  net::awaitable<Response> operator()(Request& req);

 private:
  const App& app_;
  std::size_t index_;
};

// One application instance: the middleware stack (outermost first) and the router.
class App {
 public:
  Router router;
  std::vector<Middleware> layers;

  net::awaitable<Response> handle(Request& req) const;
  std::size_t body_limit(Verb method, std::string_view path) const { return router.body_limit(method, path); }
  RouteOptions route_options(Verb method, std::string_view path) const { return router.route_options(method, path); }

 private:
  friend class Next;
  net::awaitable<Response> run_from(std::size_t index, Request& req) const;
};

}  // namespace brisvane::web
