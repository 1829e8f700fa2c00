#include "web/router.h"

namespace brisvane::web {

namespace {

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') i = 1;
  while (true) {
    auto slash = path.find('/', i);
    out.emplace_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool match_pattern(const Router::Row& row, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (row.kind == Router::Kind::Mount) {
    const auto& prefix = row.pattern;
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
  }
  bool has_params = false;
  for (const auto& s : row.segments) has_params = has_params || is_param(s);
  if (!has_params) return path == row.pattern;
  auto segments = split_segments(path);
  if (segments.size() != row.segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& want = row.segments[i];
    if (is_param(want)) {
      if (segments[i].empty()) return false;
      found.emplace_back(want.substr(1, want.size() - 2), percent_decode(segments[i], false));
    } else if (want != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

void Router::route(Verb method, std::string pattern, Handler handler, RouteOptions options) {
  auto segments = split_segments(pattern);
  rows_.push_back(Row{Kind::Guarded, method, std::move(pattern), std::move(segments), std::move(handler), options});
}

void Router::resource(Verb method, std::string pattern, Handler handler, RouteOptions options) {
  auto segments = split_segments(pattern);
  rows_.push_back(Row{Kind::Resource, method, std::move(pattern), std::move(segments), std::move(handler), options});
}

void Router::mount(std::string prefix, Handler handler, RouteOptions options) {
  rows_.push_back(Row{Kind::Mount, Verb::unknown, std::move(prefix), {}, std::move(handler), options});
}

void Router::set_default(Handler handler) { default_ = std::move(handler); }

Router::Match Router::match(Verb method, std::string_view path) const {
  Match m;
  for (const auto& row : rows_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!match_pattern(row, path, params)) continue;
    if (row.kind == Kind::Mount || row.method == method) {
      m.row = &row;
      m.params = std::move(params);
      return m;
    }
    if (row.kind == Kind::Resource) {
      m.method_not_allowed = true;
      m.allow = row.method;
      return m;
    }
  }
  return m;
}

std::size_t Router::body_limit(Verb method, std::string_view path) const {
  auto m = match(method, path);
  return m.row ? m.row->options.body_limit : DEFAULT_BODY_LIMIT;
}

RouteOptions Router::route_options(Verb method, std::string_view path) const {
  auto m = match(method, path);
  return m.row ? m.row->options : RouteOptions{};
}

net::awaitable<Response> Router::dispatch(Request& req) const {
  auto m = match(req.method, req.path);
  if (m.row) {
    req.path_params = std::move(m.params);
    co_return co_await m.row->handler(req);
  }
  if (m.method_not_allowed) {
    Response r(Status::method_not_allowed);
    r.headers.set(http::field::allow, http::to_string(m.allow));
    co_return r;
  }
  if (default_) co_return co_await default_(req);
  co_return Response::empty(Status::not_found);
}

net::awaitable<Response> Next::operator()(Request& req) { return app_.run_from(index_, req); }

net::awaitable<Response> App::handle(Request& req) const { return run_from(0, req); }

net::awaitable<Response> App::run_from(std::size_t index, Request& req) const {
  if (index < layers.size()) {
    Next next(*this, index + 1);
    co_return co_await layers[index](req, next);
  }
  co_return co_await router.dispatch(req);
}

}  // namespace brisvane::web
