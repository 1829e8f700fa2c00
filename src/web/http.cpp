#include "web/http.h"

#include "web/json.h"
#include "web/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace brisvane::web {

namespace {

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(utf8_lossy(percent_decode(key, true)), utf8_lossy(percent_decode(value, true)));
  }
  return out;
}

std::optional<std::vector<Cookie>> parse_cookie_header(std::string_view value) {
  std::vector<Cookie> out;
  while (true) {
    auto semi = value.find(';');
    std::string_view pair = trim(value.substr(0, semi));
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = trim(pair.substr(0, eq));
      std::string_view val = trim(pair.substr(eq + 1));
      if (name.empty()) return std::nullopt;
      for (char c : name)
        if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.push_back(Cookie{std::string(name), std::string(val)});
    }
    if (semi == std::string_view::npos) break;
    value = value.substr(semi + 1);
  }
  return out;
}

std::string SetCookie::render() const {
  std::string out = name + "=" + value;
  if (http_only) out += "; HttpOnly";
  if (same_site) out += "; SameSite=" + *same_site;
  if (secure) out += "; Secure";
  if (path) out += "; Path=" + *path;
  if (domain) out += "; Domain=" + *domain;
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  return out;
}

std::optional<std::string> Session::get_json(std::string_view key) const {
  for (const auto& [k, v] : state_)
    if (k == key) return v;
  return std::nullopt;
}

SessionText Session::get_text(std::string_view key) const {
  auto json = get_json(key);
  if (!json) return {};
  auto parsed = parse_json(*json);
  auto* doc = std::get_if<JsonDocument>(&parsed);
  if (!doc || doc->root().kind != JsonNode::Kind::String) return {SessionRead::Unreadable, {}};
  return {SessionRead::Value, doc->root().string};
}

void Session::set_json(std::string_view key, std::string json) {
  changed_ = true;
  purged_ = false;
  auto it = std::lower_bound(state_.begin(), state_.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it != state_.end() && it->first == key) it->second = std::move(json);
  else state_.insert(it, {std::string(key), std::move(json)});
}

void Session::set_text(std::string_view key, std::string_view text) { set_json(key, json_quote(text)); }

void Session::remove(std::string_view key) {
  auto it = std::find_if(state_.begin(), state_.end(), [&](const auto& e) { return e.first == key; });
  if (it == state_.end()) return;
  state_.erase(it);
  changed_ = true;
}

void Session::purge() {
  state_.clear();
  changed_ = true;
  purged_ = true;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Response Response::json(Status status, std::string json_text) {
  Response r(status);
  r.headers.set(http::field::content_type, "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::text(Status status, std::string text) {
  Response r(status);
  r.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::raw(Status status, std::string body) {
  Response r(status);
  r.body = std::move(body);
  return r;
}

Response Response::empty(Status status) { return Response(status); }

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
  for (const auto& c : cookies)
    if (c.name == name) return c.value;
  return std::nullopt;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::request_line() const {
  std::string line = method_text + " " + target + " HTTP/";
  line += std::to_string(version / 10) + "." + std::to_string(version % 10);
  return line;
}

std::string Request::peer_ip() const {
  auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

std::string Request::peer_address() const { return peer_ip() + ":" + std::to_string(peer.port()); }

Session& Request::session_ref() { return session ? *session : own_session_; }

void Request::finish_parse() {
  if (method_text.empty()) method_text = std::string(http::to_string(method));
  auto q = target.find('?');
  path = target.substr(0, q);
  // An absolute-form target ("http://host/x") is routed on its path.
  if (!path.empty() && path.front() != '/') {
    auto scheme = path.find("://");
    if (scheme != std::string::npos) {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? std::string("/") : path.substr(slash);
    }
  }
  if (path.empty()) path.push_back('/');  // not `= "/"`: GCC 12 -O2 sees a bogus overflow there
  query_string = q == std::string::npos ? std::string() : target.substr(q + 1);
  query = parse_query(query_string);
  cookies.clear();
  cookies_ok = true;
  auto range = headers.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    const auto& f = *it;
    auto parsed = parse_cookie_header(std::string_view(f.value().data(), f.value().size()));
    if (!parsed) {
      cookies.clear();
      cookies_ok = false;
      break;
    }
    for (auto& c : *parsed) cookies.push_back(std::move(c));
  }
}

Request make_request(Verb method, std::string target, Fields headers, std::string body) {
  Request req;
  req.method = method;
  req.method_text = std::string(http::to_string(method));
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.peer = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 40000);
  req.finish_parse();
  return req;
}

}  // namespace brisvane::web
