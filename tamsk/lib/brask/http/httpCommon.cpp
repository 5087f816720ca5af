/*
 * Backs the HTTP layer's text work: looking up a status record by code, writing statuses and dates
 * through the positional formatter, and escaping or splitting HTML and URL text. FormatHttpStatus
 * and FormatHttpDate pair a record's address with a writer callback, so the text is produced when
 * the formatter runs, not when the argument is made. The escaping functions build a new string and
 * leave their input alone, while ParseQueryString adds to a map the caller owns. The shared state
 * is constant tables, so the functions need no lock and no order of calls.
 */
#include "tamsk/lib/brask/http/httpCommon.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "lib/misc/escape.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Http {
namespace {

// Must stay sorted by code, because GetHttpStatus searches it by halves. The array size has to
// match the number of rows: spare elements would be filled with code 0 at the end and break the
// order.
const std::array<HttpStatus, 41> kStatusTable = {{
   {100, "Continue"},
   {101, "Switching Protocols"},
   {200, "OK"},
   {201, "Created"},
   {202, "Accepted"},
   {203, "Non-Authoritative Information"},
   {204, "No Content"},
   {205, "Reset Content"},
   {206, "Partial Content"},
   {300, "Multiple Choices"},
   {301, "Moved Permanently"},
   {302, "Found"},
   {303, "See Other"},
   {304, "Not Modified"},
   {305, "Use Proxy"},
   {307, "Temporary Redirect"},
   {400, "Bad Request"},
   {401, "Unauthorized"},
   {402, "Payment Required"},
   {403, "Forbidden"},
   {404, "Not Found"},
   {405, "Method Not Allowed"},
   {406, "Not Acceptable"},
   {407, "Proxy Authorization Required"},
   {408, "Request Timeout"},
   {409, "Conflict"},
   {410, "Gone"},
   {411, "Length Required"},
   {412, "Precondition Failed"},
   {413, "Request Entity Too Large"},
   {414, "Request URI Too Long"},
   {415, "Unsuppored Media Type"},
   {416, "Requested Range Not Satisfiable"},
   {417, "Expectation Failed"},
   {429, "Too Many Requests"},
   {500, "Internal Server Error"},
   {501, "Not Implemented"},
   {502, "Bad Gateway"},
   {503, "Service Unavailable"},
   {504, "Gateway Timeout"},
   {505, "HTTP Version Not Supported"},
}};

// Indexed from Sunday as 0, whereas kMonths is reached with month - 1 because months count from 1.
const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The formatter hands over the address of the stored pointer, not the record itself, hence the
// double indirection here and in WriteDate.
void WriteStatus(Writer &writer, const void *value, const char *) {
   const HttpStatus *status = *static_cast<const HttpStatus *const *>(value);
   Format(writer, "HTTP Status:%1 '%2'", status->code, status->reason);
}

// A weekday outside 0 to 6 or a month outside 1 to 12 is written as an empty string rather than
// read past the table. The weekday comes from its field and is not worked out from the date.
void WriteDate(Writer &writer, const void *value, const char *) {
   const DateTime *t = *static_cast<const DateTime *const *>(value);
   const char *weekday = t->weekday >= 0 && t->weekday < 7 ? kWeekdays[t->weekday] : "";
   const char *month = t->month >= 1 && t->month <= 12 ? kMonths[t->month - 1] : "";
   // The year is put together from two fields: century 20 and yearOfCentury 27 give 20 * 100 + 27
   // = 2027. The day has no "%02d", so 7 stays "7" while minute 5 becomes "05".
   Format(writer, "%1, %2 %3 %4 %5:%6:%7 GMT", weekday, static_cast<int>(t->day), month,
          t->century * 100 + t->yearOfCentury, FormatArg(static_cast<int>(t->hour), "%02d"),
          FormatArg(static_cast<int>(t->minute), "%02d"), FormatArg(static_cast<int>(t->second), "%02d"));
}

// Callers take a negative result to mean "not a hex digit". The cast keeps bytes above 0x7f from
// turning into negative numbers where char is signed.
int HexValue(char c) { return Escape_HexDigitValue(static_cast<unsigned char>(c)); }

// Shared by both HTML escapers so that they treat the same four characters alike; an apostrophe is
// copied as it stands.
void AppendEscaped(std::string &out, char c) {
   switch (c) {
   case '"':
      out += "&quot;";
      break;
   case '&':
      out += "&amp;";
      break;
   case '<':
      out += "&lt;";
      break;
   case '>':
      out += "&gt;";
      break;
   default:
      out += c;
   }
}

}  // namespace

