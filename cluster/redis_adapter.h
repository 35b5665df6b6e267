// hiredis's asynchronous API on the thread's io_context: the adapter waits with Asio for the
// connection's socket to be readable or writable and lets hiredis handle it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

struct redisAsyncContext;

namespace tolvern::cluster::detail {

/// Watches one hiredis connection's socket. hiredis owns the socket: the adapter never closes
/// it, and lets go of it in hiredis's cleanup hook, before hiredis closes it. Kept alive by the
/// waits in progress, so a wait that ends after the context is gone finds nothing to do.
class RedisAdapter : public std::enable_shared_from_this<RedisAdapter> {
 public:
  /// Called on the loop after hiredis has handled the socket (never from inside hiredis).
  using AfterEvent = std::function<void()>;

  /// Attaches to `context`, whose event hooks must be unset. nullptr when Asio cannot take the
  /// socket; the context is then left as it was.
  static std::shared_ptr<RedisAdapter> Attach(redisAsyncContext* context, asio::io_context& io,
                                              AfterEvent after);
  ~RedisAdapter();
  RedisAdapter(const RedisAdapter&) = delete;
  RedisAdapter& operator=(const RedisAdapter&) = delete;

  /// True until hiredis has cleaned the context up (it is being freed).
  bool Attached() const { return context_ != nullptr; }
  /// The connection's socket, for its options (the adapter only waits on it).
  asio::ip::tcp::socket& Socket() { return socket_; }
  /// Makes the close that follows a reset: what the connection still holds unsent is dropped by
  /// the system instead of reaching Redis after the link has given the connection up.
  void ResetOnClose();

 private:
  explicit RedisAdapter(asio::io_context& io);
  static void AddRead(void* self);
  static void DelRead(void* self);
  static void AddWrite(void* self);
  static void DelWrite(void* self);
  static void Cleanup(void* self);
  void ArmRead();
  void ArmWrite();
  void Detach();

  asio::ip::tcp::socket socket_;
  redisAsyncContext* context_ = nullptr;
  AfterEvent after_;
  bool wantRead_ = false;
  bool wantWrite_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
};

}  // namespace tolvern::cluster::detail
