/*
 * Delivers the body of an HTTP response from a stream and decides at the end what becomes of the
 * connection. The head determines how the body is delimited, so it has to be set before the first
 * Read, which then goes to the matching reader. Bytes handed to the constructor wait in the
 * internal buffer and are used before the stream is read. The state the readers leave behind tells
 * Close whether the stream may go back to the pool or has to be closed.
 */
#include "tamsk/lib/brask/http/clientResponse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/str.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Http {

ClientResponseImpl::ClientResponseImpl(System::Stream *stream, const char *pending, int32_t pendingLength)
    : ClientResponseImpl(stream, nullptr, nullptr, pending, pendingLength) {}

ClientResponseImpl::ClientResponseImpl(System::Stream *stream, HttpConnectionPool *pool, ConnectionSpec *spec,
                                       const char *pending, int32_t pendingLength)
    : _stream(stream), _pool(pool), _spec(spec) {
   if (pendingLength > kBufferSize) {
      throw InvalidArgumentException("Invalid argument");
   }
   if (pendingLength > 0) {
      std::memcpy(_buffer, pending, pendingLength);
      _available = pendingLength;
   }
}

ClientResponseImpl::~ClientResponseImpl() {
   try {
      Close();
   } catch (const Exception &) {
      // A stream that fails to close is gone either way.
   }
}

void ClientResponseImpl::SetHead(ResponseHead &&head, CookieStore *store, int32_t method) {
   _head = std::move(head);
   if (store != nullptr) {
      for (const Ref<Cookie> &cookie : _head.GetCookies()) {
         store->AddCookie(cookie.GetPtr());
      }
   }
   const int32_t code = _head.GetStatus().code;
   int64_t length = 0;
   // These answers carry no body whatever their headers say: a HEAD answer with Content-Length:
   // 500 is done at once. Chunked coding is tested before the length because it overrides
   // Content-Length when both are present.
   if (method == kMethodHead || code == 204 || code == 304) {
      _reader = kContentLength;
      _remaining = 0;
      _state = kDone;
   } else if (_head.IsChunked()) {
      _reader = kChunked;
   } else if (_head.HasTransferCoding() || !_head.GetContentLength(length)) {
      // Without a usable length, only the end of the connection marks the end of the body.
      _reader = kUntilClose;
   } else {
      _reader = kContentLength;
      _remaining = length;
      if (length == 0) {
         _state = kDone;
      }
   }
}

int32_t ClientResponseImpl::Read(char *buffer, int32_t length) {
   if (_state == kBadStream) {
      throw InvalidStateException("Cannot read - GetState() == BAD_STREAM");
   }
   if (_state == kDone || _state == kDoneNoReuse) {
      return -1;
   }
   try {
      switch (_reader) {
      case kContentLength:
         return ReadByLength(buffer, length);
      case kUntilClose:
         return ReadUntilClose(buffer, length);
      default:
         return ReadChunked(buffer, length);
      }
   } catch (...) {
      // After a failure the place in the stream is no longer known, so later reads throw and Close
      // does not hand the stream back for reuse.
      _state = kBadStream;
      throw;
   }
}

int32_t ClientResponseImpl::ReadByLength(char *buffer, int32_t length) {
   if (_remaining == 0) {
      _state = kDone;
      return -1;
   }
   int32_t n;
   if (Buffered() > 0) {
      // The count is also capped by what remains of the body, so bytes after it stay in the
      // buffer. With 10 remaining, 4 buffered and room for 8, this call gives 4 and the next asks
      // the stream for at most 6.
      n = static_cast<int32_t>(std::min<int64_t>(std::min(length, Buffered()), _remaining));
      std::memcpy(buffer, _buffer + _readPos, n);
      _readPos += n;
   } else {
      n = _stream->Read(buffer, static_cast<int32_t>(std::min<int64_t>(_remaining, length)));
      if (n <= 0) {
         throw TruncatedResponseException(StreamMessage("A truncated HTTP response was received"));
      }
   }
   _remaining -= n;
   // Done is set together with the last byte, so the connection can be reused even if the caller
   // stops before it sees -1.
   if (_remaining == 0) {
      _state = kDone;
   }
   return n;
}

int32_t ClientResponseImpl::ReadUntilClose(char *buffer, int32_t length) {
   if (Buffered() > 0) {
      const int32_t n = std::min(length, Buffered());
      std::memcpy(buffer, _buffer + _readPos, n);
      _readPos += n;
      return n;
   }
   if (length <= 0) {
      return 0;
   }
   const int32_t n = _stream->Read(buffer, length);
   if (n > 0) {
      return n;
   }
   _state = kDoneNoReuse;
   return 0;
}

void ClientResponseImpl::Close() {
   // Taking the stream out first makes a second Close, such as the one from the destructor, do
   // nothing, even if this one throws.
   Ref<System::Stream> stream = std::move(_stream);
   _stream = nullptr;
   if (!stream) {
      return;
   }
   bool reuse = false;
   if (_state == kDone) {
      const int32_t code = _head.GetStatus().code;
      if (_head.HasConnectionToken("close")) {
         reuse = false;
      } else if ((code == 401 || code == 407) && _spec && _spec->GetFlag()) {
         reuse = true;
      } else {
         reuse = code < 400 || code > 599;
      }
   } else if (_state != kBadStream && _state != kDoneNoReuse) {
      // A body that was not read to its end also rules out reuse: its remaining bytes would be
      // taken for the start of the next response.
      Service::Log(Service::GetDefaultLogger(), Service::kLogWarning,
                   "Closing Response processing in unexpected state: %1", _state);
   }
   if (reuse && _pool) {
      _pool->ReturnConnection(stream.GetPtr());
   } else {
      stream->Close();
   }
}

