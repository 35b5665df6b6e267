// CRPC: the call record and its RPC stream of five fields, each followed by "{\,\}".
#include "tolvern/rpc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/numeric_text.h"
#include "common/text.h"
#include "rpc/collection_stream.h"
#include "rpc/rpc_clock.h"
#include "rpc/start_request.h"

namespace tolvern {
namespace {

constexpr std::string_view kFieldSeparator = "{\\,\\}";
constexpr int kFieldCount = 5;

std::string DecimalText(int32_t value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

void CRPC::SetRPCID(int32_t lRPCID) {
  Traced("CRPC.SetRPCID", [&] {
    std::string guid = detail::FormatClockDigits(detail::SecondsSinceMidnight());
    guid.append(DecimalText(lRPCID));
    id_ = lRPCID;
    guid_ = std::move(guid);
    returnString_.clear();
    dataSet_.reset();
    params_.reset();
  });
}

namespace detail {

void StartRequest(CRPC& request, int32_t lRPCID,
                  const std::function<bool(const std::string& guid)>& inUse) {
  // SetRPCID at a chosen clock reading: the first, then later ones while the GUID is taken.
  const auto startAt = [&](float seconds) {
    const ScopedClockOverride clock(seconds);
    request.SetRPCID(lRPCID);
  };
  float seconds = SecondsSinceMidnight();
  startAt(seconds);
  if (!inUse(request.GUID())) return;
  // Another call has this GUID (same call number within one tick of the clock text): take the
  // next clock readings until the digits give one that is free.
  std::string digits = FormatClockDigits(seconds);
  do {
    std::string next;
    do {
      seconds = std::nextafter(seconds, std::numeric_limits<float>::max());
      next = FormatClockDigits(seconds);
    } while (next == digits);
    digits = std::move(next);
    startAt(seconds);
  } while (inUse(request.GUID()));
}

}  // namespace detail

void CRPC::SetParamValues(const ValueList& arValues) {
  Traced("CRPC.SetParamValues", [&] {
    // A nested list has no text: refuse the whole call before anything is appended.
    for (const Value& value : arValues)
      if (value.IsList()) throw Error::Standard(errc::kTypeMismatch);
    if (!params_) params_ = std::make_shared<Collection<std::string>>();
    for (const Value& value : arValues) params_->Add(value.Text());
  });
}

void CRPC::SetReturnDataSet(std::shared_ptr<CDataSet> oDataSet) {
  Traced("CRPC.SetReturnDataSet", [&] { dataSet_ = std::move(oDataSet); });
}

void CRPC::SetReturnString(const std::string& szValue) {
  Traced("CRPC.SetReturnString", [&] { returnString_ = szValue; });
}

std::string CRPC::CreateRPCStream() const {
  return Traced("CRPC.CreateRPCStream", [&] {
    const std::string id = DecimalText(id_);
    const std::string params = detail::CreateCollectionStream(params_);
    const std::string dataSet = dataSet_ ? dataSet_->CreateDataSetStream() : std::string();
    const std::string_view fields[kFieldCount] = {id, guid_, params, dataSet, returnString_};

    std::size_t total = 0;
    for (const auto& field : fields) total += field.size() + kFieldSeparator.size();
    std::string out;
    out.reserve(total);
    for (const auto& field : fields) {
      // A field containing "{\,\}", or parameters that complete it ("x{" before "}y"), would
      // give the reader more than five separators.
      const std::size_t start = out.size();
      out.append(field).append(kFieldSeparator);
      if (!detail::NextCutAt(out, start, kFieldSeparator, start + field.size()))
        throw detail::SeparatorError("a field or parameter of the call", kFieldSeparator);
    }
    return out;
  });
}

bool CRPC::ParseRPCStream(std::string_view szStream) {
  if (detail::TrimSpaces(szStream).empty()) return false;

  // Exactly five separators: the five fields and an ignored sixth piece.
  std::string_view pieces[kFieldCount];
  std::size_t start = 0;
  for (auto& piece : pieces) {
    const std::size_t cut = szStream.find(kFieldSeparator, start);
    if (cut == std::string_view::npos) return false;
    piece = szStream.substr(start, cut - start);
    start = cut + kFieldSeparator.size();
  }
  if (szStream.find(kFieldSeparator, start) != std::string_view::npos) return false;

  return Traced("CRPC.ParseRPCStream", [&] {
    id_ = detail::NumericTextToInt32(detail::GetNumericText(pieces[0]));
    guid_.assign(pieces[1]);
    params_ = detail::ParseCollectionStream(pieces[2]);
    if (pieces[3].empty()) {  // no data set (the usual request): nothing to parse it into
      dataSet_.reset();
    } else {
      if (!dataSet_) dataSet_ = std::make_shared<CDataSet>();
      if (!dataSet_->ParseDataSetStream(pieces[3])) dataSet_.reset();
    }
    returnString_.assign(pieces[4]);
    return true;
  });
}

}  // namespace tolvern
