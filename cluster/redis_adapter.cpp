// The hiredis event hooks over Asio waits. hiredis asks for reads and writes through the hooks;
// each request becomes one async_wait (a new wait re-checks readiness, so nothing is missed
// between two of them), and a wait that completes hands the socket to hiredis, then runs the
// owner's AfterEvent outside hiredis.
#include "redis_adapter.h"

#include <hiredis/async.h>

#include <asio/error.hpp>
#include <system_error>

#include "tolvern/event_loop_asio.h"

namespace tolvern::cluster::detail {
namespace {

void HandleWrite(void* context) {
  redisAsyncHandleWrite(static_cast<redisAsyncContext*>(context));
}

}  // namespace

RedisAdapter::RedisAdapter(asio::io_context& io) : socket_(io) {}

RedisAdapter::~RedisAdapter() {
  // hiredis frees its context (calling Cleanup) before its owner lets go of the adapter; this
  // only guards against Asio closing a socket that is not its own.
  Detach();
}

std::shared_ptr<RedisAdapter> RedisAdapter::Attach(redisAsyncContext* context, asio::io_context& io,
                                                   AfterEvent after) {
  if (context == nullptr || context->ev.data != nullptr) return nullptr;
  std::shared_ptr<RedisAdapter> adapter(new RedisAdapter(io));
  std::error_code error;
  // The protocol only matters for operations the adapter does not use (it only waits).
  adapter->socket_.assign(asio::ip::tcp::v4(), context->c.fd, error);
  if (error) return nullptr;
  adapter->context_ = context;
  adapter->after_ = std::move(after);
  context->ev.data = adapter.get();
  context->ev.addRead = &RedisAdapter::AddRead;
  context->ev.delRead = &RedisAdapter::DelRead;
  context->ev.addWrite = &RedisAdapter::AddWrite;
  context->ev.delWrite = &RedisAdapter::DelWrite;
  context->ev.cleanup = &RedisAdapter::Cleanup;
  return adapter;
}

void RedisAdapter::AddRead(void* self) {
  auto* adapter = static_cast<RedisAdapter*>(self);
  adapter->wantRead_ = true;
  adapter->ArmRead();
}

void RedisAdapter::DelRead(void* self) {
  static_cast<RedisAdapter*>(self)->wantRead_ = false;
}

void RedisAdapter::AddWrite(void* self) {
  auto* adapter = static_cast<RedisAdapter*>(self);
  adapter->wantWrite_ = true;
  adapter->ArmWrite();
}

void RedisAdapter::DelWrite(void* self) {
  static_cast<RedisAdapter*>(self)->wantWrite_ = false;
}

void RedisAdapter::Cleanup(void* self) {
  static_cast<RedisAdapter*>(self)->Detach();
}

void RedisAdapter::ResetOnClose() {
  std::error_code ignored;
  if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
}

void RedisAdapter::Detach() {
  if (context_ == nullptr) return;
  context_ = nullptr;
  wantRead_ = wantWrite_ = false;
  // Let go of the socket without closing it (the waits in progress end as aborted); hiredis
  // closes it right after this hook.
  std::error_code ignored;
  if (socket_.is_open()) socket_.release(ignored);
}

void RedisAdapter::ArmRead() {
  if (readArmed_ || context_ == nullptr || !wantRead_) return;
  readArmed_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](
                                                           const std::error_code& error) {
    self->readArmed_ = false;
    if (error == asio::error::operation_aborted || self->context_ == nullptr || !self->wantRead_)
      return;
    redisAsyncHandleRead(self->context_);
    self->ArmRead();
    if (self->after_) self->after_();
  });
}

void RedisAdapter::ArmWrite() {
  if (writeArmed_ || context_ == nullptr || !wantWrite_) return;
  writeArmed_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](
                                                            const std::error_code& error) {
    self->writeArmed_ = false;
    if (error == asio::error::operation_aborted || self->context_ == nullptr || !self->wantWrite_)
      return;
    // hiredis writes with write(2), which does not ask the system to spare the process.
    tolvern::CallWithoutSigpipe(&HandleWrite, self->context_);
    self->ArmWrite();
    if (self->after_) self->after_();
  });
}

}  // namespace tolvern::cluster::detail
