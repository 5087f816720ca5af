#pragma once

// The parsed head of one HTTP message and its readers: header lines (request form with "Cookie",
// response form with "Set-Cookie"), the response status line and the whole response head.
// Readers get the head already cut out of the stream, through the CR LF of its empty line.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <opentracing/propagation.h>
#include <opentracing/span.h>

#include "tamsk/lib/brask/http/cookie.h"
#include "tamsk/lib/brask/http/httpCommon.h"

namespace Brask {
namespace Http {

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

enum class HeadForm { kRequest, kResponse };

class Header {
public:
   // Empties headers and cookies; the content length becomes -1, the content type stays.
   void Clear();
   bool FindHeader(const std::string &name, std::string &out) const;
   bool HasHeader(const std::string &name) const { return _headers.count(name) != 0; }
   // An entry found keeps the letter case its name was first stored in.
   void SetHeader(const std::string &name, const std::string &value);
   void RemoveHeader(const std::string &name);
   bool GetContentType(std::string &out) const;
   void SetContentType(const std::string &type);
   // -1 for none.
   int64_t GetContentLength() const { return _contentLength < 0 ? -1 : _contentLength; }
   bool GetContentLength(int64_t &out) const;
   void SetContentLength(int64_t length) { _contentLength = length; }

   // "Connection" read as a list of tokens, letter case ignored.
   bool HasConnectionToken(const char *token) const;
   // No "close" token in "Connection".
   bool IsKeepAlive() const;
   // The last transfer coding is "chunked".
   bool IsChunked() const;
   // Any transfer coding other than "identity"; a body so coded that is not chunked can only be
   // read to the end of the connection.
   bool HasTransferCoding() const;
   // The tracing context the headers carry, or empty (no tracer, no context, an error).
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const;

   // Every failure is MalformedHeaderException (NumberFormatException for a Content-Length that is
   // no number); the head is then partly filled and the message is to be discarded. A request's
   // field name followed by a blank before its colon is such a failure; a response's is trimmed.
   void ParseHeaderLines(const char *bytes, int length, HeadForm form);

   const HeaderMap &GetHeaders() const { return _headers; }
   std::deque<Ref<Cookie>> &GetCookies() { return _cookies; }
   const std::deque<Ref<Cookie>> &GetCookies() const { return _cookies; }

private:
   void StoreLine(const char *line, size_t length, HeadForm form);

   int64_t _contentLength = -1;
   std::string _contentType;
   bool _hasContentType = false;
   HeaderMap _headers;
   std::deque<Ref<Cookie>> _cookies;
};

class ResponseHead : public Header {
public:
   // The line without its CR LF. The status is the table's record for the code.
   void ParseStatusLine(const char *line, int length);
   void ParseResponseHead(const char *bytes, int length);

   const HttpStatus &GetStatus() const { return *_status; }

private:
   const HttpStatus *_status = &GetHttpStatus(200);
};

// The carrier through which a tracer reads a header map. Lookups are declined as unsupported, the
// answer after which a tracer iterates (names are matched without case, which a tracer's own key
// comparison would not do).
class HttpHeadersReader : public opentracing::HTTPHeadersReader {
public:
   explicit HttpHeadersReader(const HeaderMap *headers) : _headers(headers) {}

   opentracing::expected<opentracing::string_view> LookupKey(opentracing::string_view key) const override;
   opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)> f) const override;

private:
   const HeaderMap *_headers;
};

}  // namespace Http
}  // namespace Brask
