// The endpoint headers' guard against <windows.h>, which defines SendMessage as SendMessageA (or
// SendMessageW with UNICODE): each endpoint header includes this file once before its classes
// and once after them. The first inclusion keeps the names in between what they are, wherever
// <windows.h> is included, before the header or after; the second gives the host's definition
// back. No include guard: the inclusions alternate. The classes declare SendMessageA and
// SendMessageW as forwarders, so a host's call reads the same either way.
#if !defined(TOLVERN_DETAIL_WINDOWS_NAMES_KEPT)
#define TOLVERN_DETAIL_WINDOWS_NAMES_KEPT
#if defined(_WIN32)
#pragma push_macro("SendMessage")
#undef SendMessage
#endif
#else
#undef TOLVERN_DETAIL_WINDOWS_NAMES_KEPT
#if defined(_WIN32)
#pragma pop_macro("SendMessage")
#endif
#endif
