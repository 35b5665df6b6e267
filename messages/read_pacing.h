// How many bytes a receiver takes from its connection in one read. The work of a read follows
// the messages it completes, not its bytes: a read of tiny frames is kept short, so that one
// connection's flood cannot hold the loop while other connections wait; a read inside a long
// frame stays long, so that large messages move fast; and a read takes no more than the room
// left under the pending bound could hold if it were all tiny frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvern {

class ReadPacing {
 public:
  static constexpr int32_t kMostBytes = 1 << 20;
  static constexpr int32_t kFewestBytes = 16 << 10;
  /// About how many messages one read should complete at most.
  static constexpr std::size_t kMessagesPerRead = 4096;

  /// A read took `bytes` and completed `messages`.
  void Note(std::size_t bytes, std::size_t messages) noexcept;
  /// The size of the next read, with `room` bytes left under the pending bound.
  int32_t Next(int64_t room) const noexcept;

 private:
  int32_t size_ = kMostBytes;
};

}  // namespace tolvern
