// What the tests read of a FrameBuffer beyond its interface: the partial frame it holds.
#pragma once

#include <string>

#include "messages/frame_buffer.h"

namespace tolvern {

struct FrameBufferProbe {
  /// The partial frame held (a copy).
  static std::string Held(const FrameBuffer& buffer) {
    std::string all;
    all.reserve(buffer.heldSize_);
    all.append(buffer.held_);
    all.append(buffer.text_);
    for (const std::string& piece : buffer.spill_) all.append(piece);
    return all;
  }
};

}  // namespace tolvern
