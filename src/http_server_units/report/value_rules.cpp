#include "http_server_units/report/value_rules.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

namespace {

// What decides whether a text fits a column: its characters and the widest of them.
struct TextShape {
  bool valid = true;  // well-formed UTF-8
  bool ascii = true;
  bool four_bytes = false;  // a character beyond the Basic Multilingual Plane
  std::uint64_t chars = 0;
};

TextShape shape_of(std::string_view text) {
  TextShape s;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      s.valid = false;
      return s;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        s.valid = false;
        return s;
      }
    }
    s.ascii = s.ascii && n == 1;
    s.four_bytes = s.four_bytes || n == 4;
    ++s.chars;
    i += n;
  }
  return s;
}

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> types) {
  for (auto t : types) {
    if (t == type) return true;
  }
  return false;
}

bool text_could_refuse(const ColumnTraits& c, const std::string& text) {
  const TextShape s = shape_of(text);
  if (!s.valid) return true;
  if (c.data_type == "json") return !nlohmann::json::accept(text);  // MySQL's JSON type
  const bool binary = is_one_of(c.data_type, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"});
  const bool characters = is_one_of(c.data_type, {"char", "varchar"});
  const bool text_type = is_one_of(c.data_type, {"tinytext", "text", "mediumtext", "longtext"});
  if (!binary && !characters && !text_type) return true;
  if (binary) {
    if (text.size() > c.bytes) return true;
  } else {
    const bool utf8 = c.charset == "utf8mb4" || c.charset == "utf8mb3" || c.charset == "utf8";
    if (is_one_of(c.charset, {"ucs2", "utf16", "utf16le", "utf32"})) return true;  // wider than ASCII's bytes
    // Every character of the text has a form in the column's charset: any in utf8mb4, those of the
    // Basic Multilingual Plane in utf8mb3, and (whatever else a charset holds) the ASCII ones in the
    // others, one byte each.
    if (!(c.charset == "utf8mb4" || (utf8 && !s.four_bytes) || s.ascii)) return true;
    if (characters && s.chars > c.chars) return true;
    // A TEXT column counts the bytes of its own charset: UTF-8 ones in utf8mb3 and utf8mb4, one a
    // character for ASCII in the others.
    if (text_type && (utf8 ? text.size() : s.chars) > c.bytes) return true;
  }
  return c.json_checked && !nlohmann::json::accept(text);
}

// The range of an integer column's type; none for a type that is no integer.
struct Range {
  long double low;
  long double high;
};

std::optional<Range> integer_range(const ColumnTraits& c) {
  struct Type {
    std::string_view name;
    int bits;
  };
  constexpr std::array<Type, 5> TYPES = {{{"tinyint", 8}, {"smallint", 16}, {"mediumint", 24}, {"int", 32}, {"bigint", 64}}};
  for (const auto& t : TYPES) {
    if (t.name != c.data_type) continue;
    const long double span = std::ldexp(1.0L, t.bits);
    if (c.is_unsigned) return Range{0, span - 1};
    return Range{-span / 2, span / 2 - 1};
  }
  return std::nullopt;
}

bool integer_could_refuse(const ColumnTraits& c, long double v) {
  if (auto range = integer_range(c)) return v < range->low || v > range->high;
  return !is_one_of(c.data_type, {"double", "float"});
}

bool double_could_refuse(const ColumnTraits& c, double v) {
  if (!std::isfinite(v)) return true;
  if (c.data_type == "double") return false;
  if (c.data_type == "float") return std::fabs(v) > FLT_MAX;
  return true;
}

}  // namespace

bool could_refuse(const StoreTable& table, std::string_view column, const db::Param& value) {
  const ColumnTraits* c = table.column(column);
  if (c == nullptr) return true;
  if (std::holds_alternative<std::nullptr_t>(value)) return !c->nullable;
  if (const auto* text = std::get_if<std::string>(&value)) return text_could_refuse(*c, *text);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return integer_could_refuse(*c, static_cast<long double>(*i));
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return integer_could_refuse(*c, static_cast<long double>(*u));
  if (const auto* d = std::get_if<double>(&value)) return double_could_refuse(*c, *d);
  return true;
}

}  // namespace brisvane::http_server_units::report
