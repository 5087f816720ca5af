#include "tamsk/lib/brask/http/header.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/string/str.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/system/tracing.h"

namespace Brask {
namespace Http {
namespace {

const char *FindCrLf(const char *from, size_t length) { return Str_Strnstr(from, "\r\n", length); }

// The comma-separated tokens of a header value, trimmed, empty ones left out.
std::vector<std::string> Tokens(const std::string &value) {
   std::vector<std::string> tokens;
   size_t start = 0;
   while (start <= value.size()) {
      size_t comma = value.find(',', start);
      size_t end = comma == std::string::npos ? value.size() : comma;
      std::string token = TrimHttpSpace(value.data() + start, end - start);
      if (!token.empty()) {
         tokens.push_back(token);
      }
      if (comma == std::string::npos) {
         break;
      }
      start = comma + 1;
   }
   return tokens;
}

}  // namespace

void Header::Clear() {
   _headers.clear();
   _cookies.clear();
   _contentLength = -1;
}

bool Header::FindHeader(const std::string &name, std::string &out) const {
   auto found = _headers.find(name);
   if (found == _headers.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void Header::SetHeader(const std::string &name, const std::string &value) { _headers[name] = value; }

void Header::RemoveHeader(const std::string &name) { _headers.erase(name); }

bool Header::GetContentType(std::string &out) const {
   if (_hasContentType) {
      out = _contentType;
   }
   return _hasContentType;
}

void Header::SetContentType(const std::string &type) {
   _contentType = type;
   _hasContentType = true;
}

bool Header::GetContentLength(int64_t &out) const {
   if (_contentLength < 0) {
      return false;
   }
   out = _contentLength;
   return true;
}

bool Header::HasConnectionToken(const char *token) const {
   std::string value;
   if (!FindHeader("Connection", value)) {
      return false;
   }
   for (const std::string &t : Tokens(value)) {
      if (CaseInsensitiveCompare(token, t) == 0) {
         return true;
      }
   }
   return false;
}

bool Header::IsKeepAlive() const { return !HasConnectionToken("close"); }

bool Header::IsChunked() const {
   std::string value;
   if (!FindHeader("Transfer-Encoding", value)) {
      return false;
   }
   std::vector<std::string> codings = Tokens(value);
   return !codings.empty() && CaseInsensitiveCompare("chunked", codings.back()) == 0;
}

bool Header::HasTransferCoding() const {
   std::string value;
   if (!FindHeader("Transfer-Encoding", value)) {
      return false;
   }
   for (const std::string &coding : Tokens(value)) {
      if (CaseInsensitiveCompare("identity", coding) != 0) {
         return true;
      }
   }
   return false;
}

std::shared_ptr<opentracing::SpanContext> Header::ExtractSpanContext() const {
   opentracing::Tracer *tracer = Oprel::Tracer::GetActive();
   if (tracer == nullptr) {
      return nullptr;
   }
   HttpHeadersReader reader(&_headers);
   auto context = tracer->Extract(reader);
   if (!context || !*context) {
      return nullptr;
   }
   return std::shared_ptr<opentracing::SpanContext>(std::move(*context));
}

void Header::StoreLine(const char *line, size_t length, HeadForm form) {
   const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
   size_t nameLength = colon ? static_cast<size_t>(colon - line) : length;
   // Readers that trim the blank find a field that others do not (a body's length, its coding),
   // so a request so written is refused rather than read one way.
   if (form == HeadForm::kRequest && colon != nullptr && nameLength > 0 &&
       (line[nameLength - 1] == ' ' || line[nameLength - 1] == '\t')) {
      throw MalformedHeaderException("Whitespace between field name and colon");
   }
   std::string name = TrimHttpSpace(line, nameLength);
   if (name.empty()) {
      throw MalformedHeaderException("Empty field name");
   }
   std::string value = colon ? TrimHttpSpace(colon + 1, line + length - colon - 1) : std::string();
   const char *cookieHeader = form == HeadForm::kRequest ? "Cookie" : "Set-Cookie";
   if (!value.empty() && CaseInsensitiveCompare(cookieHeader, name) == 0) {
      auto add = [this](Cookie *cookie) {
         if (cookie != nullptr) {
            _cookies.push_back(Ref<Cookie>(cookie));
         }
      };
      if (form == HeadForm::kRequest) {
         ParseCookieHeader(value.data(), static_cast<int>(value.size()), add);
      } else {
         ParseSetCookieHeader(value.data(), static_cast<int>(value.size()), add);
      }
      return;
   }
   std::string &entry = _headers.try_emplace(name).first->second;
   if (!value.empty()) {
      if (!entry.empty()) {
         entry += ',';
      }
      entry += value;
   }
}

void Header::ParseHeaderLines(const char *bytes, int length, HeadForm form) {
   size_t total = length > 0 ? static_cast<size_t>(length) : 0;
   size_t remaining = total;
   if (total >= 3) {
      size_t lineStart = 0;
      size_t search = 0;
      while (true) {
         const char *crlf = FindCrLf(bytes + search, total - search);
         if (crlf == nullptr) {
            throw MalformedHeaderException("Next CRLF not found");
         }
         size_t cr = crlf - bytes;
         if (cr == search) {
            throw MalformedHeaderException("Empty chunk");
         }
         size_t next = cr + 2;
         remaining = total - next;
         if (remaining >= 1 && (bytes[next] == ' ' || bytes[next] == '\t')) {
            search = next;
         } else {
            StoreLine(bytes + lineStart, cr - lineStart, form);
            lineStart = search = next;
         }
         if (remaining <= 2) {
            break;
         }
      }
   }
   if (remaining != 2 || bytes[total - 2] != '\r' || bytes[total - 1] != '\n') {
      throw MalformedHeaderException("Last CRLF not found");
   }
   std::string value;
   if (FindHeader("Content-Type", value)) {
      SetContentType(value);
   }
   if (FindHeader("Content-Length", value)) {
      int64_t contentLength = StringToInt64(value);
      if (contentLength < 0) {
         throw MalformedHeaderException("Content-Length is a negative value");
      }
      _contentLength = contentLength;
   } else {
      _contentLength = -1;
   }
}

void ResponseHead::ParseStatusLine(const char *line, int length) {
   if (length <= 8 || line[8] != ' ') {
      throw MalformedHeaderException("First SP not found");
   }
   std::string version(line, 8);
   if (version != "HTTP/1.0" && version != "HTTP/1.1") {
      throw MalformedHeaderException("Unknown HTTP-Version: " + version);
   }
   int p = 9;
   while (p < length && line[p] == ' ') {
      ++p;
   }
   if (length - p <= 3 || line[p + 3] != ' ') {
      throw MalformedHeaderException("Second SP not found");
   }
   std::string codeText(line + p, length - p);
   _status = &GetHttpStatus(static_cast<int>(std::strtol(codeText.c_str(), nullptr, 10)));
}

void ResponseHead::ParseResponseHead(const char *bytes, int length) {
   const char *crlf = FindCrLf(bytes, length > 0 ? static_cast<size_t>(length) : 0);
   if (crlf == nullptr) {
      throw MalformedHeaderException("First CRLF not found");
   }
   int lineLength = static_cast<int>(crlf - bytes);
   ParseStatusLine(bytes, lineLength);
   if (length > lineLength + 2) {
      ParseHeaderLines(bytes + lineLength + 2, length - lineLength - 2, HeadForm::kResponse);
   }
}

opentracing::expected<opentracing::string_view> HttpHeadersReader::LookupKey(opentracing::string_view) const {
   return opentracing::make_unexpected(opentracing::lookup_key_not_supported_error);
}

opentracing::expected<void> HttpHeadersReader::ForeachKey(
   std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)> f) const {
   for (const auto &entry : *_headers) {
      auto result = f(entry.first, entry.second);
      if (!result) {
         return result;
      }
   }
   return {};
}

}  // namespace Http
}  // namespace Brask
