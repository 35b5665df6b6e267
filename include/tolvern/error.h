// The library's error type and the call-trail convention its operations follow.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tolvern/export.h"

namespace tolvern {

/// Error numbers raised by the library itself or passed through from the standard set.
namespace errc {
constexpr int32_t kInvalidCall = 5;          ///< "Invalid procedure call or argument"
constexpr int32_t kOverflow = 6;             ///< "Overflow"
constexpr int32_t kSubscriptOutOfRange = 9;  ///< "Subscript out of range"
constexpr int32_t kTypeMismatch = 13;        ///< "Type mismatch"
constexpr int32_t kObjectNotSet = 91;        ///< "Object variable or With block variable not set"
constexpr int32_t kDuplicateKey = 457;       ///< "This key is already associated with ..."
constexpr int32_t kReservedMessageID = -2147171503;   ///< 0x8004C351, refused message ID
constexpr int32_t kRPCTimeout = -2147171502;          ///< 0x8004C352, no reply within the limit
constexpr int32_t kReplyWithoutSender = -2147171500;  ///< 0x8004C354, ReplyRPC without sender
/// A TLS handshake failed, a certificate did not verify, or a TLS record could not be read:
/// the code of SocketConnect (and of SocketClose / SocketClientClose for a connection whose TLS
/// failed later), with OpenSSL's reason in the error text. 12175 is the number Windows' own
/// HTTP stack gives a secure channel failure (ERROR_WINHTTP_SECURE_FAILURE); it fits the 16-bit
/// codes of the events and lies outside the Windows Sockets numbers.
constexpr int32_t kTlsFailed = 12175;
}  // namespace errc

/// A failure reported by the library: number, source, description, help file and context.
/// what() is the description. Errors that pass through several library operations carry
/// " - Tolvern.DLL->Class.Operation()" for each of them, innermost first.
class TOLVERN_API Error : public std::runtime_error {
 public:
  /// An error with its number, source ("Tolvern.DLL", "CServerSocket", "SocketX", ...) and
  /// description; the help file and context are empty unless given.
  Error(int32_t number, std::string source, std::string description, std::string helpFile = {},
        int32_t helpContext = 0)
      : std::runtime_error(description),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}

  /// One of the standard errors (5, 6, 9, 13, 91, 457) with source "Tolvern" and its usual text.
  static Error Standard(int32_t number) {
    const char* text = "Application-defined or object-defined error";
    switch (number) {
      case errc::kInvalidCall:
        text = "Invalid procedure call or argument";
        break;
      case errc::kOverflow:
        text = "Overflow";
        break;
      case errc::kSubscriptOutOfRange:
        text = "Subscript out of range";
        break;
      case errc::kTypeMismatch:
        text = "Type mismatch";
        break;
      case errc::kObjectNotSet:
        text = "Object variable or With block variable not set";
        break;
      case errc::kDuplicateKey:
        text = "This key is already associated with an element of this collection";
        break;
      default:
        break;
    }
    return Error(number, "Tolvern", text);
  }

  /// The error number: see errc, or a Windows Sockets number (10048, 10061, ...) from "SocketX".
  int32_t Number() const noexcept { return number_; }
  /// Who raised it: "Tolvern.DLL" for the library's own errors, "Tolvern" for the standard ones,
  /// "SocketX" for socket failures, "CServerSocket" or "CCLientSocket" for an unusable address.
  const std::string& Source() const noexcept { return source_; }
  /// The text, with the trail of operations it passed through (the same as what()).
  const std::string& Description() const noexcept { return description_; }
  const std::string& HelpFile() const noexcept { return helpFile_; }
  int32_t HelpContext() const noexcept { return helpContext_; }

  /// The same error with " - Tolvern.DLL->" + where + "()" appended to the description.
  /// `where` is "Class.Operation", e.g. "CDataSet.CreateDataSetStream".
  Error WithSuffix(std::string_view where) const {
    std::string description = description_;
    description.append(" - Tolvern.DLL->").append(where).append("()");
    return Error(number_, source_, std::move(description), helpFile_, helpContext_);
  }

 private:
  int32_t number_;
  std::string source_;
  std::string description_;
  std::string helpFile_;
  int32_t helpContext_;
};

/// Runs `fn` and returns its result; an Error escaping it is raised again with the suffix of
/// `where` ("Class.Operation"). Any other exception (a host's own) passes unchanged.
template <class Fn>
decltype(auto) Traced(std::string_view where, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const Error& e) {
    throw e.WithSuffix(where);
  }
}

}  // namespace tolvern
