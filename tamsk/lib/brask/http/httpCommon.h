#pragma once

// The words every part of the HTTP layer shares: method and version codes, the status table, the
// HTTP exceptions, and the small text helpers (dates, HTML and URL escaping, query strings).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask {
namespace Http {

enum Method : int32_t {
   kMethodOptions = 0,
   kMethodGet = 1,
   kMethodHead = 2,
   kMethodPost = 3,
   kMethodPut = 4,
   kMethodDelete = 5,
   kMethodConnect = 7,
   kMethodPatch = 8,
   kMethodUnknown = 9,
};

constexpr int32_t kHttp10 = 0x100;
constexpr int32_t kHttp11 = 0x110;

// A status that was not the one expected; the code and the reason travel with the message.
class HttpException : public Exception {
public:
   HttpException(const std::string &message, int32_t statusCode, const std::string &reason)
       : Exception(message), _statusCode(statusCode), _reason(reason) {}
   HttpException(const HttpException &) = default;
   Exception *Clone() const override { return new HttpException(*this); }
   [[noreturn]] void Throw() const override { throw HttpException(*this); }

   int32_t GetStatusCode() const noexcept { return _statusCode; }
   const std::string &GetReason() const noexcept { return _reason; }

private:
   int32_t _statusCode;
   std::string _reason;
};

// A response that ended before its body was complete.
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(TruncatedResponseException, Exception)
// HTTP text that cannot be read.
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(MalformedHeaderException, Exception)

// Orders header and attribute names without regard to ASCII case.
struct CaseInsensitiveLess {
   bool operator()(const std::string &a, const std::string &b) const { return CaseInsensitiveCompare(a, b) < 0; }
};

// SP, HT, LF, VT, FF and CR.
inline bool IsHttpSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The bytes without the white space at both ends.
std::string TrimHttpSpace(const char *text, size_t length);

struct HttpStatus {
   int32_t code;
   std::string reason;
};

// The record of a code of the table; NotFoundException "HTTP Response code: <code>" otherwise.
const HttpStatus &GetHttpStatus(int code);

// Positional-format arguments: "HTTP Status:<code> '<reason>'", and the HTTP date of a UTC time
// ("Sun, 7 Mar 2027 09:05:03 GMT"). The record must outlive the formatting call.
FormatArg FormatHttpStatus(const HttpStatus &status);
FormatArg FormatHttpDate(const DateTime &time);
std::string HttpDateToString(const DateTime &time);

std::string HtmlEscape(const std::string &text);
// As HtmlEscape; every line break (LF, CR or CR LF) becomes one "<br />".
std::string HtmlEscapeMultiline(const std::string &text);
// Letters, digits and "-._~" pass; every other byte becomes "%" and two lower-case hex digits.
std::string UrlEscape(const std::string &text);
// "+" is a space, "%" and two hex digits a byte; anything else (a lone "%" too) is copied.
std::string UrlUnescape(const char *text, size_t length);
std::string UrlUnescape(const std::string &text);
// name=value pairs split at "&": the last value of a name wins, values are decoded, names kept as
// they stand; a pair with an empty name is dropped, and so is one the query ends on with "=".
void ParseQueryString(const std::string &query, std::map<std::string, std::string> &out);
// An IPv6 literal (two colons or more, not yet bracketed) comes back in brackets, trimmed.
std::string BracketIPv6Host(const std::string &host);

}  // namespace Http
}  // namespace Brask
