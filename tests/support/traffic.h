// Traffic for the tests of what peers can make an endpoint hold: texts that show a byte out of
// place, tiny numbered frames that show their order, a thread that sends them as fast as the
// system takes them, a check that they arrive in order, and MiB for the figures tests print.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/raw_tcp.h"
#include "tolvern/message.h"

namespace tolvern::test {

/// `size` bytes that show a byte out of place: no short period, no long run of one byte.
std::string Pattern(std::size_t size, unsigned seed = 1);

/// Frames "<!010010" + the number + "!>" for 0 .. count-1: tiny frames that show their order.
std::string NumberedFrames(int64_t count);

/// `bytes` in MiB, for printed figures.
double MiB(int64_t bytes);

/// Sends `bytes` (which must outlive it) on `peer` from a thread of its own, as fast as the
/// system takes them (TCP pushes back on it); joined on destruction. `sent` counts what the
/// system took.
class Sender {
 public:
  Sender(RawSocket& peer, std::string_view bytes);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool Done() const { return sent == bytes_.size(); }

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};

 private:
  std::string_view bytes_;
  std::thread thread_;
};

/// Checks each message's text is the next number: the flood arrives whole and in order.
struct InOrder {
  int64_t next = 0;
  int64_t wrong = 0;
  void operator()(const std::shared_ptr<CMessage>& m) {
    if (m->Message() != std::to_string(next)) ++wrong;
    ++next;
  }
};

}  // namespace tolvern::test
