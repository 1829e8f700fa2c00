#include "logs/logs.h"

#include "logs/log_writer.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace brisvane::logs {

namespace {

// The one sink of every logger: hands each record to the log writer (once installed) and to the
// added sinks (when there are any), without a lock of its own.
class Dispatch final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (auto* w = writer.load(std::memory_order_acquire)) w->write(msg);
    if (added.load(std::memory_order_acquire) > 0) sinks->log(msg);
  }
  void flush() override {
    if (auto* w = writer.load(std::memory_order_acquire)) w->flush();
    if (added.load(std::memory_order_acquire) > 0) sinks->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::atomic<LogWriter*> writer{nullptr};  // never destroyed once installed
  std::atomic<int> added{0};
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

bool install_writer(std::unique_ptr<LogWriter> writer) {
  LogWriter* expected = nullptr;
  if (!registry().dispatch->writer.compare_exchange_strong(expected, writer.get())) return false;
  writer.release();
  return true;
}

void flush() { registry().dispatch->flush(); }

void write_pending_from_signal() noexcept {
  if (auto* w = registry().dispatch->writer.load(std::memory_order_acquire)) w->write_pending_from_signal();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dispatch);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::off);  // the writer flushes: at once for warnings, else per batch
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& d = *registry().dispatch;
  d.sinks->add_sink(std::move(sink));
  d.added.fetch_add(1, std::memory_order_release);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& d = *registry().dispatch;
  d.sinks->remove_sink(sink);
  d.added.fetch_sub(1, std::memory_order_release);
}

std::string esc(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (unsigned char c : outside) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string mask(std::string_view secret) {
  if (secret.empty()) return {};
  // Cut on a UTF-8 boundary.
  size_t n = 0, chars = 0;
  while (n < secret.size() && chars < 4) {
    ++n;
    while (n < secret.size() && (static_cast<unsigned char>(secret[n]) & 0xC0) == 0x80) ++n;
    ++chars;
  }
  return esc(secret.substr(0, n)) + "…";
}

}  // namespace brisvane::logs
