// The static-file service: index, listings, content types, the fallback, hostile paths and
// symlinks, conditional requests and byte ranges.
#include "web/static_files.h"

#include "support/files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

namespace brisvane::web {
namespace {

namespace fs = std::filesystem;
using brisvane::test::write_file;

Response run(const Handler& h, Request req) {
  net::io_context io;
  std::optional<Response> out;
  net::co_spawn(io, h(req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("static_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    root_ = base_ / "web";
    write_file(root_ / "index.html", "<h1>home</h1>");
    write_file(root_ / "app.js", "console.log(1);");
    write_file(root_ / "sub" / "a<b>&.txt", "x");
    write_file(root_ / "sub" / "deeper" / "f.css", "b{}");
    write_file(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "out.txt");
    fs::create_directory_symlink(base_, root_ / "outdir");
    fs::create_symlink(root_ / "app.js", root_ / "in.js");
    StaticOptions o;
    o.mount = "/web";
    o.root = root_;
    o.not_found = [](Request&) -> net::awaitable<Response> { co_return Response::text(Status::not_found, "fallback"); };
    handler_ = static_files(o);
  }
  void TearDown() override { fs::remove_all(base_); }

  Response get(const std::string& target, Fields headers = {}, Verb verb = Verb::get) {
    return run(handler_, make_request(verb, target, std::move(headers)));
  }

  fs::path base_, root_;
  Handler handler_;
};

TEST_F(StaticFiles, ServesFilesIndexesListingsAndTheFallback) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body_has;
    const char* type;
  };
  const Case cases[] = {
      {"/web", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/web/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/web/app.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      {"/web/in.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},  // symlink inside the root
      {"/web/sub/deeper/f.css", 200, "b{}", "text/css; charset=utf-8"},
      {"/web/sub", 200, "a&lt;b&gt;&amp;.txt</a>", "text/html; charset=utf-8"},
      {"/web/sub/", 200, "href=\"/web/sub/a%3Cb%3E%26.txt\"", "text/html; charset=utf-8"},
      {"/web/nothing.js", 404, "fallback", nullptr},
      {"/web/%2e%2e/secret.txt", 404, "fallback", nullptr},
      {"/web/../secret.txt", 404, "fallback", nullptr},
      {"/web/sub/..%2f..%2fsecret.txt", 404, "fallback", nullptr},
      {"/web/..%5csecret.txt", 404, "fallback", nullptr},
      {"/web/sub%5c..%5capp.js", 404, "fallback", nullptr},
      {"/web/app.js%00.png", 404, "fallback", nullptr},
      {"/web/out.txt", 404, "fallback", nullptr},            // symlink leaving the root
      {"/web/outdir/secret.txt", 404, "fallback", nullptr},  // through a directory symlink
      {"/web/outdir", 404, "fallback", nullptr},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target << ": " << r.body;
    if (c.type) {
      EXPECT_EQ(r.headers[http::field::content_type], c.type) << c.target;
    }
  }
  auto post = get("/web/app.js", {}, Verb::post);
  EXPECT_EQ(post.status, Status::method_not_allowed);
  EXPECT_EQ(post.headers[http::field::allow], "GET, HEAD");
}

TEST_F(StaticFiles, ConditionalRequestsAndRanges) {
  auto first = get("/web/app.js");
  std::string etag(first.headers[http::field::etag]);
  std::string modified(first.headers[http::field::last_modified]);
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.headers[http::field::accept_ranges], "bytes");

  auto with = [](std::initializer_list<std::pair<http::field, std::string>> list) {
    Fields f;
    for (const auto& [k, v] : list) f.set(k, v);
    return f;
  };
  struct Case {
    Fields headers;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  const std::string full = "console.log(1);";  // 15 bytes
  const std::vector<Case> cases = {
      {with({{http::field::if_none_match, etag}}), 304, "", ""},
      {with({{http::field::if_none_match, "\"other\", W/" + etag}}), 304, "", ""},
      {with({{http::field::if_none_match, "\"other\""}}), 200, full, ""},
      {with({{http::field::if_modified_since, modified}}), 304, "", ""},
      {with({{http::field::if_modified_since, "Mon, 01 Jan 1990 00:00:00 GMT"}}), 200, full, ""},
      {with({{http::field::range, "bytes=0-6"}}), 206, "console", "bytes 0-6/15"},
      {with({{http::field::range, "bytes=-3"}}), 206, "1);", "bytes 12-14/15"},
      {with({{http::field::range, "bytes=8-"}}), 206, "log(1);", "bytes 8-14/15"},
      {with({{http::field::range, "bytes=10-999"}}), 206, "g(1);", "bytes 10-14/15"},
      {with({{http::field::range, "bytes=15-"}}), 416, "", "bytes */15"},
      {with({{http::field::range, "bytes=0-1,4-5"}}), 200, full, ""},
      {with({{http::field::range, "items=0-1"}}), 200, full, ""},
      {with({{http::field::range, "bytes=0-1"}, {http::field::if_range, etag}}), 206, "co", "bytes 0-1/15"},
      {with({{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"stale\""}}), 200, full, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& f : c.headers) label += std::string(f.name_string()) + ": " + std::string(f.value()) + "; ";
    auto r = get("/web/app.js", c.headers);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << label;
    if (c.status != 304) {
      EXPECT_EQ(r.body, c.body) << label;
    }
    EXPECT_EQ(std::string(r.headers[http::field::content_range]), c.content_range) << label;
  }
}

// What goes out in one write and what the connection streams from the open file.
TEST_F(StaticFiles, LargeBodiesAndHeadCarryTheOpenFile) {
  const std::uint64_t big = STREAM_FROM + 5;
  write_file(root_ / "big.bin", std::string(big, 'b'));
  struct Case {
    const char* target;
    Verb verb;
    const char* range;
    unsigned status;
    std::uint64_t body_bytes;  // read into the body
    std::optional<std::pair<std::uint64_t, std::uint64_t>> file;  // offset, length
  };
  const Case cases[] = {
      {"/web/app.js", Verb::get, nullptr, 200, 15, std::nullopt},
      {"/web/app.js", Verb::head, nullptr, 200, 0, std::pair<std::uint64_t, std::uint64_t>{0, 15}},
      {"/web/app.js", Verb::head, "bytes=2-", 206, 0, std::pair<std::uint64_t, std::uint64_t>{2, 13}},
      {"/web/big.bin", Verb::get, nullptr, 200, 0, std::pair<std::uint64_t, std::uint64_t>{0, big}},
      {"/web/big.bin", Verb::get, "bytes=4-", 206, 0, std::pair<std::uint64_t, std::uint64_t>{4, big - 4}},
      {"/web/big.bin", Verb::get, "bytes=6-", 206, STREAM_FROM - 1, std::nullopt},
      {"/web/big.bin", Verb::get, "bytes=10-19", 206, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.target) + (c.verb == Verb::head ? " HEAD " : " GET ") + (c.range ? c.range : "");
    Fields f;
    if (c.range) f.set(http::field::range, c.range);
    auto r = get(c.target, f, c.verb);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << label;
    EXPECT_EQ(r.body.size(), c.body_bytes) << label;
    ASSERT_EQ(r.file != nullptr, c.file.has_value()) << label;
    if (c.file) {
      EXPECT_EQ(r.file->offset(), c.file->first) << label;
      EXPECT_EQ(r.file->length(), c.file->second) << label;
      EXPECT_EQ(r.body_size(), c.file->second) << label;
    }
  }
}

TEST(StaticContentTypes, ByExtension) {
  EXPECT_EQ(content_type_for("a.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("x.png"), "image/png");
  EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
  EXPECT_EQ(html_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace brisvane::web