// Here length becomes the end index: for "  a " begin stops at 2 and length drops from 4 to 3,
// leaving one byte. The second loop stops at begin, so text made up of white space gives an empty
// string and the subtraction cannot wrap.
std::string TrimHttpSpace(const char *text, size_t length) {
   size_t begin = 0;
   while (begin < length && IsHttpSpace(text[begin])) {
      ++begin;
   }
   while (length > begin && IsHttpSpace(text[length - 1])) {
      --length;
   }
   return std::string(text + begin, length - begin);
}

// The reference points into the static table, so it may be kept, and its address may be handed to
// FormatHttpStatus.
const HttpStatus &GetHttpStatus(int code) {
   auto found = std::lower_bound(kStatusTable.begin(), kStatusTable.end(), code,
                                 [](const HttpStatus &s, int c) { return s.code < c; });
   // lower_bound yields the first code not below the one asked for, so a gap must be told from a
   // hit: 306 lands on 307, and 600 lands on the end, which must not be dereferenced.
   if (found == kStatusTable.end() || found->code != code) {
      throw NotFoundException(FormatToString("HTTP Response code: %1", code));
   }
   return *found;
}

FormatArg FormatHttpStatus(const HttpStatus &status) { return FormatArg(&WriteStatus, &status); }

FormatArg FormatHttpDate(const DateTime &time) { return FormatArg(&WriteDate, &time); }

std::string HttpDateToString(const DateTime &time) { return FormatToString("%1", FormatHttpDate(time)); }

std::string HtmlEscape(const std::string &text) {
   std::string out;
   out.reserve(text.size());
   for (char c : text) {
      AppendEscaped(out, c);
   }
   return out;
}

// Works on the raw text in one pass, since escaping the finished string again would turn the "<"
// of "<br />" into "&lt;".
std::string HtmlEscapeMultiline(const std::string &text) {
   std::string out;
   out.reserve(text.size());
   for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r') {
         // Steps over the LF of a CR LF pair, which would otherwise give a second break on the
         // next round.
         if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
         }
         out += "<br />";
      } else if (c == '\n') {
         out += "<br />";
      } else {
         AppendEscaped(out, c);
      }
   }
   return out;
}

std::string UrlEscape(const std::string &text) {
   std::string out;
   out.reserve(text.size());
   for (char c : text) {
      unsigned char u = static_cast<unsigned char>(c);
      // The ranges are spelled out so that the outcome does not depend on the locale, as isalnum
      // would.
      if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
          u == '_' || u == '~') {
         out += c;
      } else {
         // Room for "%", two digits and the terminating zero. The byte 0xfc becomes "%fc", and a
         // multi-byte UTF-8 character becomes one such group per byte.
         char hex[4];
         std::snprintf(hex, sizeof hex, "%%%02hhx", u);
         out += hex;
      }
   }
   return out;
}

std::string UrlUnescape(const char *text, size_t length) {
   std::string out;
   out.reserve(length);
   for (size_t i = 0; i < length; ++i) {
      char c = text[i];
      if (c == '+') {
         out += ' ';
      } else if (c == '%' && i + 2 < length && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
         out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
         i += 2;
      } else {
         out += c;
      }
   }
   return out;
}

std::string UrlUnescape(const std::string &text) { return UrlUnescape(text.data(), text.size()); }

// Entries already in out stay unless the query has the same name, so pass an empty map to get this
// query's pairs alone.
void ParseQueryString(const std::string &query, std::map<std::string, std::string> &out) {
   std::string name;
   std::string value;
   bool inName = true;
   // Decoding waits until the value is complete, so an escaped "%26" or "%3d" ends up in the value
   // and does not act as a separator.
   auto store = [&] { out[name] = UrlUnescape(value); };
   for (size_t i = 0; i < query.size(); ++i) {
      char c = query[i];
      if (c == '=') {
         inName = false;
      } else if (c == '&') {
         if (!name.empty()) {
            store();
         }
         name.clear();
         value.clear();
         inName = true;
      } else {
         (inName ? name : value) += c;
         // The last pair has no "&" after it, so it is stored on the last character. A bare name
         // such as "k" is stored here with an empty value.
         if (i + 1 == query.size() && !name.empty()) {
            store();
         }
      }
   }
}

std::string BracketIPv6Host(const std::string &host) {
   std::string trimmed = Trim(host);
   size_t colons = std::count(trimmed.begin(), trimmed.end(), ':');
   // One colon is taken as host and port, as in "host:8080". An empty host has no colons and
   // returns before its first character is looked at.
   if (colons <= 1 || trimmed[0] == '[') {
      return trimmed;
   }
   return "[" + trimmed + "]";
}

}  // namespace Http
}  // namespace Brask
