/*
 * Opens a tunnel through an HTTP proxy: a CONNECT request goes out in pieces, then the answer is
 * read until a blank line ends its head. Control passes from SendTunnelRequest through the
 * sender's completion to OnTunnelRequestSent, which starts the waiter on the same stream. The
 * waiter reads again after a chunk without the end and keeps its scan state in members between
 * reads. Success hands the open stream to the ConnectCompletion; a failure closes the stream, if
 * there is one, and passes null with the error.
 */
#include "tamsk/lib/brask/http/httpTunnel.h"

#include "tamsk/lib/brask/http/clientRequest.h"
#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Http {

void HttpConnectionPoolImpl::SendTunnelRequest(System::Stream *lower, const std::string &target,
                                               const std::string &host, const std::string &proxyAuthorization,
                                               const ConnectCompletion &done) {
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodConnect, target, request);
   request->SetHeader("Content-Type", "text/xml; charset=utf-8");
   request->SetHeader("Host", host);
   if (!proxyAuthorization.empty()) {
      request->SetHeader("Proxy-Authorization", proxyAuthorization);
   }
   // This reference and the lambda's copy keep the pool alive until the last write completes,
   // which may be after this call has returned. The sender holds the request in the same way, as
   // its Reader.
   Ref<HttpConnectionPoolImpl> self(this);
   Ref<AsyncSender<256>> sender = MakeRef<AsyncSender<256>>(
      request.GetPtr(),
      [self, done](System::Stream *stream, Exception *error) { self->OnTunnelRequestSent(stream, error, done); });
   sender->OnWrite(lower, nullptr);
}

void HttpConnectionPoolImpl::OnTunnelRequestSent(System::Stream *stream, Exception *error,
                                                 const ConnectCompletion &done) {
   if (error != nullptr) {
      Service::Log(_logger, Service::kLogError, "HTTP connect failure %1 on stream %2", error, stream);
      if (stream != nullptr) {
         stream->Close();
      }
      done(nullptr, error);
      return;
   }
   try {
      stream->SetReadTimeout(120000000, Service::kLogTrivia, "Timed out waiting for HTTP response.");
      MakeRef<AsyncHttpResponseWaiter>(done)->Start(stream);
   } catch (const Exception &e) {
      stream->Close();
      done(nullptr, const_cast<Exception *>(&e));
   }
}

AsyncHttpResponseWaiter::AsyncHttpResponseWaiter(const ConnectCompletion &done)
    : _expectedStatus(GetHttpStatus(200).code), _done(done) {}

void AsyncHttpResponseWaiter::Start(System::Stream *stream) {
   Ref<AsyncHttpResponseWaiter> self(this);
   stream->AsyncRead(_buffer, kChunk, [self](System::Stream *s, Exception *e, int32_t n) { self->OnRead(s, e, n); });
}

// The clone gives the completion a non-const error. It dies when this call returns, so a
// completion that needs the error later must copy it.
void AsyncHttpResponseWaiter::Fail(System::Stream *stream, const Exception &error) {
   stream->Close();
   std::unique_ptr<Exception> copy(error.Clone());
   _done(nullptr, copy.get());
}

void AsyncHttpResponseWaiter::OnRead(System::Stream *stream, Exception *error, int32_t count) {
   if (error != nullptr) {
      Fail(stream, Exception(error->GetMessage()));
      return;
   }
   if (count < 1) {
      Fail(stream, MalformedHeaderException("end of header not found"));
      return;
   }
   for (int32_t i = 0; i < count; ++i) {
      const char c = _buffer[i];
      if (c == '\0') {
         Fail(stream, MalformedHeaderException("Invalid value 0"));
         return;
      }
      // A line of blanks ends the head once a line with content has come. For "HTTP/1.1 200
      // OK\r\n\r\n" the line feed at index 16 sets _contentLineSeen and the one at 18 ends the
      // head: 19 bytes are appended, and a count above 19 means extra bytes.
      if (c == '\n') {
         if (_lineHasContent) {
            _contentLineSeen = true;
         } else if (_contentLineSeen) {
            _head.append(_buffer, i + 1);
            OnHead(stream, i + 1 < count);
            return;
         }
         _lineHasContent = false;
      } else if (c != ' ' && c != '\t' && c != '\r') {
         _lineHasContent = true;
      }
   }
   _head.append(_buffer, count);
   // Tested when a chunk brought no end, so a head that ends in the next chunk can still reach
   // 8192 + 256 = 8448 bytes.
   if (_head.size() > kMaxHead) {
      Fail(stream, MalformedHeaderException("header is too large"));
      return;
   }
   try {
      Start(stream);
   } catch (const Exception &e) {
      Fail(stream, e);
   }
}

void AsyncHttpResponseWaiter::OnHead(System::Stream *stream, bool extraBytes) {
   // Blank lines before the status line were skipped by the end test; they are no part of the head.
   size_t start = 0;
   // Whole blank lines are dropped, not indentation: for "\r\n HTTP/1.1 200 OK" start becomes 2
   // and the space stays.
   for (size_t i = 0; i < _head.size() && (_head[i] == ' ' || _head[i] == '\t' || _head[i] == '\r' || _head[i] == '\n');
        ++i) {
      if (_head[i] == '\n') {
         start = i + 1;
      }
   }
   ResponseHead head;
   try {
      head.ParseResponseHead(_head.data() + start, static_cast<int>(_head.size() - start));
   } catch (const Exception &e) {
      // The pool counts on one completion per attempt, whatever the proxy sent.
      Fail(stream, e);
      return;
   }
   // Just 200 opens the tunnel; a 204 fails here as a 407 does, with code and reason kept in the
   // HttpException.
   if (head.GetStatus().code != _expectedStatus) {
      const HttpStatus &status = head.GetStatus();
      Fail(stream, HttpException("HTTP error response: " + status.reason, status.code, status.reason));
      return;
   }
   if (extraBytes) {
      // They belong to the tunnelled connection and cannot be handed on: the connection would
      // start in the middle of the server's data.
      Fail(stream, MalformedHeaderException("data after the proxy's response head"));
      return;
   }
   _done(stream, nullptr);
}

}  // namespace Http
}  // namespace Brask
