#include "web/multipart.h"

#include <algorithm>
#include <cstring>

namespace brisvane::web {

namespace {

class MultipartCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "multipart"; }
  std::string message(int ev) const override {
    switch (static_cast<MultipartError>(ev)) {
      case MultipartError::incomplete: return "multipart body ended before the closing boundary";
      case MultipartError::no_boundary: return "multipart boundary not found";
      case MultipartError::header_too_large: return "multipart part headers too large";
      case MultipartError::bad_header: return "malformed multipart boundary line";
    }
    return "multipart error";
  }
};

constexpr std::size_t FILL_CHUNK = 256 * 1024;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

// A token or quoted string starting at `i`; `i` moves past it.
std::string read_value(std::string_view s, std::size_t& i) {
  std::string out;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    if (i < s.size()) ++i;
    while (i < s.size() && s[i] != ';') ++i;
    return out;
  }
  while (i < s.size() && s[i] != ';') out += s[i++];
  return std::string(trim(out));
}

}  // namespace

const boost::system::error_category& multipart_category() {
  static const MultipartCategory category;
  return category;
}

boost::system::error_code make_error_code(MultipartError e) {
  return {static_cast<int>(e), multipart_category()};
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (to_lower(trim(content_type.substr(0, semi))) != "multipart/form-data" || semi == std::string_view::npos)
    return std::nullopt;
  std::size_t i = semi;
  while (i < content_type.size()) {
    ++i;  // past ';'
    while (i < content_type.size() && is_ws(content_type[i])) ++i;
    auto eq = content_type.find('=', i);
    if (eq == std::string_view::npos) break;
    auto key = to_lower(trim(content_type.substr(i, eq - i)));
    i = eq + 1;
    auto value = read_value(content_type, i);
    if (key == "boundary") {
      if (value.empty() || value.size() > 200) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

MultipartPart parse_content_disposition(std::string_view value) {
  MultipartPart part;
  part.has_disposition = true;
  std::optional<std::string> extended;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && is_ws(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    auto key = to_lower(trim(value.substr(start, i - start)));
    std::string v;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && is_ws(value[i])) ++i;
      v = read_value(value, i);
    }
    if (key == "name") {
      part.name = v;
    } else if (key == "filename") {
      part.filename = v;
    } else if (key == "filename*") {
      // charset'language'percent-encoded
      auto first = v.find('\'');
      auto second = first == std::string::npos ? std::string::npos : v.find('\'', first + 1);
      if (second != std::string::npos) extended = percent_decode(std::string_view(v).substr(second + 1), false);
    }
    if (i < value.size() && value[i] != ';') i = value.find(';', i);
  }
  if (extended) part.filename = std::move(extended);
  return part;
}

MultipartReader::MultipartReader(BodySource& source, std::string boundary, Limits limits)
    : source_(source), delimiter_("\r\n--" + boundary), limits_(limits), buf_("\r\n") {}

namespace detail {

void ReadAhead::erase_front(std::size_t n) {
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

char* ReadAhead::prepare(std::size_t n) {
  if (size_ + n > capacity_) {
    std::size_t cap = std::max(size_ + n, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  return data_.get() + size_;
}

}  // namespace detail

void MultipartReader::compact() {
  if (pos_ == 0) return;
  buf_.erase_front(pos_);
  pos_ = 0;
}

net::awaitable<bool> MultipartReader::fill(boost::system::error_code& ec, MultipartError at_end) {
  if (source_ended_) {
    ec = at_end;
    co_return false;
  }
  compact();
  char* room = buf_.prepare(FILL_CHUNK);
  auto n = co_await source_.read_some(room, FILL_CHUNK, ec);
  buf_.commit(n);
  if (ec) co_return false;
  if (n == 0) {
    source_ended_ = true;
    ec = at_end;
    co_return false;
  }
  co_return true;
}

net::awaitable<std::optional<MultipartPart>> MultipartReader::next_part(boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    switch (state_) {
      case State::Done:
        co_return std::nullopt;

      case State::Data: {
        char skip[8192];
        for (;;) {
          auto n = co_await read(skip, sizeof skip, ec);
          if (ec) co_return std::nullopt;
          if (n == 0) break;
        }
        break;
      }

      case State::Preamble: {
        auto k = buf_.find(delimiter_, pos_);
        if (k != std::string::npos) {
          pos_ = k + delimiter_.size();
          state_ = State::AfterBoundary;
          break;
        }
        if (buf_.size() - pos_ >= delimiter_.size()) {
          auto drop = buf_.size() - pos_ - (delimiter_.size() - 1);
          preamble_seen_ += drop;
          pos_ += drop;
        }
        if (preamble_seen_ > limits_.preamble_bytes) {
          ec = MultipartError::no_boundary;
          co_return std::nullopt;
        }
        bool more = co_await fill(ec, MultipartError::no_boundary);
        if (!more) co_return std::nullopt;
        break;
      }

      case State::AfterBoundary: {
        // "--" closes the body; otherwise optional white space and CRLF start the headers.
        std::size_t i = pos_;
        while (i < buf_.size() && is_ws(buf_[i]) && i - pos_ < 256) ++i;
        if (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "--") == 0) {
          state_ = State::Done;
          co_return std::nullopt;
        }
        if (i + 2 <= buf_.size()) {
          if (buf_.compare(i, 2, "\r\n") != 0) {
            ec = MultipartError::bad_header;
            co_return std::nullopt;
          }
          pos_ = i + 2;
          state_ = State::Headers;
          break;
        }
        if (i - pos_ >= 256) {
          ec = MultipartError::bad_header;
          co_return std::nullopt;
        }
        bool more = co_await fill(ec, MultipartError::incomplete);
        if (!more) co_return std::nullopt;
        break;
      }

      case State::Headers: {
        std::size_t end = std::string::npos;
        std::size_t body_at = 0;
        if (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "\r\n") == 0) {
          end = pos_;
          body_at = pos_ + 2;
        } else {
          auto k = buf_.find("\r\n\r\n", pos_);
          if (k != std::string::npos) {
            end = k;
            body_at = k + 4;
          }
        }
        if (end == std::string::npos) {
          if (buf_.size() - pos_ > limits_.header_bytes) {
            ec = MultipartError::header_too_large;
            co_return std::nullopt;
          }
          bool more = co_await fill(ec, MultipartError::incomplete);
          if (!more) co_return std::nullopt;
          break;
        }
        if (end - pos_ > limits_.header_bytes) {
          ec = MultipartError::header_too_large;
          co_return std::nullopt;
        }
        MultipartPart part;
        std::string_view block(buf_.data() + pos_, end - pos_);
        std::string name, value;
        auto flush = [&] {
          if (!name.empty()) part.headers.insert(name, trim(value));
          name.clear();
          value.clear();
        };
        std::size_t at = 0;
        while (at <= block.size() && !block.empty()) {
          auto eol = block.find("\r\n", at);
          auto line = block.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
          if (!line.empty() && is_ws(line.front()) && !name.empty()) {
            value += ' ';
            value += trim(line);
          } else {
            flush();
            auto colon = line.find(':');
            if (colon != std::string_view::npos && colon > 0) {
              name = std::string(trim(line.substr(0, colon)));
              value = std::string(line.substr(colon + 1));
            }
          }
          if (eol == std::string_view::npos) break;
          at = eol + 2;
        }
        flush();
        pos_ = body_at;
        state_ = State::Data;
        auto it = part.headers.find(http::field::content_disposition);
        if (it != part.headers.end()) {
          auto parsed = parse_content_disposition(std::string_view(it->value().data(), it->value().size()));
          part.has_disposition = true;
          part.name = std::move(parsed.name);
          part.filename = std::move(parsed.filename);
        }
        co_return part;
      }
    }
  }
}

net::awaitable<std::size_t> MultipartReader::read(char* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  if (state_ != State::Data || size == 0) co_return 0;
  for (;;) {
    auto k = buf_.find(delimiter_, pos_);
    if (k != std::string::npos) {
      if (k == pos_) {
        pos_ += delimiter_.size();
        state_ = State::AfterBoundary;
        co_return 0;
      }
      auto n = std::min(size, k - pos_);
      std::memcpy(data, buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    auto avail = buf_.size() - pos_;
    if (avail >= delimiter_.size()) {
      auto n = std::min(size, avail - (delimiter_.size() - 1));
      std::memcpy(data, buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    bool more = co_await fill(ec, MultipartError::incomplete);
    if (!more) co_return 0;
  }
}

}  // namespace brisvane::web
