// Reading and masking Redis URLs.
#include <cctype>
#include <string>

#include "tolvern/cluster/redis_options.h"
#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

constexpr const char* kScheme = "redis://";
constexpr const char* kMask = "****";

[[noreturn]] void Refuse(const std::string& url, const std::string& what) {
  throw Error(errc::kInvalidCall, "RedisLink",
              "Invalid Redis URL " + MaskRedisUrl(url) + ": " + what);
}

bool StartsWithScheme(const std::string& url) {
  const std::string scheme = kScheme;
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The percent-decoded `text`; false for a "%" not followed by two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

/// `text` as a decimal number in [min, max]; -1 when it is not one.
long ReadNumber(const std::string& text, long min, long max) {
  if (text.empty() || text.size() > 9) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value < min || value > max ? -1 : value;
}

}  // namespace

RedisUrl RedisUrl::Parse(const std::string& url) {
  if (!StartsWithScheme(url)) {
    if (url.compare(0, 9, "rediss://") == 0) Refuse(url, "TLS (rediss://) is not supported");
    Refuse(url, "it must start with redis://");
  }
  RedisUrl result;
  std::string rest = url.substr(std::string(kScheme).size());
  if (rest.find_first_of("?#") != std::string::npos)
    Refuse(url, "options after '?' or '#' are not supported");

  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string::npos)
      Refuse(url,
             "write the password after a colon (redis://:password@host or "
             "redis://user:password@host)");
    if (!PercentDecode(userinfo.substr(0, colon), result.user) ||
        !PercentDecode(userinfo.substr(colon + 1), result.password))
      Refuse(url, "a '%' in the user or password is not followed by two hexadecimal digits");
    if (result.password.empty()) Refuse(url, "the password is empty");
  }

  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) Refuse(url, "the IPv6 address has no closing ']'");
    result.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') Refuse(url, "unexpected text after the IPv6 address");
      portText = after.substr(1);
      if (portText.empty()) Refuse(url, "the port is empty");
    }
  } else {
    const std::size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) Refuse(url, "the port is empty");
    }
  }
  if (result.host.empty()) Refuse(url, "the host is missing");
  for (char c : result.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '%')
      Refuse(url, "the host contains a character that no host name has");
  if (!portText.empty()) {
    const long port = ReadNumber(portText, 1, 65535);
    if (port < 0) Refuse(url, "the port must be a number from 1 to 65535");
    result.port = static_cast<int>(port);
  }
  if (!path.empty()) {
    const long db = ReadNumber(path, 0, 1000000);
    if (db < 0) Refuse(url, "the database must be a number after the '/'");
    result.db = static_cast<int>(db);
  }
  return result;
}

std::string RedisUrl::Masked() const {
  std::string out = kScheme;
  if (!password.empty()) out += user + ":" + kMask + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

std::string MaskRedisUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find('/', start);
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  // Without a colon the whole user information may be a password.
  const std::size_t from = colon != std::string::npos && colon < at ? colon + 1 : start;
  return url.substr(0, from) + kMask + url.substr(at);
}

}  // namespace tolvern::cluster
