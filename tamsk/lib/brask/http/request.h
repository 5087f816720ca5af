#pragma once

// The server's view of one HTTP request on an accepted connection: the head is read
// asynchronously and parsed, then the body is delivered as a byte source that undoes chunked
// transfer coding. The request never writes to the stream.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Http {

class Request;
class RequestImpl;

using QueryParameters = std::map<std::string, std::string, CaseInsensitiveLess>;
// The byte count is 0 at the end of the body; the exception is null on success.
using BodyCompletion = Functor<void, Request *, Exception *, int64_t>;
// The flag is false when the peer closed the connection before sending anything.
using HeadCompletion = Functor<void, RequestImpl *, Exception *, bool>;

class Request : public virtual Reader {
public:
   // The bytes read; -1 at the end of the body. A body that ends early or a malformed chunk throws.
   int32_t Read(char *buffer, int32_t length) override = 0;
   void Close() override = 0;
   virtual bool GetContentType(std::string &out) = 0;
   virtual int64_t GetContentLength() = 0;
   virtual bool HasContentLength(int64_t &out) = 0;
   // The path, then "?" and the query when there is one.
   virtual std::string GetUri() = 0;
   virtual std::string GetRawUri() = 0;
   virtual bool GetCookie(const std::string &name, Ref<Cookie> &out) = 0;
   virtual void GetCookies(std::list<Ref<Cookie>> &out) = 0;
   virtual bool ExpectsContinue() = 0;
   virtual bool IsChunked() = 0;
   virtual int32_t GetMethod() = 0;
   virtual int32_t GetVersion() = 0;
   virtual bool GetHeader(const std::string &name, std::string &out) = 0;
   virtual void GetHeaders(HeaderMap &out) = 0;
   virtual const QueryParameters &GetQueryParameters() = 0;
   virtual std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() = 0;
   virtual bool IsKeepAlive() = 0;
   // "Basic " (with case) and base64 of user:password; the request keeps nothing of them.
   virtual bool GetBasicCredentials(std::string &user, std::string &password) = 0;
   virtual void GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> &local,
                               Ref<System::BindingInfo> &peer) = 0;
   // The peer's address; behind a loopback or local-socket peer the rightmost non-loopback
   // address of X-Forwarded-For.
   virtual std::string GetClientAddress() = 0;
   // Never completes on the stack of this call.
   virtual void AsyncRead(char *destination, int64_t length, const BodyCompletion &done) = 0;

protected:
   ~Request() override = default;
};

class RequestImpl : public Request, public ObjectImpl {
public:
   static constexpr int64_t kHeadBufferSize = 20480;
   static constexpr int32_t kChunkBufferSize = 512;

   RequestImpl();
   ~RequestImpl() override;

   // Bytes a previous request on the connection received past its own end are scanned first.
   void SetStream(System::Stream *stream, const std::string &pending = {});
   void AsyncReadHead(const HeadCompletion &done);
   // Whether the whole body has been consumed; only then do the bytes still held belong to the
   // next request on the connection.
   bool IsBodyComplete() const { return _bodyRemaining == 0 && !_chunkedOpen && !_bodyFailed; }
   std::string TakePending();

   int32_t Read(char *buffer, int32_t length) override;
   void Close() override {}
   bool GetContentType(std::string &out) override { return _head.GetContentType(out); }
   int64_t GetContentLength() override { return _head.GetContentLength(); }
   bool HasContentLength(int64_t &out) override { return _head.GetContentLength(out); }
   std::string GetUri() override { return _query.empty() ? _path : _path + "?" + _query; }
   std::string GetRawUri() override { return _rawUri; }
   bool GetCookie(const std::string &name, Ref<Cookie> &out) override;
   void GetCookies(std::list<Ref<Cookie>> &out) override;
   bool ExpectsContinue() override;
   bool IsChunked() override;
   int32_t GetMethod() override { return _method; }
   int32_t GetVersion() override { return _version; }
   bool GetHeader(const std::string &name, std::string &out) override { return _head.FindHeader(name, out); }
   void GetHeaders(HeaderMap &out) override { out = _head.GetHeaders(); }
   const QueryParameters &GetQueryParameters() override { return _params; }
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() override { return _head.ExtractSpanContext(); }
   bool IsKeepAlive() override { return _head.IsKeepAlive(); }
   bool GetBasicCredentials(std::string &user, std::string &password) override;
   void GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> &local,
                       Ref<System::BindingInfo> &peer) override;
   std::string GetClientAddress() override;
   void AsyncRead(char *destination, int64_t length, const BodyCompletion &done) override;

   Header &GetHead() { return _head; }
   const std::string &GetPath() const { return _path; }
   const std::string &GetQuery() const { return _query; }

   // For tests and the connection: parses a head already cut out (through its blank line).
   void ParseHead(const char *bytes, size_t length);

   // How far the first bytes of a connection go, judged as AsyncReadHead and ParseHead read them,
   // so that whoever looks at a request before the connection reads it sees what the connection
   // will: part of a head; a whole head whose body is still to come; a whole request; or a head
   // that is refused, too large, or whose chunked body's end is not looked for.
   enum class Framing { kPartialHead, kBodyComing, kWhole, kUnreadable };
   // needed: the bytes of the head and its body, once the head is whole.
   static Framing Frame(const char *bytes, size_t count, uint64_t &needed);

private:
   enum class ChunkStep { kMore, kData, kEnd };

   void ReadHeadMore();
   void OnHeadRead(Exception *error, int32_t count);
   // Scans [from, to) of the head buffer; the index of the LF that ends the head, or -1.
   int64_t ScanHead(int64_t from, int64_t to);
   // Looks for the end of the head from `from` on; reads more, or finishes the head.
   void ScanHeadBytes(int64_t from, bool posted);
   void FinishHead(Exception *error, bool requestRead, bool posted);
   bool ParseRequestLine(const char *line, size_t length);
   void ParseQuery(const std::string &text);

   int32_t ReadStep(char *buffer, int32_t length);
   void ResetChunkParser();
   ChunkStep FeedChunkByte(char c);
   void ParseChunkSize();
   // The next chunk-size line with synchronous reads; kData or kEnd.
   ChunkStep ReadChunkLine();
   void ContinueChunkLine();
   void ReadBodyBytes(char *destination, int64_t length);
   void CompleteRead(Exception *error, int64_t count);

   Header _head;
   std::string _rawUri;
   std::string _path;
   std::string _query;
   int32_t _method = 1;
   int32_t _version = kHttp10;
   QueryParameters _params;
   Ref<System::Stream> _stream;
   const char *_prefetch = nullptr;
   uint64_t _prefetchCount = 0;
   uint64_t _bodyRemaining = 0;
   bool _chunkedOpen = false;
   bool _bodyFailed = false;
   int32_t _chunkState = 0;
   int64_t _chunkLineSeen = 0;
   uint32_t _chunkLineStored = 0;
   int64_t _trailerLength = 0;
   bool _crSeen = false;
   // Set while AsyncRead is still on the stack, so a completion found there is posted.
   bool _insideAsyncRead = false;
   BodyCompletion _bodyDone;
   char *_pendingDestination = nullptr;
   int64_t _pendingLength = 0;
   HeadCompletion _headDone;
   bool _headStarted = false;
   bool _lineHasContent = false;
   int64_t _headRoom = 0;
   int64_t _headReceived = 0;
   char _headBuffer[kHeadBufferSize];
   char _chunkBuffer[kChunkBufferSize];
   char _chunkLine[32];
};

}  // namespace Http
}  // namespace Brask
