#include "tamsk/lib/brask/http/clientResponse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/str.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Http {

ClientResponseImpl::ClientResponseImpl(System::Stream *stream, const char *pending, int32_t pendingLength)
    : _stream(stream) {
   if (pendingLength > kBufferSize) {
      throw InvalidArgumentException("Invalid argument");
   }
   if (pendingLength > 0) {
      std::memcpy(_buffer, pending, pendingLength);
      _available = pendingLength;
   }
}

std::string ClientResponseImpl::StreamMessage(const char *message) const {
   return FormatToString("%1; %2", message, _stream.GetPtr());
}

int32_t ClientResponseImpl::ReadChunked(char *buffer, int32_t length) {
   if (_state == kDone || _state == kDoneNoReuse) {
      return -1;
   }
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
   int64_t wanted = std::min<int64_t>(_chunkSize - _chunkBytesRead + 2, length);
   int32_t delivered = static_cast<int32_t>(std::min<int64_t>(wanted, Buffered()));
   std::memcpy(buffer, _buffer + _readPos, delivered);
   _readPos += delivered;
   if (delivered < wanted) {
      int32_t n = _stream->Read(buffer + delivered, static_cast<int32_t>(wanted - delivered));
      if (n <= 0) {
         throw TruncatedResponseException(
             StreamMessage("While reading chunk, a truncated HTTP response was received"));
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
   if (_readPos == _available) {
      return true;
   }
   Service::Log(Service::GetDefaultLogger(), Service::kLogError,
                "Data left in internal read buffer, after end-of-response.");
   return false;
}

}  // namespace Http
}  // namespace Brask
