// A minimal zip writer for tests, so a test controls every entry name, kind and method.
#pragma once

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brisvane::test::zipw {

enum Method : std::uint16_t { STORE = 0, DEFLATE = 8, LZMA = 14, ZSTD = 93, XZ = 95 };

inline std::string deflate_raw(const std::string& in) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string zstd_frame(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

inline std::string xz_stream(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// The zip form of method 14: version 2 bytes, properties size, 5 property bytes, raw LZMA1 data.
inline std::string zip_lzma(const std::string& in) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint32_t props_size = 0;
  lzma_properties_size(&props_size, filters);
  std::string props(props_size, '\0');
  lzma_properties_encode(filters, reinterpret_cast<uint8_t*>(props.data()));
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) return {};
  std::string raw(in.size() * 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<uint8_t*>(raw.data());
  s.avail_out = raw.size();
  while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
  }
  raw.resize(s.total_out);
  lzma_end(&s);
  std::string out = {char(9), char(20), char(props_size & 0xff), char(props_size >> 8)};
  return out + props + raw;
}

inline void put16(std::string& s, std::uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

struct Entry {
  std::string name;
  std::string data;
  Method method = DEFLATE;
  std::uint32_t unix_mode = 0100644;  // S_IFLNK 0120000 makes a symlink entry
  std::uint16_t flags = 0;            // 0x800: the name is flagged UTF-8
};

inline std::string make_zip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    std::string payload;
    std::uint16_t flags = e.flags;
    switch (e.method) {
      case STORE: payload = e.data; break;
      case DEFLATE: payload = deflate_raw(e.data); break;
      case ZSTD: payload = zstd_frame(e.data); break;
      case XZ: payload = xz_stream(e.data); break;
      case LZMA: payload = zip_lzma(e.data); flags |= 2; break;
    }
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint16_t version = e.method == STORE || e.method == DEFLATE ? 20 : 63;
    out += "PK\x03\x04";
    put16(out, version);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += payload;

    central += "PK\x01\x02";
    put16(central, 0x0300 | 63);  // made by Unix
    put16(central, version);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(payload.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    std::uint32_t mode = e.unix_mode;
    if (!e.name.empty() && e.name.back() == '/') mode = 040755;
    put32(central, mode << 16);
    put32(central, offset);
    central += e.name;
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace brisvane::test::zipw
