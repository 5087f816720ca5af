/*
 * Turns a request held in memory into the bytes to be sent. The body is collected first; the first
 * Read then serializes the head, when the length for Content-Length is known, and from then on
 * writing is refused. Reads deliver the head until it is used up and then the body. Rewind returns
 * to the point before that first Read, so the head is built anew while the body is kept.
 */
#include "tamsk/lib/brask/http/clientRequest.h"

#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Http {

namespace {

const char *RequestLineFormat(uint32_t method) {
   switch (method) {
   case kMethodGet:
      return "GET %1 %2\r\n";
   case kMethodHead:
      return "HEAD %1 %2\r\n";
   case kMethodPost:
      return "POST %1 %2\r\n";
   case kMethodPut:
      return "PUT %1 %2\r\n";
   case kMethodDelete:
      return "DELETE %1 %2\r\n";
   case kMethodConnect:
      return "CONNECT %1 %2\r\n";
   default:
      throw NotSupportedException("Not Supported");
   }
}

void Append(WriteReadBuffer *buffer, const std::string &text) {
   buffer->Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

ClientRequestImpl::ClientRequestImpl(uint32_t method, const std::string &uri) : _method(method), _uri(uri) {
   CreateWriteReadBuffer(&_head);
   CreateWriteReadBuffer(&_body);
}

void ClientRequestImpl::WriteHead() {
   WriteReadBuffer *head = _head.GetPtr();
   Append(head, FormatToString(RequestLineFormat(_method), _uri, "HTTP/1.1"));
   Append(head, "User-Agent: Velmor-client/6.5.0\r\n");
   if (_bodyLength > 0) {
      Append(head, FormatToString("Content-Length: %1\r\n", _bodyLength));
   }
   for (const auto &[name, value] : _headers) {
      Append(head, FormatToString("%1: %2\r\n", name, value));
   }
   Append(head, "\r\n");
}

int32_t ClientRequestImpl::Read(char *buffer, int32_t capacity) {
   if (!_headWritten) {
      // An unsupported method throws here before anything reaches the head buffer. The flag then
      // stays false, so the next Read throws again.
      WriteHead();
      _headWritten = true;
   }
   if (!_bodyReadStarted) {
      // One Read never mixes head and body bytes; -1 from the head moves on to the body within the
      // same call.
      const int32_t n = _head->Read(buffer, capacity);
      if (n != -1) {
         return n;
      }
      _head = nullptr;
      _bodyReadStarted = true;
   }
   return _body->Read(buffer, capacity);
}

void ClientRequestImpl::Write(const char *data, int32_t length) {
   if (_headWritten) {
      throw IOException("IO error");
   }
   _body->Write(data, length);
   _bodyLength += length;
}

void ClientRequestImpl::Rewind() {
   _headWritten = false;
   // A new buffer is needed because the old head may be partly read or already released.
   CreateWriteReadBuffer(&_head);
   if (_bodyReadStarted) {
      _body->Rewind();
      _bodyReadStarted = false;
   }
}

void CreateClientRequest(uint32_t method, const std::string &uri, Ref<ClientRequest> &out) {
   out = MakeRef<ClientRequestImpl>(method, uri);
}

}  // namespace Http
}  // namespace Brask
