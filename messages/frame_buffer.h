// The partial-frame buffer of a receiving connection end: finds frames in the received byte
// stream, however it is cut into arrivals, and keeps the one frame that has not ended yet.
// Both receivers (the server's connection and the client endpoint) use this one class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/frame_text.h"
#include "messages/message_wire.h"
#include "tolvern/message.h"

namespace tolvern {

/// What a FrameBuffer counts, when asked, of the messages it hands out: what each costs in
/// memory (MessageCost), in the order they were appended, and how many carry ID 1. A receiver
/// reads these instead of going over the records again.
struct FeedTally {
  std::vector<int64_t> costs;
  std::size_t idOne = 0;
};

/// Splits a byte stream into frames. The result does not depend on how the stream is cut into
/// arrivals:
/// - outside a frame, bytes up to the next "<!" are dropped (a trailing "<" is kept, it may
///   start a frame);
/// - a frame runs from its "<!" to the first "!>" after it (not overlapping its own "<!");
///   it is parsed with CMessage::ParseStream, and a frame that does not parse (or whose parse
///   raises) is dropped and counted;
/// - a frame longer than the limit is dropped and scanning resumes after its first `limit`
///   bytes.
/// Work is linear in the bytes received: the held frame is never rescanned, and an arrival is
/// scanned in place, with only a trailing partial frame copied. A long frame arrives straight
/// into the text its message keeps where the receiver can reserve that text
/// (SetReserveGrowingText); otherwise it is held in pieces and its text is built once, straight
/// into the message.
class FrameBuffer {
 public:
  static constexpr int64_t kDefaultLimit = int64_t{256} << 20;  ///< 256 MiB
  static constexpr int64_t kMinimumLimit = 10;                  ///< the shortest frame

  /// The longest frame kept, in bytes. 0 or less selects the default; values below the
  /// shortest frame act as 10. A held partial frame that the new limit does not leave room to
  /// end is dropped and counted at once.
  void SetLimit(int64_t bytes) noexcept;
  int64_t Limit() const noexcept { return static_cast<int64_t>(limit_); }

  /// Takes the next received bytes. Every message completed by them is parsed, given
  /// `fromClient` as its FromClient (shared, not copied) and appended to `out`; no host code
  /// runs here. If an exception (bad_alloc) escapes, the messages appended so far stay in `out`
  /// and the held partial frame is dropped, so the buffer resynchronises at the next "<!".
  void Feed(std::string_view bytes, const detail::SharedText& fromClient,
            std::vector<std::shared_ptr<CMessage>>& out);
  void Feed(std::string_view bytes, const std::string& fromClient,
            std::vector<std::shared_ptr<CMessage>>& out);
  /// The same for bytes the caller gives up: an arrival that only continues a long frame is
  /// kept as it is, as a piece of that frame, instead of being copied.
  void FeedOwned(std::string&& bytes, const detail::SharedText& fromClient,
                 std::vector<std::shared_ptr<CMessage>>& out);
  void FeedOwned(std::string&& bytes, const std::string& fromClient,
                 std::vector<std::shared_ptr<CMessage>>& out);

  /// How the text of a long frame and its pieces are given room before bytes go into them (by
  /// default std::string::reserve); a receiver can hand in one that suits large texts better.
  using ReserveText = detail::ReserveText;
  void SetReserveText(ReserveText reserve) noexcept { reserve_ = reserve; }
  /// Where the system backs only the memory that is written (see detail::ReserveGrowingText), a
  /// receiver hands in the way to reserve room for a long frame's whole text as it starts: the
  /// frame then arrives straight into the text its message keeps, neither held in pieces nor
  /// joined at its end. Without it (the default), or when it declines, the pieces are used.
  using ReserveGrowingText = detail::ReserveGrowingText;
  void SetReserveGrowingText(ReserveGrowingText reserve) noexcept { reserveGrowing_ = reserve; }

  /// Counts each message handed out from now on in `tally` (nullptr: stops counting); a cost
  /// is added just before its message is appended.
  void CountInto(FeedTally* tally) noexcept { tally_ = tally; }

  /// Bytes of the partial frame held (0 while none is waiting).
  std::size_t Size() const noexcept { return heldSize_; }
  /// The memory the held partial frame takes, its pieces' unused room included, of a grown text
  /// the pages written (0 while none is waiting).
  std::size_t Memory() const noexcept;
  /// Drops the partial frame held.
  void Clear() noexcept;

  /// Frames that ended but did not parse.
  uint64_t DroppedCandidates() const noexcept { return droppedCandidates_; }
  /// Frames dropped for passing the limit.
  uint64_t DroppedOversized() const noexcept { return droppedOversized_; }

 private:
  friend struct FrameBufferProbe;  // tests read the held frame through it
  using Messages = std::vector<std::shared_ptr<CMessage>>;

  // Both Feeds; `owner`, when given, holds exactly `bytes` and may be taken over.
  void FeedFrom(std::string_view bytes, std::string* owner, const detail::SharedText& fromClient,
                Messages& out);
  // Continues the held frame with `bytes`; returns the bytes after it that are still to scan.
  std::string_view Continue(std::string_view bytes, std::string* owner,
                            const detail::SharedText& fromClient, Messages& out);
  // Scans bytes while nothing is held, keeping a trailing partial frame.
  void Scan(std::string_view bytes, const detail::SharedText& fromClient, Messages& out);
  // Parses one frame text and hands out the message, or counts it as dropped.
  void Emit(std::string_view frame, const detail::SharedText& fromClient, Messages& out);
  // Emits the held frame, which has just ended, and empties the buffer.
  void EmitHeld(const detail::SharedText& fromClient, Messages& out);
  // Hands out the message that `parse` fills, or counts a candidate that does not parse.
  template <class Parse>
  void Deliver(Parse&& parse, const detail::SharedText& fromClient, Messages& out);
  // Appends received bytes to the held frame; takes over `owner` (holding exactly `bytes`)
  // when it can serve as a piece.
  std::size_t NextPieceSize() const noexcept;
  void Hold(std::string_view bytes, std::string* owner = nullptr);
  // The held byte `back` places before the last one (0: the last).
  char HeldFromEnd(std::size_t back) const noexcept;
  // Empties the held frame, giving back a large allocation.
  void Release() noexcept;

  // Reserves the long frame's whole text and moves what is held there, then `bytes`; false
  // (nothing changed) when the room is declined.
  bool StartGrowing(std::string_view bytes);

  // The held frame: empty, a lone "<", or a frame from its "<!" (shorter than the limit). Its
  // first bytes are in held_. Once held_ is long, its text moves to text_, reserved for the
  // whole frame where the system backs only what is written (held_ keeps the head), and
  // further bytes are appended there; otherwise they go to pieces in spill_, so a long frame is
  // copied once on arrival and once into its message, never regrown.
  std::string held_;
  std::string text_;
  std::vector<std::string> spill_;
  std::size_t heldSize_ = 0;    // held_, text_ and spill_ together
  std::size_t heldMemory_ = 0;  // the capacities of held_ and spill_ (text_: see Memory())
  std::size_t limit_ = static_cast<std::size_t>(kDefaultLimit);
  ReserveText reserve_ = nullptr;
  ReserveGrowingText reserveGrowing_ = nullptr;
  FeedTally* tally_ = nullptr;
  uint64_t droppedCandidates_ = 0;
  uint64_t droppedOversized_ = 0;
};

}  // namespace tolvern
