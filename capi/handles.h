// What stands behind the C interface's opaque handles, and the few helpers every entry point
// uses: the guard that turns any exception into an error number and this thread's error record,
// the checks of handles and pointers the caller passes, and the texts handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "tolvern/tolvern.h"
#include "tolvern/tolvern_c.h"

namespace tolvern::capi {

/// One reference to an object, and the handle's own storage for texts read through it that
/// the object does not hold itself.
template <class T>
struct Handle {
  std::shared_ptr<T> object;
  std::string text;
};

/// What a callback's nonzero result becomes inside the library: not a tolvern::Error, so it
/// passes through the library unchanged and leaves the call that ran the callback.
struct HostFailure {
  int32_t number;
};

/// Records the exception being handled as this thread's error and returns its number (never 0).
/// Call only inside a catch block.
int32_t FailCurrent() noexcept;

/// Runs `fn`: 0 when it returns, otherwise the number of what it threw, recorded.
template <class Fn>
int32_t Guard(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return 0;
  } catch (...) {
    return FailCurrent();
  }
}

/// A callback's result: 0 goes on, anything else fails the handler.
inline void Check(int32_t result) {
  if (result != 0) throw HostFailure{result};
}

/// The object behind a handle; 91 for a NULL handle (or one on nothing).
template <class H>
auto& Object(H* handle) {
  if (!handle || !handle->object) throw Error::Standard(errc::kObjectNotSet);
  return *handle->object;
}

/// Where a result goes; 5 when the caller gave NULL.
template <class P>
P& Out(P* pointer) {
  if (!pointer) throw Error::Standard(errc::kInvalidCall);
  return *pointer;
}

/// A text going in; 5 for NULL with a size.
inline std::string_view In(const char* data, std::size_t size) {
  if (!data) {
    if (size != 0) throw Error::Standard(errc::kInvalidCall);
    return {};
  }
  return {data, size};
}
inline std::string_view In(const tolvern_text& text) {
  return In(text.data, text.size);
}

/// Hands out a text that lives at least as long as the caller may read it.
inline void Give(const std::string& value, const char** text, std::size_t* size) {
  *text = value.c_str();
  if (size) *size = value.size();
}
/// Hands out a text the object does not keep: stored in the handle until its next text.
template <class T>
void Give(Handle<T>& handle, std::string&& value, const char** text, std::size_t* size) {
  handle.text = std::move(value);
  Give(handle.text, text, size);
}

/// A new handle of the caller's on `object` (NULL for none).
template <class H, class T>
H* Share(std::shared_ptr<T> object) {
  return object ? new H{{std::move(object), {}}} : nullptr;
}

/// The _create functions of the records: a handle on a new, empty object.
template <class H>
int32_t Create(H** handle) {
  return Guard([&] {
    H*& result = Out(handle);
    result = Share<H>(std::make_shared<typename decltype(H::object)::element_type>());
  });
}

/// The _share functions: a second handle on the object of `handle`.
template <class H>
int32_t ShareHandle(H* handle, H** copy) {
  return Guard([&] {
    H*& result = Out(copy);
    Object(handle);
    result = Share<H>(handle->object);
  });
}

/// A text read from the object of `handle` through `read(object)`: handed out as it stands when
/// `read` gives a reference the object keeps, stored in the handle when it gives a new text.
template <class H, class Read>
int32_t ReadText(H* handle, const char** text, std::size_t* size, Read&& read) {
  return Guard([&] {
    Out(text);
    auto& object = Object(handle);
    if constexpr (std::is_reference_v<decltype(read(object))>) {
      Give(read(object), text, size);
    } else {
      Give(*handle, read(object), text, size);
    }
  });
}

}  // namespace tolvern::capi

// The handles' types: the C header declares them, opaque.
struct tolvern_server : tolvern::capi::Handle<tolvern::CServerSocket> {};
struct tolvern_connection : tolvern::capi::Handle<tolvern::CClient> {};
struct tolvern_client : tolvern::capi::Handle<tolvern::CClientSocket> {};
struct tolvern_message : tolvern::capi::Handle<tolvern::CMessage> {};
struct tolvern_rpc : tolvern::capi::Handle<tolvern::CRPC> {};
struct tolvern_dataset : tolvern::capi::Handle<tolvern::CDataSet> {};
struct tolvern_row : tolvern::capi::Handle<tolvern::CDataRow> {};
struct tolvern_column : tolvern::capi::Handle<tolvern::CDataColumn> {};
struct tolvern_statistics {
  tolvern::Statistics figures;
};
struct tolvern_identity {
  tolvern::PeerIdentity names;
};
struct tolvern_loop {
  tolvern::LoopHandle handle;  // Post and Stop from any thread, also once the loop is gone
  std::thread::id owner;
};
struct tolvern_timer {
  tolvern::Timer timer;
};

namespace tolvern::capi {

/// The C++ settings from the C struct: texts NULL as "", flags nonzero as true (capi/tls.cpp).
TlsSettings TlsFrom(const tolvern_tls_settings* settings);
/// Hands the caller a new identity record holding `names`.
void GiveIdentity(const PeerIdentity& names, tolvern_identity** identity);

}  // namespace tolvern::capi
