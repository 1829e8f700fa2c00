// Reading request records from JSON bodies and query strings, with the reader's error texts.
//
// Describe a record once, next to it (found by argument-dependent lookup):
//
//   struct StopTestRequest { std::string device_id; };
//   inline auto describe(web::RecordTag<StopTestRequest>) {
//     return web::record<StopTestRequest>("StopTestRequest", web::field("deviceId", &StopTestRequest::device_id));
//   }
//
// and read it in a handler; a failed read is the finished 400/413 reply, the handler just returns it:
//
//   auto body = web::json_body<StopTestRequest>(req);
//   if (!body) co_return body.error_response();
//   use(body->device_id);
//
// JSON rules: the body needs a JSON content type (application/json or a "+json" subtype) and at most
// 2 MiB (413 beyond); a record is a JSON object (unknown keys ignored, a known key given twice refused)
// or an array of exactly its values in field order; std::optional members may be absent or null,
// others are required ("missing field `x`"); integers are range-checked for their C++ type; nesting is
// limited to 128 levels. Texts: "Json deserialize error: " followed by e.g. "missing field `deviceId` at
// line 1 column 2", "duplicate field `a` at line 1 column 11", "invalid type: integer `5`, expected
// struct StartTestRequest at line 1 column 1", "invalid length 1, expected struct X with 3 elements at
// line 1 column 3", "invalid value: integer `3000000000`, expected i32 at line 1 column 15".
// Query rules: pairs are url-decoded; values are texts read into the member type; a known key given
// twice is refused; texts: "Query deserialize error: " followed by e.g. "invalid digit found in string",
// "duplicate field `pageSize`", "missing field `x`".
//
// Member types: std::string, bool, every integer type, float, double, std::optional<M>,
// std::vector<M> (JSON only), web::RawJson (any JSON value, JSON only), other described records
// (JSON only). Add a type by specialising JsonReadTraits / QueryReadTraits (server_core/extract.h adds
// nlohmann::json).
#pragma once

#include "web/http.h"
#include "web/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisvane::web {

template <class T>
struct RecordTag {};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  bool defaulted = false;
};

// A required member (unless it is std::optional).
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, false};
}
// A member that keeps its default value when the key is absent.
template <class R, class M>
constexpr Field<R, M> field_or_default(std::string_view name, M R::*member) {
  return {name, member, true};
}

template <class R, class... F>
struct RecordShape {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class R, class... F>
constexpr RecordShape<R, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class T>
concept DescribedRecord = requires { describe(RecordTag<T>{}); };

// Any JSON value, kept as its (validated) text.
struct RawJson {
  std::string text;
};

template <class M, class Enable = void>
struct JsonReadTraits;  // static std::string expected(); static std::optional<std::string> read(doc, node, out)

template <class M, class Enable = void>
struct QueryReadTraits;  // static std::optional<std::string> read(std::string_view text, M& out)

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// Where a value's "invalid type" is reported: after a scalar, before a container.
inline std::string unexpected_at(const JsonDocument& doc, const JsonNode& node) {
  bool container = node.kind == JsonNode::Kind::Array || node.kind == JsonNode::Kind::Object;
  return doc.position(container ? node.begin : node.end);
}

inline std::string invalid_type(const JsonDocument& doc, const JsonNode& node, std::string_view expected) {
  return "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected) +
         unexpected_at(doc, node);
}

template <class Tuple, class F, std::size_t... I>
void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class... F, class Fn>
void for_each_field(const std::tuple<F...>& t, Fn&& f) {
  for_each_field(t, std::forward<Fn>(f), std::index_sequence_for<F...>{});
}

template <class M>
constexpr bool may_be_absent(bool defaulted) {
  return defaulted || is_optional<M>::value;
}

template <class R, class... F>
std::optional<std::string> read_record(const JsonDocument& doc, const JsonNode& node, R& out,
                                       const RecordShape<R, F...>& shape) {
  constexpr std::size_t n = sizeof...(F);
  const std::string name(shape.name);
  if (node.kind == JsonNode::Kind::Object) {
    std::array<bool, n> seen{};
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      const auto& [key, value] = node.members[i];
      std::optional<std::string> error;
      bool matched = false;
      for_each_field(shape.fields, [&](auto idx, const auto& f) {
        if (matched || key != f.name) return;
        matched = true;
        if (seen[idx]) {
          error = "duplicate field `" + std::string(f.name) + "`" + doc.position(node.key_ends[i]);
          return;
        }
        seen[idx] = true;
        using M = std::remove_reference_t<decltype(out.*(f.member))>;
        error = JsonReadTraits<M>::read(doc, value, out.*(f.member));
      });
      if (error) return error;
    }
    std::optional<std::string> missing;
    for_each_field(shape.fields, [&](auto idx, const auto& f) {
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      if (missing || seen[idx] || may_be_absent<M>(f.defaulted)) return;
      missing = "missing field `" + std::string(f.name) + "`" + doc.position(node.end);
    });
    return missing;
  }
  if (node.kind == JsonNode::Kind::Array) {
    std::optional<std::string> error;
    for_each_field(shape.fields, [&](auto idx, const auto& f) {
      if (error) return;
      if (idx >= node.items.size()) {
        error = "invalid length " + std::to_string(node.items.size()) + ", expected struct " + name + " with " +
                std::to_string(n) + (n == 1 ? " element" : " elements") + doc.position(node.end);
        return;
      }
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      error = JsonReadTraits<M>::read(doc, node.items[idx], out.*(f.member));
    });
    if (error) return error;
    if (node.items.size() > n) return "trailing characters" + doc.position(node.items[n].begin + 1);
    return std::nullopt;
  }
  return invalid_type(doc, node, "struct " + name);
}

