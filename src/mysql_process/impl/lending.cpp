#include "mysql_process/impl/lending.h"

#include <mysql.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace brisvane::db::impl {

Lent::Watched Lent::watch(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addr.ss_family : AF_INET;
  // A descriptor of our own for the same socket: the client closes its descriptor by itself when
  // the connection fails, and its number may then be reused by another connection at once; a
  // registration by that number would later be removed from under the new connection.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    throw DbError::unsent(DbErrorKind::Io, 0, fmt::format("cannot watch the connection's socket: {}", std::strerror(errno)));
  }
  return Watched{own, family};
}

Lent::Lent(const net::any_io_executor& ex, Watched watched, Lent** holder,
           std::atomic<const net::execution_context*>* holder_context)
    : executor(ex), family(watched.family), socket(ex), timer(ex), holder(holder), holder_context(holder_context) {
  boost::system::error_code ec;
  socket.assign(net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), watched.fd, ec);
  if (ec) {
    ::close(watched.fd);
    throw DbError::unsent(DbErrorKind::Io, 0, "cannot watch the connection's socket: " + ec.message());
  }
  if (auto* io = ex.target<net::io_context::executor_type>()) plain_io = &io->context();
}

Lent::~Lent() {
  {
    std::lock_guard lock(clock->mutex);
    clock->alive = false;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

namespace {

// Guards every Lent and every connection's pointer to one. Never destroyed: static thread pools
// shut their services down at exit, after function-local statics made later are gone.
std::mutex& lent_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The Lent records of one execution context. Its shutdown (the context is being destroyed; it
// comes before the reactor's, which is older) releases them and clears the connections' pointers.
class LentSockets : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit LentSockets(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  ~LentSockets() override = default;

  // Under lent_mutex().
  Lent* keep(std::unique_ptr<Lent> lent) {
    Lent* raw = lent.get();
    records_.emplace(raw, std::move(lent));
    return raw;
  }
  void forget(Lent* lent) { records_.erase(lent); }

 private:
  void shutdown() override {
    std::unordered_map<Lent*, std::unique_ptr<Lent>> doomed;
    {
      std::lock_guard lock(lent_mutex());
      for (auto& [raw, lent] : records_) {
        *lent->holder = nullptr;
        lent->holder_context->store(nullptr, std::memory_order_release);
        // Closing our descriptor only hands pending waits to the scheduler, which destroys them
        // later without running them.
        boost::system::error_code ignored;
        lent->socket.close(ignored);
      }
      doomed.swap(records_);
    }
    // Outside the lock: destroying a wait still pending ends its coroutine, which may close
    // connections.
    doomed.clear();
  }
  std::unordered_map<Lent*, std::unique_ptr<Lent>> records_;
};

// Releases the connection's Lent, if any. Under lent_mutex().
void drop_lent(Lent*& lent) {
  if (lent == nullptr) return;
  auto& owner = net::use_service<LentSockets>(net::query(lent->executor, net::execution::context));
  Lent* old = lent;
  lent = nullptr;
  owner.forget(old);
}

// The Lent's timer fired: ends or follows the wait in progress.
void on_clock(Lent* lent, const std::shared_ptr<WaitClock>& clock) {
  std::shared_ptr<TimedWait> due;
  {
    std::lock_guard lock(clock->mutex);
    if (!clock->alive) return;
    clock->armed = false;
    auto wait = clock->wait.lock();
    if (!wait) return;
    if (Clock::now() >= clock->deadline) {
      due = std::move(wait);
      clock->wait.reset();
    } else {
      arm_clock(*lent, clock->deadline, clock->counted);
    }
  }
  if (due) due->time_out();
}

}  // namespace

void arm_clock(Lent& lent, Clock::time_point at, bool counted) {
  WaitClock& clock = *lent.clock;
  clock.armed = true;
  clock.expiry = at;
  net::io_context* uncounted = counted ? nullptr : lent.plain_io;
  lent.timer.expires_at(at);  // a pending wait of the timer ends aborted
  lent.timer.async_wait([lent = &lent, clock = lent.clock, uncounted](const boost::system::error_code& ec) {
    if (uncounted != nullptr) uncounted->get_executor().on_work_started();  // the context finishes it after this
    if (!ec) on_clock(lent, clock);
  });
  if (uncounted != nullptr) uncounted->get_executor().on_work_finished();
}

void give_up_lent(Lent*& lent) {
  std::lock_guard lock(lent_mutex());
  drop_lent(lent);
}

// Called on `ex`, whose context is therefore not shutting down: only that context's shutdown
// writes the connection's Lent pointer while it points there, so a Lent still on that context is
// taken without the lock.
Lent& Connection::lend(const net::any_io_executor& ex) {
  net::execution_context& context = net::query(ex, net::execution::context);
  last_context_ = &context;
  if (lent_context_.load(std::memory_order_acquire) == &context && lent_->executor == ex) return *lent_;
  std::lock_guard lock(lent_mutex());
  // The descriptor moves on from the Lent of the last context (the connection is idle: no wait of
  // it is pending there); a new one is made when there is none.
  std::optional<Lent::Watched> kept;
  if (lent_ != nullptr && lent_->socket.is_open()) {
    boost::system::error_code ec;
    int fd = lent_->socket.release(ec);
    if (!ec && fd >= 0) kept = Lent::Watched{fd, lent_->family};
  }
  drop_lent(lent_);
  // The socket first: that makes the context's reactor before this service, so the service shuts
  // down (and releases its sockets) while the reactor is still whole.
  auto lent = std::make_unique<Lent>(ex, kept ? *kept : Lent::watch(mysql_get_socket(handle_)), &lent_, &lent_context_);
  auto& owner = net::use_service<LentSockets>(context);
  lent_ = owner.keep(std::move(lent));
  lent_context_.store(&context, std::memory_order_release);
  return *lent_;
}

}  // namespace brisvane::db::impl
