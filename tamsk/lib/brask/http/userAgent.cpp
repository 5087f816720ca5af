/*
 * Sends HTTP client requests and turns the answers into responses. SendRequestAsync starts a
 * helper whose callbacks form a chain: pool connection, first write, further writes, head reads,
 * and at last a response that takes over the stream. The steps run under the helper's lock and
 * report whether they ended the request; whoever learns that it ended unlocks and then runs or
 * posts Complete. Errors that arrive after kDone are ignored, so cancel, time-out and answer can
 * race and one of them wins. One buffer serves first the request and then the response head.
 */
#include "tamsk/lib/brask/http/userAgent.h"

#include <cstring>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Http {

using System::Stream;
using Helper = UserAgentImpl::AsyncSendRequestHelper;

UserAgentImpl::UserAgentImpl(ConnectionSpec *spec, CookieStore *store, HttpConnectionPool *pool)
    : _spec(spec), _store(store), _pool(pool ? pool : GetDefaultHttpConnectionPool()) {
   if (!_spec || !_store) {
      throw InvalidArgumentException("Invalid argument");
   }
   GetDefaultClientReadTimeout();
}

void UserAgentImpl::SendRequest(ClientRequest *request, Ref<ClientResponse> &out) {
   Ref<PendingRequestItem> item;
   SendRequestAsync(request, nullptr, item);
   WaitForResponse(item.GetPtr(), out);
}

void UserAgentImpl::SendRequestAsync(ClientRequest *request, const ResponseCompletion &done,
                                     Ref<PendingRequestItem> &out) {
   request->SetHeader("Host", GetHostHeaderValue(_spec.GetPtr()));
   const std::string cookies = _store->GetCookieHeader();
   if (!cookies.empty()) {
      request->SetHeader("Cookie", cookies);
   }
   Ref<Helper> helper = MakeRef<Helper>(_pool.GetPtr(), _spec.GetPtr(), _store.GetPtr(), request, done);
   helper->Start();
   out = helper;
}

void UserAgentImpl::WaitForResponse(PendingRequestItem *item, Ref<ClientResponse> &out) {
   WaitForResponse(item, -1, out);
}

