#include "web/session_cookie.h"

#include "web/json.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace brisvane::web {

namespace {

constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;

std::string base64_encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

SessionKey SessionKey::generate() {
  SessionKey k;
  if (RAND_bytes(k.bytes.data(), static_cast<int>(k.bytes.size())) != 1)
    throw std::runtime_error("no secure random source for the session key");
  return k;
}

SessionCodec::SessionCodec(SessionKey key, SessionCookieOptions options)
    : key_(key), options_(std::move(options)) {}

std::string SessionCodec::seal(const Session::State& state, std::chrono::system_clock::time_point now) const {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + options_.ttl).time_since_epoch()).count();
  std::string plain = "{\"exp\":" + std::to_string(exp) + ",\"state\":{";
  bool first = true;
  for (const auto& [k, v] : state) {
    if (!first) plain += ",";
    first = false;
    plain += json_quote(k) + ":" + v;
  }
  plain += "}}";

  unsigned char nonce[NONCE_LEN];
  if (RAND_bytes(nonce, NONCE_LEN) != 1) throw std::runtime_error("no secure random source for a nonce");
  CipherCtx c;
  std::string out(NONCE_LEN + plain.size() + TAG_LEN, '\0');
  std::memcpy(out.data(), nonce, NONCE_LEN);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr);
  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.bytes.data() + 32, nonce);
  EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(options_.name.data()),
                    static_cast<int>(options_.name.size()));
  EVP_EncryptUpdate(c.ctx, o + NONCE_LEN, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(c.ctx, o + NONCE_LEN + len, &fin);
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, o + NONCE_LEN + plain.size());
  return base64_encode(out);
}

std::optional<Session::State> SessionCodec::open(std::string_view value,
                                                 std::chrono::system_clock::time_point now) const {
  auto raw = base64_decode(value);
  if (!raw || raw->size() < NONCE_LEN + TAG_LEN) return std::nullopt;
  const auto* r = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t clen = raw->size() - NONCE_LEN - TAG_LEN;
  std::string plain(clen, '\0');
  CipherCtx c;
  int len = 0;
  EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr);
  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.bytes.data() + 32, r);
  EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(options_.name.data()),
                    static_cast<int>(options_.name.size()));
  if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, r + NONCE_LEN,
                        static_cast<int>(clen)) != 1)
    return std::nullopt;
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, const_cast<unsigned char*>(r + NONCE_LEN + clen));
  int fin = 0;
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return std::nullopt;

  auto parsed = parse_json(std::move(plain));
  auto* doc = std::get_if<JsonDocument>(&parsed);
  if (!doc || doc->root().kind != JsonNode::Kind::Object) return std::nullopt;
  std::optional<std::int64_t> exp;
  Session::State state;
  for (const auto& [k, v] : doc->root().members) {
    if (k == "exp" && v.kind == JsonNode::Kind::PosInt) exp = static_cast<std::int64_t>(v.pos_int);
    if (k == "state" && v.kind == JsonNode::Kind::Object)
      for (const auto& [sk, sv] : v.members) state.emplace_back(sk, std::string(doc->raw(sv)));
  }
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!exp || *exp <= now_s) return std::nullopt;
  std::sort(state.begin(), state.end());
  return state;
}

SetCookie SessionCodec::cookie(std::string value) const {
  SetCookie c;
  c.name = options_.name;
  c.value = std::move(value);
  c.path = options_.path;
  c.http_only = options_.http_only;
  c.secure = options_.secure;
  c.same_site = options_.same_site;
  c.max_age = options_.ttl.count();
  return c;
}

SetCookie SessionCodec::removal() const {
  SetCookie c = cookie("");
  c.max_age = 0;
  return c;
}

Middleware make_session_layer(std::shared_ptr<const SessionCodec> codec, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return [codec, clock](Request& req, Next& next) -> net::awaitable<Response> {
    Session::State state;
    if (auto value = req.cookie(codec->options().name)) {
      if (auto opened = codec->open(*value, clock())) state = std::move(*opened);
    }
    Session session(std::move(state));
    req.session = &session;
    Response res = co_await next(req);
    req.session = nullptr;
    if (session.is_purged()) {
      res.cookies.push_back(codec->removal());
    } else if (session.is_changed()) {
      res.cookies.push_back(codec->cookie(codec->seal(session.state(), clock())));
    }
    co_return res;
  };
}

}  // namespace brisvane::web
