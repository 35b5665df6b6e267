// This thread's record of the last failure, and how an exception becomes one.
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "capi/handles.h"

namespace tolvern::capi {
namespace {

struct LastError {
  int32_t number = 0;
  std::string source;
  std::string description;
};
thread_local LastError last_error;

int32_t Record(int32_t number, std::string_view source, std::string_view description) noexcept {
  // 0 means success to every caller: a failure always has a number.
  if (number == 0) number = 51;
  last_error.number = number;
  try {
    last_error.source.assign(source);
    last_error.description.assign(description);
  } catch (...) {  // no memory even for the text: the number still tells
    last_error.source.clear();
    last_error.description.clear();
  }
  return number;
}

}  // namespace

int32_t FailCurrent() noexcept {
  try {
    throw;
  } catch (const Error& e) {
    return Record(e.Number(), e.Source(), e.Description());
  } catch (const HostFailure& f) {
    return Record(f.number, "Host", "Host callback failed");
  } catch (const std::bad_alloc&) {
    return Record(7, "Tolvern", "Out of memory");
  } catch (const std::exception& e) {
    try {
      return Record(51, "Tolvern", std::string("Internal error: ") + e.what());
    } catch (...) {
      return Record(51, "Tolvern", "Internal error");
    }
  } catch (...) {
    return Record(51, "Tolvern", "Internal error");
  }
}

}  // namespace tolvern::capi

using tolvern::capi::last_error;

extern "C" {

int32_t tolvern_error_number(void) {
  return last_error.number;
}

const char* tolvern_error_description(size_t* size) {
  if (size) *size = last_error.description.size();
  return last_error.description.c_str();
}

const char* tolvern_error_source(size_t* size) {
  if (size) *size = last_error.source.size();
  return last_error.source.c_str();
}

}  // extern "C"
