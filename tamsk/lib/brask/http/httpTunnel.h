#pragma once

// The two steps of a proxy tunnel: writing the CONNECT request in chunks, and reading the proxy's
// answer head in chunks until its end. Each object is kept alive by the completion of its pending
// stream operation; only one operation is outstanding at a time, so neither needs a lock.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Http {

template <int N>
class AsyncSender : public ObjectImpl {
public:
   AsyncSender(Reader *source, const ConnectCompletion &done) : _source(source), _done(done) {}

   // Started with a null error; then the completion of each chunk's write.
   void OnWrite(System::Stream *stream, Exception *error) {
      if (error != nullptr) {
         _done(stream, error);
         return;
      }
      int32_t n;
      while ((n = _source->Read(_buffer, N)) == 0) {
      }
      if (n < 0) {
         _done(stream, nullptr);
         return;
      }
      Ref<AsyncSender> self(this);
      stream->AsyncWrite(_buffer, n, [self](System::Stream *s, Exception *e) { self->OnWrite(s, e); });
   }

private:
   Ref<Reader> _source;
   ConnectCompletion _done;
   char _buffer[N];
};

class AsyncHttpResponseWaiter : public ObjectImpl {
public:
   static constexpr int32_t kChunk = 256;
   static constexpr size_t kMaxHead = 8192;

   explicit AsyncHttpResponseWaiter(const ConnectCompletion &done);
   void Start(System::Stream *stream);
   void OnRead(System::Stream *stream, Exception *error, int32_t count);

private:
   // Closes the stream and reports the error with a null stream.
   void Fail(System::Stream *stream, const Exception &error);
   void OnHead(System::Stream *stream, bool extraBytes);

   int32_t _expectedStatus;
   ConnectCompletion _done;
   char _buffer[kChunk];
   bool _lineHasContent = false;
   bool _contentLineSeen = false;
   std::string _head;
};

}  // namespace Http
}  // namespace Brask