std::string ClientResponseImpl::StreamMessage(const char *message) const {
   return FormatToString("%1; %2", message, _stream.GetPtr());
}

int32_t ClientResponseImpl::ReadChunked(char *buffer, int32_t length) {
   if (_state == kDone || _state == kDoneNoReuse) {
      return -1;
   }
   // A chunk counts as finished only when its terminator has been consumed too, so equal counts
   // mean that a size line comes next.
   if (_chunkBytesRead != _chunkSize) {
      return ReadChunkData(buffer, length);
   }
   ParseChunkSize();
   if (_chunkSize != 0) {
      return ReadChunkData(buffer, length);
   }
   _state = FinishChunkedBody() ? kDone : kDoneNoReuse;
   return -1;
}

void ClientResponseImpl::ParseChunkSize() {
   const char *crlf;
   while ((crlf = Str_Strnstr(_buffer + _readPos, "\r\n", Buffered())) == nullptr) {
      // Moving the unread part to the front frees the rest of the buffer for the line. If the
      // buffer is full and still has no line end, there is no room to read more, so the response
      // is refused.
      std::memmove(_buffer, _buffer + _readPos, Buffered());
      _available -= _readPos;
      _readPos = 0;
      if (_available > kBufferSize - 1) {
         throw InvalidStateException(StreamMessage("Cannot find chunk size"));
      }
      int32_t n = _stream->Read(_buffer + _available, kBufferSize - _available);
      if (n <= 0) {
         throw TruncatedResponseException(StreamMessage("While determining chunk size, truncated HTTP response"));
      }
      _available += n;
   }
   // The copy gives strtoll a terminated string. Parsing stops at the first character that is not
   // a hex digit, so "1a;x=y" gives 26.
   std::string line(_buffer + _readPos, crlf - (_buffer + _readPos));
   char *end = nullptr;
   errno = 0;
   long long size = std::strtoll(line.c_str(), &end, 16);
   if (end == line.c_str() || errno == ERANGE || size < 0) {
      throw InvalidStateException(StreamMessage("Invalid chunk size"));
   }
   _chunkSize = size;
   _chunkBytesRead = 0;
   _readPos = static_cast<int32_t>(crlf + 2 - _buffer);
}

int32_t ClientResponseImpl::ReadChunkData(char *buffer, int32_t length) {
   // Two bytes more than the chunk has left are requested, to pick up its CRLF in the same read.
   // For a chunk "hello" and room for 6, the caller's buffer receives "hello\r", the loop below
   // fetches the '\n', and 5 is returned.
   int64_t wanted = std::min<int64_t>(_chunkSize - _chunkBytesRead + 2, length);
   int32_t delivered = static_cast<int32_t>(std::min<int64_t>(wanted, Buffered()));
   std::memcpy(buffer, _buffer + _readPos, delivered);
   _readPos += delivered;
   if (delivered < wanted) {
      int32_t n = _stream->Read(buffer + delivered, static_cast<int32_t>(wanted - delivered));
      if (n <= 0) {
         throw TruncatedResponseException(StreamMessage("While reading chunk, a truncated HTTP response was received"));
      }
      delivered += n;
   }
   _chunkBytesRead += delivered;
   if (_chunkBytesRead < _chunkSize) {
      return delivered;
   }
   // The last bytes delivered may already be terminator bytes; the caller gets only data.
   const int32_t inCallerBuffer = static_cast<int32_t>(_chunkBytesRead - _chunkSize);
   int32_t taken = inCallerBuffer;
   _chunkBytesRead = _chunkSize;
   char terminal[2];
   std::memcpy(terminal, buffer + delivered - taken, taken);
   while (taken < 2) {
      if (Buffered() > 0) {
         terminal[taken++] = _buffer[_readPos++];
         continue;
      }
      int32_t n = _stream->Read(terminal + taken, 2 - taken);
      if (n <= 0) {
         throw TruncatedResponseException(StreamMessage("While reading chunk terminal, truncated HTTP response"));
      }
      taken += n;
   }
   if (terminal[0] != '\r' || terminal[1] != '\n') {
      throw InvalidStateException(StreamMessage("Chunk terminals absent"));
   }
   return delivered - inCallerBuffer;
}

// Skips trailer lines up to an empty one. A CR that is not followed by LF counts as line content,
// so "\r\r\n" does not end the body, while "\r\n" at the start of a line does.
bool ClientResponseImpl::FinishChunkedBody() {
   bool lineHasBytes = false;
   bool sawCr = false;
   while (true) {
      if (_readPos >= _available) {
         int32_t n = _stream->Read(_buffer, kBufferSize);
         if (n <= 0) {
            throw TruncatedResponseException("While reading last chunk, received truncated HTTP response");
         }
         _readPos = 0;
         _available = n;
      }
      char c = _buffer[_readPos++];
      if (sawCr && c == '\n') {
         if (!lineHasBytes) {
            break;
         }
         lineHasBytes = sawCr = false;
         continue;
      }
      if (sawCr) {
         lineHasBytes = true;
      }
      sawCr = c == '\r';
      if (!sawCr) {
         lineHasBytes = true;
      }
   }
   // Bytes left over lie beyond the end of this response, so the result makes Close shut the
   // stream instead of returning it to the pool.
   if (_readPos == _available) {
      return true;
   }
   Service::Log(Service::GetDefaultLogger(), Service::kLogError,
                "Data left in internal read buffer, after end-of-response.");
   return false;
}

}  // namespace Http
}  // namespace Brask