inline std::optional<std::string> parse_int_text(std::string_view text, bool is_signed, long double lo,
                                                 long double hi, std::int64_t& s, std::uint64_t& u) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    if (negative && !is_signed) return std::string("invalid digit found in string");
  }
  for (char c : digits)
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(c - '0')) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + std::uint64_t(c - '0');
  }
  if (negative) {
    if (overflow || static_cast<long double>(magnitude) > -lo) return std::string("number too small to fit in target type");
    s = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return std::nullopt;
  }
  if (overflow || static_cast<long double>(magnitude) > hi) return std::string("number too large to fit in target type");
  u = magnitude;
  s = static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, bool>) return "bool";
  else if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

}  // namespace detail

template <>
struct JsonReadTraits<std::string> {
  static std::string expected() { return "a string"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, std::string& out) {
    if (node.kind != JsonNode::Kind::String) return detail::invalid_type(doc, node, expected());
    out = node.string;
    return std::nullopt;
  }
};

template <>
struct JsonReadTraits<bool> {
  static std::string expected() { return "a boolean"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, bool& out) {
    if (node.kind != JsonNode::Kind::Bool) return detail::invalid_type(doc, node, expected());
    out = node.boolean;
    return std::nullopt;
  }
};

template <>
struct JsonReadTraits<RawJson> {
  static std::string expected() { return "any valid JSON value"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, RawJson& out) {
    out.text = std::string(doc.raw(node));
    return std::nullopt;
  }
};

template <class I>
struct JsonReadTraits<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string expected() { return detail::int_name<I>(); }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, I& out) {
    using L = std::numeric_limits<I>;
    if (node.kind == JsonNode::Kind::PosInt) {
      if (node.pos_int > static_cast<std::uint64_t>(L::max()))
        return "invalid value: " + describe_unexpected(node) + ", expected " + expected() + doc.position(node.end);
      out = static_cast<I>(node.pos_int);
      return std::nullopt;
    }
    if (node.kind == JsonNode::Kind::NegInt) {
      if constexpr (std::is_unsigned_v<I>) {
        return "invalid value: " + describe_unexpected(node) + ", expected " + expected() + doc.position(node.end);
      } else {
        if (node.neg_int < static_cast<std::int64_t>(L::min()))
          return "invalid value: " + describe_unexpected(node) + ", expected " + expected() + doc.position(node.end);
        out = static_cast<I>(node.neg_int);
        return std::nullopt;
      }
    }
    return detail::invalid_type(doc, node, expected());
  }
};

template <class F>
struct JsonReadTraits<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static std::string expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, F& out) {
    switch (node.kind) {
      case JsonNode::Kind::PosInt: out = static_cast<F>(node.pos_int); return std::nullopt;
      case JsonNode::Kind::NegInt: out = static_cast<F>(node.neg_int); return std::nullopt;
      case JsonNode::Kind::Float: out = static_cast<F>(node.number); return std::nullopt;
      default: return detail::invalid_type(doc, node, expected());
    }
  }
};

template <class M>
struct JsonReadTraits<std::optional<M>> {
  static std::string expected() { return JsonReadTraits<M>::expected(); }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, std::optional<M>& out) {
    if (node.kind == JsonNode::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    M value{};
    auto error = JsonReadTraits<M>::read(doc, node, value);
    if (error) return error;
    out = std::move(value);
    return std::nullopt;
  }
};

template <class M>
struct JsonReadTraits<std::vector<M>> {
  static std::string expected() { return "a sequence"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, std::vector<M>& out) {
    if (node.kind != JsonNode::Kind::Array) return detail::invalid_type(doc, node, expected());
    out.clear();
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      M value{};
      auto error = JsonReadTraits<M>::read(doc, item, value);
      if (error) return error;
      out.push_back(std::move(value));
    }
    return std::nullopt;
  }
};

template <DescribedRecord R>
struct JsonReadTraits<R> {
  static std::string expected() { return "struct " + std::string(describe(RecordTag<R>{}).name); }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, R& out) {
    return detail::read_record(doc, node, out, describe(RecordTag<R>{}));
  }
};

template <>
struct QueryReadTraits<std::string> {
  static std::optional<std::string> read(std::string_view text, std::string& out) {
    out = std::string(text);
    return std::nullopt;
  }
};

template <>
struct QueryReadTraits<bool> {
  static std::optional<std::string> read(std::string_view text, bool& out) {
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else return std::string("provided string was not `true` or `false`");
    return std::nullopt;
  }
};

