#include "http_server_units/auth_middleware/auth_middleware.h"

#include "pub_func/pub_func.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>

namespace brisvane::http_server_units::auth_middleware {

namespace {

struct PublicPrefix {
  std::string_view method;
  std::string_view prefix;
};

constexpr std::array<PublicPrefix, 6> PUBLIC_PREFIXES{{
    {"GET", "/web"}, {"GET", "/mock"}, {"GET", "/talk"},
    {"POST", "/login"}, {"POST", "/web"}, {"POST", "/mock"},
}};

// The account whose stored digest is `digest`. Tokens are stored only as their digest; the lookup
// compares the digest bytes exactly, so neither the column collation's case folding nor its
// trailing-space padding can match another token. A failed query is answered like an unknown token.
net::awaitable<std::optional<AuthUser>> look_up(db::DbPool db, std::string digest) {
  std::optional<AuthUser> user;
  try {
    std::string sql = "SELECT userNo, role, token FROM users WHERE token = ? LIMIT 1";
    db::Params params{digest};
    auto result = co_await db.query(std::move(sql), std::move(params));
    if (!result.rows.empty() && result.rows[0].opt<std::string>(2) == digest)
      user = AuthUser{result.rows[0].get<std::string>(0), result.rows[0].opt<std::string>(1).value_or(""), digest};
  } catch (const std::exception&) {
  }
  co_return user;
}

// Waits, on the caller's own executor, for a lookup that another request leads.
net::awaitable<std::optional<AuthUser>> wait_for(std::shared_ptr<LookupFlight> flight) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  // Tracked until the post has returned: the waiter's context may otherwise finish and go away
  // while the leading request's thread is still inside the post.
  auto wake = [ex, timer] {
    net::post(net::prefer(ex, net::execution::outstanding_work.tracked), [timer] { timer->cancel(); });
  };
  auto ready = flight->result_or_notify(std::move(wake));
  if (ready) co_return *ready;
  boost::system::error_code ec;
  co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  co_return flight->result();
}

// The caller of `digest` from the database; concurrent requests for one digest share one lookup,
// whose success is kept in `cache`.
net::awaitable<std::optional<AuthUser>> resolve(AuthCache& cache, db::DbPool db, std::string digest) {
  auto joined = cache.join_lookup(digest);
  std::shared_ptr<LookupFlight> flight = joined.first;
  if (!joined.second) co_return co_await wait_for(flight);
  const auto generation = cache.generation();
  const auto started = cache.now();
  cache.count_lookup();
  auto user = co_await look_up(db, digest);
  if (user) cache.insert(*user, generation, started);
  cache.end_lookup(digest, flight, user);
  co_return user;
}

}  // namespace

bool is_public(std::string_view method, std::string_view raw_path) {
  if (raw_path.empty()) raw_path = "/";
  for (const auto& p : PUBLIC_PREFIXES)
    if (method == p.method && raw_path.substr(0, p.prefix.size()) == p.prefix) return true;
  return false;
}

std::string presented_token(web::Request& req) {
  auto from_session = req.session_ref().get_text("userToken");
  if (from_session.state == web::SessionRead::Value) return from_session.value;
  if (auto cookie = req.cookie("userToken")) return std::string(*cookie);
  auto header = req.header("Authorization");
  if (!header) return {};
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return std::string(*header);
}

web::Response reject_response() {
  return web::Response::json(web::Status::ok, R"({"code":401,"message":"无效的用户token！","success":false})");
}

web::Middleware make_auth_middleware(http_server::AppState app, AuthCache& cache) {
  return [app, &cache](web::Request& req, web::Next& next) -> net::awaitable<web::Response> {
    if (is_public(req.method_text, req.path)) co_return co_await next(req);
    if (!app.db) co_return web::Response::raw(web::Status::internal_server_error, "数据库连接池未配置");
    if (req.session_ref().get_text("userToken").state == web::SessionRead::Unreadable)
      co_return web::Response::raw(web::Status::unauthorized, "Session获取失败");
    std::string token = presented_token(req);
    if (token.empty()) co_return reject_response();

    std::string digest = pub_func::token_digest(token);
    auto cached = cache.find(digest);
    if (cached) {
      req.set_local<AuthUser>(std::move(*cached));
      co_return co_await next(req);
    }
    auto user = co_await resolve(cache, app.db, digest);
    if (!user) co_return reject_response();
    req.set_local<AuthUser>(std::move(*user));
    co_return co_await next(req);
  };
}

}  // namespace brisvane::http_server_units::auth_middleware
