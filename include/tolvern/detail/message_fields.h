// The fields of a CMessage (tolvern/message.h), which it holds in place so that a record costs
// one allocation. Not part of the library's interface; nothing here is to be used directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvern {
class CDataSet;
class CMessage;
class CRPC;
}  // namespace tolvern

namespace tolvern::detail {

struct MessageFields {
  std::shared_ptr<CDataSet> dataSet;
  std::shared_ptr<CRPC> rpc;
  // Shared by every message of one connection, so that stamping a message costs no copy.
  std::shared_ptr<const std::string> fromClient;
  std::string text;
  int32_t id = 0;
  bool broadcast = false;
  // The ID field as it arrived, kept only for an ID the five-digit field cannot be written
  // with again (such as "1e+05"), so that a relay passes the frame on as it came.
  bool keptIdField = false;
  char arrivedIdField[5] = {};

  static const std::string& NoText() noexcept {
    static const std::string empty;
    return empty;
  }
  /// The fields of `message`, for the library's receivers and relay, which define these.
  static inline MessageFields& Of(CMessage& message) noexcept;
  static inline const MessageFields& Of(const CMessage& message) noexcept;
};

}  // namespace tolvern::detail
