// What the library's receivers and its relay reach inside a CMessage beyond its public
// interface: the parse of a frame whose text was built in place, the connection ID shared by
// all the messages of one connection, and the ID field of a frame whose ID cannot be written
// into the field again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolvern/message.h"

namespace tolvern::detail {

/// An immutable text shared by many records (a connection's ID); nullptr stands for "".
using SharedText = std::shared_ptr<const std::string>;

/// `text` as a shared text (nullptr when it is empty).
inline SharedText ShareText(const std::string& text) {
  return text.empty() ? nullptr : std::make_shared<const std::string>(text);
}

/// The text of a shared text ("" for nullptr).
inline const std::string& TextOf(const SharedText& text) noexcept {
  static const std::string empty;
  return text ? *text : empty;
}

inline MessageFields& MessageFields::Of(CMessage& message) noexcept {
  return message.fields_;
}
inline const MessageFields& MessageFields::Of(const CMessage& message) noexcept {
  return message.fields_;
}

struct MessageWire {
  /// ParseStream of the frame `head` + `text` + "!>", `head` being the 8 bytes from "<!" to the
  /// broadcast flag; takes over `text`'s storage.
  static bool ParseFrame(CMessage& message, std::string_view head, std::string&& text);
  /// ParseStream of `frame`, which runs from "<!" to "!>" and is at least the shortest frame
  /// long, as a FrameBuffer finds frames: the same record, without looking for the frame again
  /// and with the text put in the record's own storage (whose room a cached record keeps).
  static bool ParseReceived(CMessage& message, std::string_view frame);
  /// Makes `message` an empty record again, as CMessage() makes one, keeping its text's room
  /// when that is at most `keepText` bytes.
  static void Reset(CMessage& message, std::size_t keepText) noexcept {
    MessageFields& fields = MessageFields::Of(message);
    fields.dataSet.reset();
    fields.rpc.reset();
    fields.fromClient.reset();
    if (fields.text.capacity() > keepText) {
      std::string().swap(fields.text);
    } else {
      fields.text.clear();
    }
    fields.id = 0;
    fields.broadcast = false;
    fields.keptIdField = false;
  }
  /// Stamps the ID of the connection end the message came from without copying it.
  static void SetFromClient(CMessage& message, SharedText id) noexcept {
    MessageFields::Of(message).fromClient = std::move(id);
  }
  /// The five-character ID field the message's frame arrived with when its ID cannot be
  /// written into the field again (above 99999 or negative); "" otherwise.
  static std::string_view ArrivedIdField(const CMessage& message) noexcept {
    const MessageFields& fields = MessageFields::Of(message);
    if (!fields.keptIdField) return std::string_view();
    return std::string_view(fields.arrivedIdField, sizeof fields.arrivedIdField);
  }
};

}  // namespace tolvern::detail
