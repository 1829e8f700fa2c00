// The streaming multipart reader over bodies cut into pieces of every size, its error cases, and the
// Content-Type / Content-Disposition parameters.
#include "web/multipart.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace brisvane::web {
namespace {

// A body handed out in pieces of at most `step` bytes, then an end or a failure.
class PieceSource final : public BodySource {
 public:
  PieceSource(std::string body, std::size_t step, boost::system::error_code fail_at_end = {})
      : body_(std::move(body)), step_(step), fail_(fail_at_end) {}
  net::awaitable<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (pos_ == body_.size()) {
      ec = fail_;
      co_return 0;
    }
    auto n = std::min({size, step_, body_.size() - pos_});
    std::memcpy(data, body_.data() + pos_, n);
    pos_ += n;
    max_request_ = std::max(max_request_, size);
    co_return n;
  }
  bool is_done() const override { return pos_ == body_.size() && !fail_; }
  std::size_t max_request_ = 0;

 private:
  std::string body_;
  std::size_t step_;
  boost::system::error_code fail_;
  std::size_t pos_ = 0;
};

struct Seen {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

struct Outcome {
  std::vector<Seen> parts;
  boost::system::error_code error;
};

Outcome read_all(BodySource& source, const std::string& boundary, bool skip_data_of_first = false) {
  net::io_context io;
  Outcome out;
  auto task = [&]() -> net::awaitable<void> {
    MultipartReader reader(source, boundary);
    for (int index = 0;; ++index) {
      boost::system::error_code ec;
      auto part = co_await reader.next_part(ec);
      if (!part) {
        out.error = ec;
        co_return;
      }
      Seen s{part->name, part->filename, {}};
      if (!(skip_data_of_first && index == 0)) {
        char buf[7];  // small reads: every split of a delimiter is met
        for (;;) {
          auto n = co_await reader.read(buf, sizeof buf, ec);
          if (ec) {
            out.parts.push_back(s);
            out.error = ec;
            co_return;
          }
          if (n == 0) break;
          s.data.append(buf, n);
        }
      }
      out.parts.push_back(std::move(s));
    }
  };
  net::co_spawn(io, task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return out;
}

const std::string B = "XyZ123";

std::string part(const std::string& disposition, const std::string& data) {
  return "--" + B + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/zip\r\n\r\n" + data +
         "\r\n";
}

TEST(WebMultipart, PartsAndDataAtEveryPieceSize) {
  // Data that holds near-misses of the delimiter.
  std::string tricky = "a\r\n--XyZ12\r\n-\r\n--XyZ12x\r\r\n--";
  std::string body = "preamble to ignore\r\n" + part("form-data; name=\"f\"; filename=\"a b.zip\"", tricky) +
                     part("form-data; name=\"plain\"", "") + part("form-data; name=\"g\"; filename=\"\"", "x") +
                     "--" + B + "--\r\nepilogue";
  for (std::size_t step : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 100000u}) {
    PieceSource source(body, step);
    auto out = read_all(source, B);
    EXPECT_FALSE(out.error) << step << " " << out.error.message();
    ASSERT_EQ(out.parts.size(), 3u) << step;
    EXPECT_EQ(out.parts[0].filename, "a b.zip");
    EXPECT_EQ(out.parts[0].data, tricky) << step;
    EXPECT_EQ(out.parts[1].name, "plain");
    EXPECT_FALSE(out.parts[1].filename);
    EXPECT_EQ(out.parts[2].filename, "");
    EXPECT_EQ(out.parts[2].data, "x");
  }
  // Skipping a part's data still finds the next part.
  PieceSource source(body, 4);
  auto out = read_all(source, B, true);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.parts.size(), 3u);
}

TEST(WebMultipart, FailuresAreReportedNotGuessed) {
  struct Case {
    std::string body;
    std::size_t parts_before;  // parts returned before the failure
    boost::system::error_code error;
  };
  const std::string headers_only = "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.zip\"\r\n";
  const std::vector<Case> cases = {
      {"", 0, MultipartError::no_boundary},                                        // empty body
      {"not multipart at all", 0, MultipartError::no_boundary},                    // boundary never comes
      {std::string(200 * 1024, 'p'), 0, MultipartError::no_boundary},              // endless preamble: bounded
      {headers_only, 0, MultipartError::incomplete},                               // headers cut
      {headers_only + "\r\nsome data", 1, MultipartError::incomplete},             // data cut: no closing boundary
      {"--" + B + "\r\n" + std::string(20 * 1024, 'h'), 0, MultipartError::header_too_large},
      {"--" + B + "junk\r\n\r\n", 0, MultipartError::bad_header},
      {part("form-data; name=\"a\"", "1"), 1, MultipartError::incomplete},        // no closing delimiter
  };
  for (const auto& c : cases) {
    PieceSource source(c.body, 5);
    auto out = read_all(source, B);
    EXPECT_EQ(out.error, c.error) << c.body.substr(0, 60) << ": " << out.error.message();
    EXPECT_EQ(out.parts.size(), c.parts_before) << c.body.substr(0, 60);
  }
  // The source's own failure (a body over its limit) reaches the caller unchanged.
  PieceSource over(part("form-data; name=\"f\"; filename=\"a.zip\"", std::string(1000, 'z')), 64,
                   boost::beast::http::error::body_limit);
  auto out = read_all(over, B);
  EXPECT_EQ(out.error, boost::beast::http::error::body_limit);
}

TEST(WebMultipart, ManyTinyPartsInBoundedReads) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += part("form-data; name=\"n" + std::to_string(i) + "\"", "v");
  body += "--" + B + "--";
  PieceSource source(body, 1 << 20);
  auto out = read_all(source, B, false);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.parts.size(), 10'000u);
  EXPECT_LE(source.max_request_, 256u * 1024u);
}

TEST(WebMultipart, ContentTypeAndDispositionParameters) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("application/json; boundary=abc"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));

  auto p = parse_content_disposition(R"(form-data; name="file"; filename="a \"q\".zip")");
  EXPECT_EQ(p.name, "file");
  EXPECT_EQ(p.filename, "a \"q\".zip");
  auto ext = parse_content_disposition("form-data; name=f; filename=\"x.zip\"; filename*=UTF-8''%E4%B8%AD.zip");
  EXPECT_EQ(ext.filename, "中.zip");
  EXPECT_FALSE(parse_content_disposition("form-data; name=\"only\"").filename);
}

}  // namespace
}  // namespace brisvane::web
