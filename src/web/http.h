// Request and response types of the HTTP library, the handler type and the per-request typed slot.
// A Request carries the raw target and path (never percent-decoded; routing and middleware see the
// same bytes), the decoded query, headers, the whole body, cookies, the peer and the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Status = http::status;
using Verb = http::verb;
using Fields = http::fields;

struct Cookie {
  std::string name;
  std::string value;
};

// Parses one `Cookie` header value ("a=1; b=2"). nullopt when a pair is malformed (no '=', empty name,
// a name with separators); quotes around a value are removed.
std::optional<std::vector<Cookie>> parse_cookie_header(std::string_view value);

// The attributes of a Set-Cookie line; rendered in the order name=value; HttpOnly; SameSite; Secure;
// Path; Domain; Max-Age.
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<long long> max_age;  // seconds; negative values are sent as they are
  bool http_only = false;
  bool secure = false;
  std::optional<std::string> same_site;  // "Lax", "Strict", "None"
  std::string render() const;
};

enum class SessionRead { Absent, Value, Unreadable };

struct SessionText {
  SessionRead state = SessionRead::Absent;
  std::string value;
};

// The cookie session state of one request: text keys mapped to JSON texts. Handlers change it; the
// session layer writes the cookie again only when it changed, and removes it after purge().
class Session {
 public:
  using State = std::vector<std::pair<std::string, std::string>>;  // key -> JSON text, sorted by key

  Session() = default;
  explicit Session(State state) : state_(std::move(state)) {}

  // The JSON text stored under `key`.
  std::optional<std::string> get_json(std::string_view key) const;
  // The value under `key` read as a JSON string: Absent, Value (decoded), or Unreadable when the
  // stored JSON is not a string.
  SessionText get_text(std::string_view key) const;
  // `json` must be one valid JSON text.
  void set_json(std::string_view key, std::string json);
  // Stores `text` as a JSON string.
  void set_text(std::string_view key, std::string_view text);
  void remove(std::string_view key);
  // Drops every key and makes the response remove the session cookie.
  void purge();

  bool is_changed() const { return changed_; }
  bool is_purged() const { return purged_; }
  const State& state() const { return state_; }

 private:
  State state_;
  bool changed_ = false;
  bool purged_ = false;
};

class Request;
struct Response;

// Takes over the connection after a handler answered with an upgrade (WebSocket). It gets the
// stream and the request as read; it writes its own handshake reply.
using Upgrade =
    std::function<net::awaitable<void>(beast::tcp_stream stream, http::request<http::string_body> head)>;

// A byte range of an open file as a response body, sent in chunks that the connection reads off its
// worker thread while it writes them. Owns the descriptor.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

struct Response {
  Status status = Status::ok;
  Fields headers;
  std::string body;
  // Set: the body comes from this file instead of `body` (which stays empty); layers that rewrite
  // bodies leave such a response alone.
  std::shared_ptr<const FileBody> file;
  std::vector<SetCookie> cookies;  // appended as Set-Cookie lines when the response is written
  Upgrade upgrade;                 // set: the connection is handed over instead of writing this response

  Response() = default;
  explicit Response(Status s) : status(s) {}

  // application/json with the given JSON text.
  static Response json(Status status, std::string json_text);
  // text/plain; charset=utf-8.
  static Response text(Status status, std::string text);
  // A body without Content-Type.
  static Response raw(Status status, std::string body);
  static Response empty(Status status);

  // The bytes of the body: `body`'s, or the file range's.
  std::uint64_t body_size() const { return file ? file->length() : body.size(); }
};

using Handler = std::function<net::awaitable<Response>(Request&)>;

// The body of a request on a streaming route, pulled by the handler in pieces. The first read
// answers a pending "Expect: 100-continue".
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `size` bytes into `data`; 0 once the body has ended. On failure `ec` is set: the peer went
  // away or sent a malformed body, beast::error::timeout when no bytes came within the body time
  // limit, http::error::body_limit past the route's limit.
  virtual net::awaitable<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) = 0;
  // True once the whole body has been read.
  virtual bool is_done() const = 0;
};

class Request {
 public:
  Verb method = Verb::unknown;
  std::string method_text;  // as received, e.g. "GET"
  std::string target;       // request target as received (path and query)
  std::string path;         // raw path without the query; "/" when the target has none
  std::string query_string; // raw, without '?'
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs in order
  Fields headers;
  std::string body;          // empty on streaming routes: read body_source instead
  BodySource* body_source = nullptr;  // set on streaming routes only
  unsigned version = 11;
  net::ip::tcp::endpoint peer;
  std::vector<std::pair<std::string, std::string>> path_params;  // percent-decoded path segments
  Session* session = nullptr;  // set by the session layer; a local empty session otherwise

  // All cookies of all `Cookie` headers, in order; cookies_ok is false when any could not be parsed
  // (then `cookies` is empty).
  std::vector<Cookie> cookies;
  bool cookies_ok = true;

  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> cookie(std::string_view name) const;
  std::optional<std::string_view> path_param(std::string_view name) const;
  // The first value of `name` in the decoded query.
  std::optional<std::string_view> query_value(std::string_view name) const;
  // The request line as received: method, target and protocol, e.g. "GET /a?b HTTP/1.1".
  std::string request_line() const;
  // The peer IP text (dotted IPv4 / standard IPv6 form, IPv4-mapped IPv6 shown as IPv4).
  std::string peer_ip() const;
  // IP text, ':' and port (IPv6 not bracketed).
  std::string peer_address() const;

  Session& session_ref();

  // Typed per-request slot: one value per type.
  template <class T>
  T* local() {
    auto it = locals_.find(std::type_index(typeid(T)));
    return it == locals_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* local() const {
    auto it = locals_.find(std::type_index(typeid(T)));
    return it == locals_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T, class... A>
  T& set_local(A&&... args) {
    auto& slot = locals_[std::type_index(typeid(T))];
    slot.template emplace<T>(std::forward<A>(args)...);
    return *std::any_cast<T>(&slot);
  }

  // The raw head as read (the upgrade path needs it for the WebSocket handshake).
  http::request<http::string_body> raw_head;

  // Builds target/path/query/cookies from method_text, target and headers (used by the connection
  // and by tests).
  void finish_parse();

 private:
  std::unordered_map<std::type_index, std::any> locals_;
  Session own_session_;
};

// A request prepared from parts, for in-process tests and the benchmark.
Request make_request(Verb method, std::string target, Fields headers = {}, std::string body = {});

// Percent-encodes every byte but ASCII letters, digits and those in `keep` (upper-case hex); a blank
// becomes '+' when `space_as_plus`.
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus);
// Percent-decodes `text` (invalid escapes stay as they are); '+' becomes a blank when `plus_as_space`.
std::string percent_decode(std::string_view text, bool plus_as_space);
// application/x-www-form-urlencoded pairs; invalid UTF-8 is replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// Lower-case ASCII copy.
std::string to_lower(std::string_view text);
// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim(std::string_view s);

}  // namespace brisvane::web
