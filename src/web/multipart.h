// A streaming multipart/form-data reader: parts are taken one after the other from a BodySource and
// their data read in pieces, so no body is ever held whole in memory.
#pragma once

#include "web/http.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::web {

enum class MultipartError {
  incomplete = 1,     // the body ended before the closing boundary
  no_boundary,        // the first boundary never came
  header_too_large,   // a part's headers exceed the limit
  bad_header,         // a part header line without ':' or a boundary line with trailing bytes
};
const boost::system::error_category& multipart_category();
boost::system::error_code make_error_code(MultipartError e);

// The boundary parameter of a multipart/form-data Content-Type; nullopt for any other type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartPart {
  Fields headers;
  bool has_disposition = false;        // a Content-Disposition header was present
  std::string name;                    // its name parameter
  std::optional<std::string> filename; // its filename parameter (filename* decoded when given)
};

// The parameters of a Content-Disposition value (type; a=b; c="d"); filename* in RFC 5987 form is
// decoded into filename. Quoted values have their backslash escapes removed.
MultipartPart parse_content_disposition(std::string_view value);

namespace detail {
// Bytes read ahead of the parser: grows without zero-filling what a read is about to overwrite.
class ReadAhead {
 public:
  explicit ReadAhead(std::string_view initial) { append_raw(initial); }
  std::size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  char operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t find(std::string_view what, std::size_t from) const { return view().find(what, from); }
  int compare(std::size_t at, std::size_t n, std::string_view what) const { return view().compare(at, n, what); }
  void erase_front(std::size_t n);
  // Room for `n` more bytes at data() + size(); commit(k) keeps k of them.
  char* prepare(std::size_t n);
  void commit(std::size_t n) { size_ += n; }

 private:
  void append_raw(std::string_view s) {
    std::memcpy(prepare(s.size()), s.data(), s.size());
    commit(s.size());
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
}  // namespace detail

struct MultipartLimits {
  std::size_t header_bytes = 16 * 1024;    // headers of one part
  std::size_t preamble_bytes = 64 * 1024;  // bytes before the first boundary
};

class MultipartReader {
 public:
  using Limits = MultipartLimits;

  MultipartReader(BodySource& source, std::string boundary) : MultipartReader(source, std::move(boundary), Limits{}) {}
  MultipartReader(BodySource& source, std::string boundary, Limits limits);

  // The next part (the rest of the current one is skipped); nullopt after the closing boundary or
  // on failure (then `ec` is set).
  net::awaitable<std::optional<MultipartPart>> next_part(boost::system::error_code& ec);
  // Data of the current part: up to `size` bytes, 0 at the part's end.
  net::awaitable<std::size_t> read(char* data, std::size_t size, boost::system::error_code& ec);

 private:
  enum class State { Preamble, AfterBoundary, Headers, Data, Done };
  // Reads more of the body into buf_; false on failure or at its end (then ec = at_end).
  net::awaitable<bool> fill(boost::system::error_code& ec, MultipartError at_end);
  void compact();

  BodySource& source_;
  std::string delimiter_;  // CRLF "--" boundary
  Limits limits_;
  detail::ReadAhead buf_;
  std::size_t pos_ = 0;
  std::size_t preamble_seen_ = 0;
  State state_ = State::Preamble;
  bool source_ended_ = false;
};

}  // namespace brisvane::web

namespace boost::system {
template <>
struct is_error_code_enum<brisvane::web::MultipartError> : std::true_type {};
}  // namespace boost::system