template <class I>
struct QueryReadTraits<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::optional<std::string> read(std::string_view text, I& out) {
    using L = std::numeric_limits<I>;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto error = detail::parse_int_text(text, std::is_signed_v<I>, static_cast<long double>(L::min()),
                                        static_cast<long double>(L::max()), s, u);
    if (error) return error;
    if constexpr (std::is_signed_v<I>) out = static_cast<I>(s);
    else out = static_cast<I>(u);
    return std::nullopt;
  }
};

template <class F>
struct QueryReadTraits<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static std::optional<std::string> read(std::string_view text, F& out) {
    if (text.empty()) return std::string("cannot parse float from empty string");
    std::string_view t = text;
    if (t.front() == '+') t.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::string("invalid float literal");
    out = static_cast<F>(value);
    return std::nullopt;
  }
};

template <class M>
struct QueryReadTraits<std::optional<M>> {
  static std::optional<std::string> read(std::string_view text, std::optional<M>& out) {
    M value{};
    auto error = QueryReadTraits<M>::read(text, value);
    if (error) return error;
    out = std::move(value);
    return std::nullopt;
  }
};

// The outcome of a read: the value, or the reader's error text.
template <class T>
class Read {
 public:
  Read(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Read failure(std::string error) {
    Read r;
    r.error_ = std::move(error);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Read() = default;
  std::optional<T> value_;
  std::string error_;
};

// Reads `node` of `doc` as T (for dispatchers that read a nested part of a message).
template <class T>
Read<T> read_json_node(const JsonDocument& doc, const JsonNode& node) {
  T value{};
  auto error = JsonReadTraits<T>::read(doc, node, value);
  if (error) return Read<T>::failure(std::move(*error));
  return value;
}

// Reads a whole JSON text as T; the error text has no prefix.
template <class T>
Read<T> read_json(std::string text) {
  auto parsed = parse_json(std::move(text));
  if (auto* error = std::get_if<std::string>(&parsed)) return Read<T>::failure(std::move(*error));
  const auto& doc = std::get<JsonDocument>(parsed);
  return read_json_node<T>(doc, doc.root());
}

// Reads decoded query pairs as the described record T; the error text has no prefix.
template <DescribedRecord T>
Read<T> read_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto shape = describe(RecordTag<T>{});
  constexpr std::size_t n = std::tuple_size_v<decltype(shape.fields)>;
  T out{};
  std::array<bool, n> seen{};
  for (const auto& [key, value] : pairs) {
    std::optional<std::string> error;
    bool matched = false;
    detail::for_each_field(shape.fields, [&](auto idx, const auto& f) {
      if (matched || key != f.name) return;
      matched = true;
      if (seen[idx]) {
        error = "duplicate field `" + std::string(f.name) + "`";
        return;
      }
      seen[idx] = true;
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      error = QueryReadTraits<M>::read(value, out.*(f.member));
    });
    if (error) return Read<T>::failure(std::move(*error));
  }
  std::optional<std::string> missing;
  detail::for_each_field(shape.fields, [&](auto idx, const auto& f) {
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if (missing || seen[idx] || detail::may_be_absent<M>(f.defaulted)) return;
    missing = "missing field `" + std::string(f.name) + "`";
  });
  if (missing) return Read<T>::failure(std::move(*missing));
  return out;
}

// A read bound to a request: the value, or the finished error reply.
template <class T>
class Extracted {
 public:
  Extracted(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Extracted(Response error) : error_(std::move(error)) {}  // NOLINT
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  T& value() { return *value_; }
  Response error_response() const { return error_; }
  const std::string& error_text() const { return error_.body; }
  Status error_status() const { return error_.status; }

 private:
  std::optional<T> value_;
  Response error_;
};

// True for application/json and any "+json" subtype (parameters ignored, case-insensitive).
bool is_json_content_type(std::string_view content_type);

// The 400/413 replies of a refused body (plain text, "text/plain; charset=utf-8").
Response json_error_response(Status status, std::string text);

// Checks content type and size, then reads the body as T: 400 "Content type error",
// 413 "JSON payload (N bytes) is larger than allowed (limit: 2097152 bytes).", or
// 400 "Json deserialize error: ...".
template <class T>
Extracted<T> json_body(const Request& req, std::size_t limit = 2 * 1024 * 1024) {
  auto ct = req.header("Content-Type");
  if (!ct || !is_json_content_type(*ct)) return json_error_response(Status::bad_request, "Content type error");
  if (req.body.size() > limit)
    return json_error_response(Status::payload_too_large,
                               "JSON payload (" + std::to_string(req.body.size()) +
                                   " bytes) is larger than allowed (limit: " + std::to_string(limit) + " bytes).");
  auto read = read_json<T>(req.body);
  if (!read) return json_error_response(Status::bad_request, "Json deserialize error: " + read.error());
  return std::move(read.value());
}

// Reads the query as T: 400 "Query deserialize error: ...".
template <DescribedRecord T>
Extracted<T> query(const Request& req) {
  auto read = read_query<T>(req.query);
  if (!read) return json_error_response(Status::bad_request, "Query deserialize error: " + read.error());
  return std::move(read.value());
}

}  // namespace brisvane::web
