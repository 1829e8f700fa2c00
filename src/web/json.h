// A strict JSON reader for request records and WebSocket frames: keeps every object member in order
// (so duplicate keys can be refused), the byte range of each value (for error positions and raw
// copies) and limits nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/utf8.h"

namespace brisvane::web {

struct JsonError;

inline constexpr int JSON_MAX_DEPTH = 128;

struct JsonNode {
  enum class Kind { Null, Bool, PosInt, NegInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t begin = 0;  // offset of the first byte of the value
  std::size_t end = 0;    // offset just past its last byte
  bool boolean = false;
  std::uint64_t pos_int = 0;
  std::int64_t neg_int = 0;
  double number = 0;
  std::string string;  // decoded text of a String
  std::vector<JsonNode> items;                                // Array
  std::vector<std::pair<std::string, JsonNode>> members;      // Object, in order, duplicates kept
  std::vector<std::size_t> key_ends;                          // Object: offset past each key's quote
};

// A parsed text and its source (for "line L column C" positions).
class JsonDocument {
 public:
  std::string_view source() const { return source_; }
  const JsonNode& root() const { return root_; }
  // " at line L column C" for the position after `consumed` bytes.
  std::string position(std::size_t consumed) const;
  // The raw text of a node.
  std::string_view raw(const JsonNode& node) const {
    return std::string_view(source_).substr(node.begin, node.end - node.begin);
  }

 private:
  friend std::variant<JsonDocument, JsonError> read_json_document(std::string source);
  std::string source_;
  JsonNode root_;
};

// Why a text did not read. Beside this reader's own text, the failure as a reader that lexes one
// token at a time meets it, for callers that word their own errors.
struct JsonError {
  enum class Kind { Syntax, TooDeep, Trailing };
  std::string message;  // with its position, e.g. "expected value at line 1 column 1"
  Kind kind = Kind::Syntax;
  std::size_t token_begin = 0;  // first byte of the offending token; the source's size for its end
  // Bytes read when that token is judged: through the byte that breaks a malformed token, else the
  // whole token; the source's size + 1 when the input ends first.
  std::size_t token_stop = 0;
  bool malformed = false;  // the token itself is malformed (else it is well formed but out of place)
};

// Parses one JSON value surrounded by optional white space. Never throws on bad input.
std::variant<JsonDocument, JsonError> read_json_document(std::string source);
// The same with the error as its text.
std::variant<JsonDocument, std::string> parse_json(std::string source);
// " at line L column C" for the position after `consumed` bytes of `source`.
std::string json_position(std::string_view source, std::size_t consumed);

// How a value is named in "invalid type: ..., expected ..." texts: "integer `5`", "string \"a\"",
// "map", "sequence", "null", "boolean `true`", "floating point `1.5`".
std::string describe_unexpected(const JsonNode& node);
// The debug form of a text: in quotes, with \" \\ \n \r \t \0 and \u{hex} for other control bytes.
std::string debug_quoted(std::string_view text);
// A JSON string literal for `text` (quotes, escapes).
std::string json_quote(std::string_view text);

}  // namespace brisvane::web
