/// @file
/// A remote procedure call record, serving as both the request and its reply, and its text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/collection.h"
#include "tolvern/datasets.h"
#include "tolvern/export.h"
#include "tolvern/value.h"

namespace tolvern {

/// One remote procedure call: call number, call identity, parameter texts and the two results.
/// Travels as its RPC stream: five fields each followed by "{\,\}".
///
/// Threads: a plain record without locks. Any thread may use it, one thread at a time; several
/// may read it at once while none changes it. A call the server raises (SocketRPCReceive) is
/// used on the endpoint's thread until it is answered; it is the host's once the handler has
/// returned. Errors: only what the comments name, and std::bad_alloc for want of memory.
class TOLVERN_API CRPC {
 public:
  /// An empty record: call number 0, no GUID, no parameters, no results.
  CRPC() = default;

  /// Client ID of the server-side connection the request arrived on (not part of the stream).
  const std::string& RPCSender() const noexcept { return sender_; }
  /// Sets the connection ReplyRPC answers; the server sets it before SocketRPCReceive. Raises
  /// nothing.
  void RPCSender(const std::string& sender) { sender_ = sender; }
  /// The call number. Its meaning is agreed between the two applications.
  int32_t RPCID() const noexcept { return id_; }
  /// The call identity: digits of the clock followed by the call number.
  const std::string& GUID() const noexcept { return guid_; }
  /// The parameter texts in order, or nullptr when there are none. The record's own list.
  std::shared_ptr<Collection<std::string>> ParamValues() const noexcept { return params_; }
  /// The returned data set, or nullptr. The record's own object.
  std::shared_ptr<CDataSet> ReturnDataSet() const noexcept { return dataSet_; }
  /// The returned text ("" until the answering side sets it).
  const std::string& ReturnString() const noexcept { return returnString_; }

  /// Starts a new request: sets the call number and a fresh GUID from the clock, and clears the
  /// parameters and both results. Any call number is taken; raises nothing.
  void SetRPCID(int32_t lRPCID);
  /// Appends the texts of `arValues` to the parameters. An element that is itself a list raises
  /// errc::kTypeMismatch (13) with the suffix " - Tolvern.DLL->CRPC.SetParamValues()" and
  /// leaves the parameters unchanged. A value that could not travel is refused only when the
  /// stream is written (CreateRPCStream).
  void SetParamValues(const ValueList& arValues);
  /// Stores the data set itself (not a copy) as the returned data set; nullptr for none. A set
  /// without rows travels as none. Raises nothing.
  void SetReturnDataSet(std::shared_ptr<CDataSet> oDataSet);
  /// Sets the returned text. Raises nothing.
  void SetReturnString(const std::string& szValue);

  /// The RPC stream. Raises errc::kInvalidCall (5), naming the separator, for a field or
  /// parameter that contains or completes one (a parameter's failure carries
  /// " - Tolvern.DLL->CRPC.CreateCollectionStream()" first), and the errors of the returned
  /// data set's CDataSet::CreateDataSetStream (5, 91); each with the suffix
  /// " - Tolvern.DLL->CRPC.CreateRPCStream()".
  std::string CreateRPCStream() const;
  /// Fills the record from an RPC stream: the call number, GUID, parameters and returned text
  /// are replaced; the stream's data set rows are appended to a returned data set the record
  /// holds (a new one otherwise), and an empty data set field leaves none. False, the record
  /// unchanged, for text that is not a stream (blank, or not exactly five separators): malformed
  /// text is no error. Raises errc::kOverflow (6) with the suffix
  /// " - Tolvern.DLL->CRPC.ParseRPCStream()" for a call number that does not fit 32 bits
  /// ("2147483648", "9e+990"), the record then unchanged.
  bool ParseRPCStream(std::string_view szStream);

 private:
  std::string sender_;
  int32_t id_ = 0;
  std::string guid_;
  std::shared_ptr<Collection<std::string>> params_;
  std::shared_ptr<CDataSet> dataSet_;
  std::string returnString_;
};

}  // namespace tolvern
