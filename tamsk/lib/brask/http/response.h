#pragma once

// The writer of the answer to one request on an accepted connection. Body bytes are collected in a
// character buffer; the status line and headers go in front of the first block. Per response the
// body is framed by Content-Length, by chunks, or by closing the connection, from what the client
// can handle and what the handler declared. When the response is complete it tells the connection
// whether to keep the stream open.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/charBuffer.h"
#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Http {

class HttpConnection;
class Response;

using AsyncWriteCompletion = Functor<void, Response *, Exception *>;

// What the client of a request can handle.
struct ClientCapabilities {
   bool keepAlive = false;
   bool understandsChunking = false;
   bool needsContentLength = false;
};

class Response : public virtual Writer, public virtual WeakLinkable {
public:
   void Write(const char *data, int32_t length) override = 0;
   // The response is over and the stream is to be closed.
   void Close() override = 0;
   // The operations from AddCookie to SetContentLength throw IOException "Header already sent to
   // client." once the head is on its way.
   virtual void AddCookie(const Ref<Cookie> &cookie) = 0;
   // Drops every queued cookie of the same name first.
   virtual void ReplaceCookie(const Ref<Cookie> &cookie) = 0;
   virtual void SetHeader(const std::string &name, const std::string &value) = 0;
   virtual void RemoveHeader(const std::string &name) = 0;
   virtual void SendError(const HttpStatus &status) = 0;
   // A complete plain-text reply that closes the connection.
   virtual void SendError(const HttpStatus &status, const std::string &message) = 0;
   virtual void Redirect(const std::string &location) = 0;
   virtual void RequestBasicAuth(const std::string &realm) = 0;
   virtual void SendContinue() = 0;
   virtual void SetCacheable(bool cacheable) = 0;
   virtual void SetContentType(const std::string &type, const std::string &charset) = 0;
   virtual void SetContentLength(int64_t length) = 0;
   virtual void EnableChunking() = 0;
   virtual void Complete() = 0;
   // Sends the buffered body bytes now, unless the client needs the whole body's length.
   virtual void FlushPending() = 0;
   virtual bool IsComplete() = 0;
   virtual bool IsHeaderSent() = 0;
   virtual void SetStatus(const HttpStatus &status) = 0;
   // The response holds one use of its session while it has it.
   virtual void SetSession(Session *session) = 0;
   virtual Session *GetSession() = 0;
   // Back to 200, 500, or 500 with the connection closed afterwards; IOException "Data already
   // transmitted; cannot reset." once body bytes went out. Headers and cookies stay.
   virtual void Reset() = 0;
   virtual void ResetToError() = 0;
   virtual void ResetToErrorAndClose() = 0;
   virtual void SetAuthenticated(bool authenticated) = 0;
   // Never completes on the stack of this call.
   virtual void AsyncWrite(const char *data, int32_t length, const AsyncWriteCompletion &done) = 0;

protected:
   ~Response() override = default;
};

class ResponseImpl : public Response, public WeakLinkableImpl<System::LockableObjectImpl> {
public:
   static constexpr uint64_t kPrependReserve = 2048;
   // Kept free at the end of a fixed block for the chunk trailer.
   static constexpr uint64_t kTrailerRoom = 16;

   enum State : int32_t {
      kNothingSent = 0,
      kChunkingChosen = 1,
      kChunked = 2,
      kUnchunked = 3,
      kLastBlockSent = 4,
      kCompleted = 5,
      kFailed = -1,
   };

   // The connection may be null (then the client can do nothing special and nobody is told of the
   // end); the limit and the logger come from its settings.
   explicit ResponseImpl(HttpConnection *connection);
   ~ResponseImpl() override;

   void SetStream(System::Stream *stream);
   void SetKeepAlive(bool keepAlive);
   int32_t GetState() const { return _state; }
   const HttpStatus &GetStatus() const { return _status; }
   Header &GetHead() { return _head; }

   void Write(const char *data, int32_t length) override;
   void Close() override;
   void AddCookie(const Ref<Cookie> &cookie) override;
   void ReplaceCookie(const Ref<Cookie> &cookie) override;
   void SetHeader(const std::string &name, const std::string &value) override;
   void RemoveHeader(const std::string &name) override;
   void SendError(const HttpStatus &status) override { SendError(status, std::string()); }
   void SendError(const HttpStatus &status, const std::string &message) override;
   void Redirect(const std::string &location) override;
   void RequestBasicAuth(const std::string &realm) override;
   void SendContinue() override;
   void SetCacheable(bool cacheable) override;
   void SetContentType(const std::string &type, const std::string &charset) override;
   void SetContentLength(int64_t length) override;
   void EnableChunking() override {}
   void Complete() override;
   void FlushPending() override;
   bool IsComplete() override { return _state == kFailed || _state == kLastBlockSent || _state == kCompleted; }
   bool IsHeaderSent() override { return static_cast<uint32_t>(_state) > 1; }
   void SetStatus(const HttpStatus &status) override;
   void SetSession(Session *session) override;
   Session *GetSession() override { return _session.GetPtr(); }
   void Reset() override;
   void ResetToError() override;
   void ResetToErrorAndClose() override;
   void SetAuthenticated(bool authenticated) override { _authenticated = authenticated; }
   void AsyncWrite(const char *data, int32_t length, const AsyncWriteCompletion &done) override;

private:
   void CheckHeadNotSent() const;
   void ResetTo(const HttpStatus &status);
   void SetWriteTimeout();
   void CreateBuffer();
   void CheckBufferedSize(uint64_t length);
   uint64_t PutIntoBuffer(const char *data, uint64_t length);
   void PrepareBlock(bool last);
   void PrependChunkSize();
   void AppendTrailer(bool last);
   void WriteHead(bool withContentLength);
   // The checks, the block and its trailer, then Flip: what both flushes share.
   void PrepareOutput(bool last);
   void LogAutoCompletion();
   void FlushBlock(bool last);
   bool ReachedPresetLength() const;
   void AutoComplete(bool async);
   void TellConnection(bool closeStream);
   // True when the rest went to the stream, whose completion then owns the response.
   bool WriteStep();
   void AsyncFlushBlock(bool last);
   void OnDrained(Exception *error);
   void FinishAsync(Exception *error);
   void ScheduleCallback(Exception *error);

   Header _head;
   HttpStatus _status;
   Ref<System::Stream> _stream;
   Ref<Session> _session;
   Ref<CharBuffer> _buffer;
   int64_t _presetContentLength = -1;
   uint64_t _bodyBytes = 0;
   int64_t _maxBufferedBytes;
   int32_t _state = kNothingSent;
   AsyncWriteCompletion _asyncDone;
   const char *_pendingData = nullptr;
   uint64_t _pendingLeft = 0;
   uint64_t _pendingTotal = 0;
   bool _asyncLast = false;
   // Set while AsyncWrite has issued no write yet, so that its completion is posted.
   bool _inAsyncWrite = false;
   bool _authenticated = false;
   bool _dynamicBuffer = false;
   Ref<HttpConnection> _connection;
   Ref<Service::Logger> _logger;
   ClientCapabilities _client;
   // A head too large for the space in front of the first block, sent on its own before it.
   std::string _separateHead;
};

}  // namespace Http
}  // namespace Brask
