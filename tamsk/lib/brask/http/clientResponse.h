#pragma once

// The client's view of one HTTP response. So far only its chunked-body reader: the rest of the
// response (body readers by length and until close, closing, returning the connection) comes with
// the user agent.

#include <cstdint>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace Http {

class ClientResponseImpl : public ObjectImpl {
public:
   static constexpr int32_t kBufferSize = 8192;

   // State 0: the stream is unusable; 1: the body ended but the connection is not to be reused;
   // 2: the body ended cleanly; 3: reading the body.
   enum State : int32_t { kBadStream = 0, kDoneNoReuse = 1, kDone = 2, kReading = 3 };

   // The bytes that came with the head and follow it are read first.
   ClientResponseImpl(System::Stream *stream, const char *pending = nullptr, int32_t pendingLength = 0);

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

   Ref<System::Stream> _stream;
   char _buffer[kBufferSize];
   int32_t _readPos = 0;
   int32_t _available = 0;
   int64_t _chunkSize = 0;
   int64_t _chunkBytesRead = 0;
   int32_t _state = kReading;
};

}  // namespace Http
}  // namespace Brask
