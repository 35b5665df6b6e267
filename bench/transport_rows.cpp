// The transport without the endpoints: two connected SocketX instances on two threads, each
// with its own EventLoop. The sender writes many small texts per loop turn (the transport
// gathers them into few system calls) and waits for Send before the next turn; the receiver
// reads on every Receive.
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "messages/frame_buffer.h"
#include "server/inbound_queue.h"
#include "table.h"
#include "tolvern/event_loop.h"
#include "tolvern/message.h"
#include "transport/socketx.h"

namespace tolvern::bench {
namespace {

constexpr int kWritesPerTurn = 1000;

/// Messages per second from one SocketX to another. With `framed` the texts are frames built
/// by CMessage and the receiver splits and parses them with a FrameBuffer, queues them and takes
/// the queue after every arrival, as the server side does up to RaiseMessages; otherwise bytes
/// are only counted.
double SocketXRun(std::size_t size, int64_t count, bool framed) {
  std::promise<int16_t> portPromise;
  std::future<int16_t> port = portPromise.get_future();
  std::promise<Clock::time_point> endPromise;
  std::future<Clock::time_point> end = endPromise.get_future();

  CMessage message;
  message.MessageID(1001);
  message.Message(std::string(size, 'a'));
  const std::size_t wireSize = framed ? message.CreateStream().size() : size;
  const auto totalBytes = static_cast<std::size_t>(count) * wireSize;

  std::thread receiver([&] {
    try {
      std::unique_ptr<transport::SocketX> connection;
      FrameBuffer frames;
      const auto source = std::make_shared<mglobal::InboundSource>(&frames, nullptr);
      std::vector<std::shared_ptr<CMessage>> out;
      std::size_t bytes = 0;
      int64_t messages = 0;
      const auto listener = ListenForOne(connection, [&] {
        const std::string& text = connection->ReceivedText();
        bytes += text.size();
        if (!framed) return;
        frames.Feed(text, "127.0.0.1:-23456", out);
        for (auto& m : out) mglobal::QueueMessage(source, std::move(m));
        out.clear();
        mglobal::RaiseBatch batch;
        for (mglobal::TakenMessage message; batch.Next(message);) ++messages;
      });
      portPromise.set_value(listener->ActualLocalPort());
      PumpUntil([&] { return bytes >= totalBytes; });
      if (framed && messages != count) throw std::runtime_error("messages lost");
      endPromise.set_value(Clock::now());
    } catch (...) {
      try {
        portPromise.set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
      endPromise.set_exception(std::current_exception());
    }
  });

  double result = 0;
  try {
    auto sender = transport::NewAsioSocket();
    bool connected = false, sent = false;
    sender->NoDelay(true);
    sender->Connect = [&](int16_t code) {
      if (code != 0) throw std::runtime_error("connect failed: " + std::to_string(code));
      connected = true;
    };
    sender->Send = [&](int16_t) { sent = true; };
    sender->ConnectTo("127.0.0.1", port.get());
    PumpUntil([&] { return connected; });
    const std::string raw(size, 'a');
    const auto start = Clock::now();
    for (int64_t written = 0; written < count;) {
      sent = false;
      for (int i = 0; i < kWritesPerTurn && written < count; ++i, ++written) {
        if (framed) {
          sender->Write(message.CreateStream());
        } else {
          sender->Write(raw);
        }
      }
      PumpUntil([&] { return sent; });
    }
    result = PerSecond(static_cast<double>(count),
                       std::chrono::duration<double>(end.get() - start).count());
  } catch (...) {
    receiver.join();
    throw;
  }
  receiver.join();
  return result;
}

void SocketXThroughput(Table& table) {
  table.Add({"Transport", keys::kSocketX64, "SocketX small writes, 64 B",
             MedianOfRuns([] { return SocketXRun(64, Scaled(2000000, 5000), false); }), "msg/s",
             Better::kHigher, keys::kRawBatched64});
  table.Add({"Transport", keys::kSocketX1000, "SocketX small writes, 1,000 B",
             MedianOfRuns([] { return SocketXRun(1000, Scaled(500000, 2000), false); }), "msg/s",
             Better::kHigher, keys::kRawBatched1000});
  table.Add({"Transport", keys::kSocketXFramed64,
             "SocketX + CreateStream / FrameBuffer + queue, 64 B text",
             MedianOfRuns([] { return SocketXRun(64, Scaled(2000000, 5000), true); }), "msg/s",
             Better::kHigher, keys::kRawBatched64});
}

}  // namespace

TOLVERN_BENCH_ROW(300, "transport.socketx", SocketXThroughput);

}  // namespace tolvern::bench
