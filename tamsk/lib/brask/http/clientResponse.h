#pragma once

// The client's view of one HTTP response: its parsed head and its body, read by Content-Length, by
// chunks or until the server closes. Closing it gives a cleanly finished connection back to the pool
// unless the status or a "Connection: close" forbids it, and closes it otherwise.

#include <cstdint>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/http/cookie.h"
#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace Http {

class HttpConnectionPool;

class ClientResponse : public virtual Reader {
public:
   // The table's record for the code received (not the phrase received).
   virtual const HttpStatus &GetStatus() = 0;
   // Names are matched without regard to ASCII case.
   virtual bool GetHeader(const std::string &name, std::string &value) = 0;

protected:
   ~ClientResponse() override = default;
};

class ClientResponseImpl : public ClientResponse, public ObjectImpl {
public:
   static constexpr int32_t kBufferSize = 8192;

   // State 0: the stream is unusable; 1: the body ended but the connection is not to be reused;
   // 2: the body ended cleanly; 3: reading the body.
   enum State : int32_t { kBadStream = 0, kDoneNoReuse = 1, kDone = 2, kReading = 3 };

   enum BodyReader : int32_t { kContentLength = 0, kChunked = 1, kUntilClose = 2 };

   // The bytes that came with the head and follow it are read first. Without a pool the connection
   // is closed, never returned.
   ClientResponseImpl(System::Stream *stream, const char *pending = nullptr, int32_t pendingLength = 0);
   ClientResponseImpl(System::Stream *stream, HttpConnectionPool *pool, ConnectionSpec *spec, const char *pending,
                      int32_t pendingLength);
   ~ClientResponseImpl() override;

   // Takes the parsed head, hands its cookies to the store (may be null) and chooses the body reader.
   // Answers to HEAD requests (method code 2), 204 and 304 have no body whatever their headers say.
   void SetHead(ResponseHead &&head, CookieStore *store, int32_t method);

   // The body; -1 at its end (0 once first when it ran to the end of the connection).
   int32_t Read(char *buffer, int32_t length) override;
   // Returns the connection to the pool or closes it; once.
   void Close() override;
   const HttpStatus &GetStatus() override { return _head.GetStatus(); }
   bool GetHeader(const std::string &name, std::string &value) override { return _head.FindHeader(name, value); }
   const ResponseHead &GetHead() const { return _head; }
   BodyReader GetBodyReader() const { return _reader; }

   // Chunk data into buffer; -1 once the body has ended (the state then tells whether the
   // connection may be reused).
   int32_t ReadChunked(char *buffer, int32_t length);
   // Reads the next chunk-size line.
   void ParseChunkSize();
   // Only chunk data is delivered and counted; the CR LF after the chunk is checked and consumed.
   int32_t ReadChunkData(char *buffer, int32_t length);
   // Consumes the trailer and the empty line; false when bytes are left over after them.
   bool FinishChunkedBody();

   int32_t GetState() const { return _state; }
   int64_t GetChunkSize() const { return _chunkSize; }

private:
   // "<message>; <stream>".
   std::string StreamMessage(const char *message) const;
   int32_t Buffered() const { return _available - _readPos; }
   int32_t ReadByLength(char *buffer, int32_t length);
   int32_t ReadUntilClose(char *buffer, int32_t length);

   Ref<System::Stream> _stream;
   Ref<HttpConnectionPool> _pool;
   Ref<ConnectionSpec> _spec;
   BodyReader _reader = kChunked;
   char _buffer[kBufferSize];
   int32_t _readPos = 0;
   int32_t _available = 0;
   int64_t _remaining = 0;
   int64_t _chunkSize = 0;
   int64_t _chunkBytesRead = 0;
   ResponseHead _head;
   int32_t _state = kReading;
};

}  // namespace Http
}  // namespace Brask
