#include "web/compress.h"
#include "web/http.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>

namespace brisvane::web {

namespace {

std::optional<std::string> zlib_deflate(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> zlib_inflate(std::string_view data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string_view coding_name(Coding c) {
  switch (c) {
    case Coding::Br: return "br";
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Zstd: return "zstd";
    default: return "identity";
  }
}

Coding choose_coding(std::string_view header) {
  constexpr Coding order[] = {Coding::Br, Coding::Gzip, Coding::Deflate, Coding::Zstd};
  double q[4] = {-1, -1, -1, -1};
  double star = -1;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item.empty()) continue;
    auto semi = item.find(';');
    std::string name = to_lower(trim(item.substr(0, semi)));
    double weight = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      auto qpos = params.find("q=");
      if (qpos == std::string_view::npos) qpos = params.find("Q=");
      if (qpos != std::string_view::npos) {
        std::string v(trim(params.substr(qpos + 2)));
        char* end = nullptr;
        weight = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || weight < 0 || weight > 1) weight = 0;
      }
    }
    if (name == "*") {
      star = weight;
      continue;
    }
    for (int i = 0; i < 4; ++i)
      if (name == coding_name(order[i])) q[i] = weight;
  }
  Coding best = Coding::Identity;
  double best_q = 0;
  for (int i = 0; i < 4; ++i) {
    double w = q[i] >= 0 ? q[i] : star;
    if (w > best_q) {
      best_q = w;
      best = order[i];
    }
  }
  return best;
}

std::optional<std::string> compress(Coding c, std::string_view data) {
  switch (c) {
    case Coding::Gzip: return zlib_deflate(data, 15 + 16);
    case Coding::Deflate: return zlib_deflate(data, 15);
    case Coding::Br: {
      std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
      if (size == 0) size = data.size() + 1024;
      std::string out(size, '\0');
      if (!BrotliEncoderCompress(3, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const uint8_t*>(data.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
      out.resize(size);
      return out;
    }
    case Coding::Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) return std::nullopt;
      out.resize(n);
      return out;
    }
    default: return std::string(data);
  }
}

std::optional<std::string> decompress(Coding c, std::string_view data) {
  switch (c) {
    case Coding::Gzip: return zlib_inflate(data, 15 + 16);
    case Coding::Deflate: return zlib_inflate(data, 15);
    case Coding::Br: {
      std::string out;
      auto* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      std::size_t avail_in = data.size();
      const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
      BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buf[16384];
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
      }
      BrotliDecoderDestroyInstance(st);
      if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
      return out;
    }
    case Coding::Zstd: {
      std::string out;
      auto* ds = ZSTD_createDStream();
      ZSTD_inBuffer in{data.data(), data.size(), 0};
      std::size_t rc = 1;
      while (in.pos < in.size) {
        char buf[16384];
        ZSTD_outBuffer ob{buf, sizeof buf, 0};
        rc = ZSTD_decompressStream(ds, &ob, &in);
        if (ZSTD_isError(rc)) break;
        out.append(buf, ob.pos);
      }
      ZSTD_freeDStream(ds);
      if (ZSTD_isError(rc) || rc != 0) return std::nullopt;
      return out;
    }
    default: return std::string(data);
  }
}

Middleware make_compress_layer() {
  return [](Request& req, Next& next) -> net::awaitable<Response> {
    Coding coding = Coding::Identity;
    if (auto ae = req.header("Accept-Encoding")) coding = choose_coding(*ae);
    bool is_head = req.method == Verb::head;
    Response res = co_await next(req);
    auto code = static_cast<unsigned>(res.status);
    // A 206 body is a byte range of the identity form; compressing it would break Content-Range. A
    // file body is streamed as it is: compressing it would hold it whole.
    if (res.upgrade || res.file || res.body.empty() || is_head || code < 200 || code == 204 || code == 206 || code == 304 ||
        res.headers.find(http::field::content_encoding) != res.headers.end())
      co_return res;
    res.headers.insert(http::field::vary, "accept-encoding");
    if (coding == Coding::Identity) co_return res;
    if (auto packed = compress(coding, res.body)) {
      res.body = std::move(*packed);
      res.headers.set(http::field::content_encoding, coding_name(coding));
    }
    co_return res;
  };
}

}  // namespace brisvane::web