void UserAgentImpl::WaitForResponse(PendingRequestItem *item, int64_t timeoutMicros, Ref<ClientResponse> &out) {
   auto *helper = dynamic_cast<Helper *>(item);
   if (helper == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   helper->WaitForResponse(timeoutMicros, out);
}

// ---- the sender ----

Helper::AsyncSendRequestHelper(HttpConnectionPool *pool, ConnectionSpec *spec, CookieStore *store,
                               ClientRequest *request, const ResponseCompletion &done)
    : _pool(pool), _spec(spec), _store(store), _request(request), _done(done) {}

Helper::~AsyncSendRequestHelper() = default;

int32_t Helper::GetState() {
   Lock();
   const int32_t state = _state;
   Unlock();
   return state;
}

void Helper::Start() {
   // The lock is held while the pool is asked, so a callback on another thread waits in
   // OnConnection until _pending is stored. Otherwise the store could come after OnConnection had
   // cleared it and leave a stale handle.
   Lock();
   _state = kConnecting;
   try {
      RequestConnection();
   } catch (...) {
      Unlock();
      throw;
   }
   Unlock();
}

void Helper::RequestConnection() {
   // The callback owns a reference, so the helper lives until the pool has answered even if the
   // caller drops its handle.
   Ref<Helper> self(this);
   _pool->GetConnectionAsync(
      _spec.GetPtr(), [self](Stream *stream, Exception *error) { self->OnConnection(stream, error); }, _pending);
}

void Helper::OnConnection(Stream *stream, Exception *error) {
   Ref<Helper> self(this);
   bool due = false;
   Lock();
   _pending = nullptr;
   if (error != nullptr) {
      due = SetErrorIfNotDone(*error);
   } else if (_state == kDone) {
      // Canceled or timed out meanwhile: the connection is not used.
      stream->Close();
      _pool->CloseConnections(_spec.GetPtr());
   } else {
      due = SendFirst(stream);
   }
   Unlock();
   if (due) {
      Complete();
   }
}

bool Helper::SendFirst(Stream *stream) {
   Ref<Helper> self(this);
   try {
      const int32_t n = _request->Read(_buffer, kBufferSize);
      if (n < 0) {
         stream->Close();
         return SetErrorIfNotDone(InvalidArgumentException("Invalid argument"));
      }
      _stream = stream;
      _stream->AsyncWrite(_buffer, n, [self](Stream *s, Exception *e) { self->OnWrite(s, e); });
   } catch (const Exception &e) {
      // Read can throw before _stream is set, as for a method it does not support. Retry closes
      // what _stream holds, so the new stream is put there first.
      if (!_stream) {
         _stream = stream;
      }
      return Retry(e);
   }
   return false;
}

void Helper::ArmReadTimeout() {
   _stream->SetReadTimeout(GetDefaultClientReadTimeout(), Service::kLogError,
                           "Reading additional bytes from the stream timed out");
}

template <class Step>
void Helper::OnStreamStep(Stream *stream, Exception *error, Step step) {
   Ref<Helper> self(this);
   bool due = false;
   Lock();
   // Callbacks of a stream given up by a retry find nothing to do.
   if (stream == nullptr || stream != _stream.GetPtr()) {
      // SetError and a finished head clear _stream too, so a callback that comes after the end
      // also stops here.
      Unlock();
      return;
   }
   try {
      due = error != nullptr ? Retry(*error) : step();
   } catch (const Exception &e) {
      due = Retry(e);
   }
   Unlock();
   if (due) {
      Complete();
   }
}

void Helper::OnWrite(Stream *stream, Exception *error) {
   Ref<Helper> self(this);
   OnStreamStep(stream, error, [&] {
      // The first write has gone through, so from here Retry gives up: the server may already have
      // part of the request.
      _state = kSending;
      const int32_t n = _request->Read(_buffer, kBufferSize);
      if (n < -1) {
         return SetErrorIfNotDone(InvalidArgumentException("Invalid argument"));
      }
      if (n != -1) {
         _stream->AsyncWrite(_buffer, n, [self](Stream *s, Exception *e) { self->OnWrite(s, e); });
         return false;
      }
      _scan = 0;
      // A server that never answers must not hold the request for ever.
      ArmReadTimeout();
      _stream->AsyncRead(_buffer, kBufferSize,
                         [self](Stream *s, Exception *e, int32_t count) { self->OnHeadRead(s, e, count); });
      return false;
   });
}

void Helper::OnHeadRead(Stream *stream, Exception *error, int32_t count) {
   OnStreamStep(stream, error, [&] {
      if (count <= 0) {
         return Retry(MalformedHeaderException(
            FormatToString("Server closed connection after %1 response bytes read; %2", _scan, stream)));
      }
      // _scan counts the bytes already examined: with 30 of them and 12 new ones the scan runs
      // from 30 to 42.
      return Scan(stream, _scan + count);
   });
}

// Looks for the newline that ends a blank line after some content; spaces and CR do not count as
// content, and the flags carry over between reads. In "HTTP/1.1 200 OK\r\n\r\nok" that newline is
// byte 18, so headEnd is 19 and, with end at 21, the 2 bytes of "ok" go to the response.
bool Helper::Scan(Stream *stream, int32_t end) {
   Ref<Helper> self(this);
   for (; _scan < end; ++_scan) {
      const char c = _buffer[_scan];
      if (c == '\0') {
         return SetErrorIfNotDone(MalformedHeaderException("Invalid value '"));
      }
      if (c == '\n') {
         if (!_lineHasContent && _contentSeen) {
            const int32_t headEnd = _scan + 1;
            ResponseHead head;
            head.ParseResponseHead(_buffer, headEnd);
            const int32_t code = head.GetStatus().code;
            if (code >= 100 && code < 200) {
               // An interim answer: the final head follows it.
               std::memmove(_buffer, _buffer + headEnd, end - headEnd);
               // A 25-byte "100 Continue" head in 65 received bytes leaves 40 at the front of the
               // buffer. _scan becomes -1 because the loop's increment brings it back to 0.
               end -= headEnd;
               _scan = -1;
               _lineHasContent = _contentSeen = false;
               continue;
            }
            ArmReadTimeout();
            Ref<ClientResponseImpl> response = MakeRef<ClientResponseImpl>(
               _stream.GetPtr(), _pool.GetPtr(), _spec.GetPtr(), _buffer + headEnd, end - headEnd);
            response->SetHead(std::move(head), _store.GetPtr(), _request->GetMethod());
            // Stored after SetHead has returned: had it thrown, Retry would still find _stream set
            // and close it.
            _response = response;
            _stream = nullptr;
            _state = kDone;
            Broadcast();
            return true;
         }
         _lineHasContent = false;
      } else if (c != ' ' && c != '\r') {
         _lineHasContent = _contentSeen = true;
      }
   }
   // Here _scan equals end. A full buffer must fail now, since the read below would be asked for 0
   // bytes; a head of exactly 8192 bytes was already accepted in the loop.
   if (_scan >= kBufferSize) {
      return SetErrorIfNotDone(
         MalformedHeaderException(FormatToString("Response header too big; %1, buf.size: %2", stream, kBufferSize)));
   }
   ArmReadTimeout();
   _stream->AsyncRead(_buffer + _scan, kBufferSize - _scan,
                      [self](Stream *s, Exception *e, int32_t count) { self->OnHeadRead(s, e, count); });
   return false;
}

bool Helper::Retry(const Exception &error) {
   if (_state == kDone) {
      Service::LogIfEnabled(Service::GetDefaultLogger(), Service::kLogTrivia, "Ignoring secondary error: %1", &error);
      return false;
   }
   // kRetrying means the one retry is used up, kSending that the first write completed.
   if (_state == kRetrying || _state == kSending) {
      SetError(error);
      return true;
   }
   _state = kRetrying;
   Service::Log(Service::GetDefaultLogger(), Service::kLogInfo, "Failed to send request. Retrying. Error: %1",
                error.GetMessage());
   try {
      if (_stream) {
         Ref<Stream> stream = std::move(_stream);
         _stream = nullptr;
         stream->Close();
      }
      _scan = 0;
      _lineHasContent = _contentSeen = false;
      _request->Rewind();
      // Other idle connections to this server may be just as dead; without this the pool could
      // hand one of them to the retry.
      _pool->CloseConnections(_spec.GetPtr());
      RequestConnection();
   } catch (const Exception &e) {
      SetError(e);
      return true;
   }
   return false;
}

void Helper::SetError(const Exception &error) {
   Service::LogIfEnabled(Service::GetDefaultLogger(), Service::kLogTrivia, "Setting error in state %1 : %2", _state,
                         &error);
   // The state comes first, so that whatever canceling the pending connection or closing the
   // stream sets off finds the request done and is ignored.
   _state = kDone;
   _error.reset(error.Clone());
   Broadcast();
   if (_pending) {
      Ref<PendingRequestItem> pending = std::move(_pending);
      _pending = nullptr;
      pending->CancelWithError(_error.get());
   }
   if (_stream) {
      Ref<Stream> stream = std::move(_stream);
      _stream = nullptr;
      stream->Close();
   }
}

bool Helper::SetErrorIfNotDone(const Exception &error) {
   if (_state == kDone) {
      Service::LogIfEnabled(Service::GetDefaultLogger(), Service::kLogTrivia, "Ignoring secondary error: %1", &error);
      return false;
   }
   SetError(error);
   return true;
}

void Helper::Complete() {
   Lock();
   ResponseCompletion done = std::move(_done);
   _done = nullptr;
   Ref<ClientResponse> response = _response;
   Unlock();
   // The error and the response are final once the state is done.
   if (done) {
      done(_error.get(), response.GetPtr(), this);
   }
}

bool Helper::CancelWithError(Exception *error) {
   Ref<Helper> self(this);
   std::unique_ptr<Exception> reason(error ? error->Clone() : new CanceledException("Operation was canceled"));
   Lock();
   const bool took = SetErrorIfNotDone(*reason);
   Unlock();
   if (took) {
      // The completion is posted, not called, so it does not run inside the caller's Cancel, where
      // the caller may hold locks of its own.
      PostToPool([self] { self->Complete(); });
   }
   return took;
}

void Helper::WaitForResponse(int64_t timeoutMicros, Ref<ClientResponse> &out) {
   if (timeoutMicros < -1) {
      throw InvalidArgumentException("Invalid argument");
   }
   Ref<Helper> self(this);
   bool took = false;
   Lock();
   if (timeoutMicros >= 0) {
      // The deadline is fixed once, so early wake-ups do not lengthen the wait. With 0 the first
      // pass already finds no time left and, unless the request is done, ends the request itself,
      // not just this wait.
      const int64_t deadline = System::GetMonotonicMicros() + timeoutMicros;
      while (_state != kDone) {
         const int64_t left = deadline - System::GetMonotonicMicros();
         if (left <= 0) {
            took = SetErrorIfNotDone(TimeoutException("Operation timed out"));
            break;
         }
         TimedWait(left);
      }
   } else {
      while (_state != kDone) {
         Wait();
      }
   }
   Unlock();
   if (took) {
      PostToPool([self] { self->Complete(); });
   }
   if (_error) {
      _error->Throw();
   }
   out = _response;
}

void CreateUserAgent(ConnectionSpec *spec, Ref<UserAgent> &out) {
   Ref<CookieStore> store;
   CreateCookieStore("", store);
   CreateUserAgent(spec, store.GetPtr(), nullptr, out);
}

void CreateUserAgent(ConnectionSpec *spec, CookieStore *store, HttpConnectionPool *pool, Ref<UserAgent> &out) {
   out = MakeRef<UserAgentImpl>(spec, store, pool);
}

}  // namespace Http
}  // namespace Brask
