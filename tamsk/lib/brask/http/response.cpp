/*
 * Write and AsyncWrite copy body bytes into one buffer, whose free space in front later takes the
 * chunk size and the head, and flush a block when more bytes arrive than fit. Both kinds of flush
 * go through PrepareOutput, and the first one settles how the body is framed. Complete, or
 * reaching the declared length, sends the last block and reports to the connection. The
 * asynchronous path cycles through WriteStep, AsyncFlushBlock and OnDrained until the pending
 * bytes are used up. Its callback and pending fields hold a single write, so the next AsyncWrite
 * must wait for the callback of the one before.
 */
#include "tamsk/lib/brask/http/response.h"

#include <algorithm>
#include <cstdio>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/http/httpConnection.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask {
namespace Http {
namespace {

const char *const kAlreadyCompleted = "response has been sent already and completed; cannot write more";
const char *const kCannotFlush = "Cannot flush -- Already flushed or output not set?";

}  // namespace

// The limit of 104857600 bytes (100 * 1024 * 1024) stays in force only without a connection. The
// logger has to be in place before SetContentLength runs, because that method reads its level
// unconditionally.
ResponseImpl::ResponseImpl(HttpConnection *connection)
    : _status(GetHttpStatus(200)), _maxBufferedBytes(104857600), _connection(connection) {
   if (connection != nullptr) {
      Ref<HttpSvcConfig> settings = connection->GetConfig();
      _logger = settings->GetLogger();
      _maxBufferedBytes = settings->GetMaxBufferedResponseBytes();
   }
   if (!_logger) {
      _logger = Service::GetDefaultLogger();
   }
   SetStream(nullptr);
   SetContentLength(-1);
}

ResponseImpl::~ResponseImpl() {
   // The use taken by SetSession ends with the response.
   if (_session) {
      _session->ReleaseUse();
   }
}

// Prepares the object for a new answer: status 200, no headers, no buffer and no declared length.
// A length of -1 means that none was declared, while 0 declares an empty body.
void ResponseImpl::SetStream(System::Stream *stream) {
   _stream = stream;
   _head.Clear();
   _status = GetHttpStatus(200);
   _bodyBytes = 0;
   _state = kNothingSent;
   _buffer = nullptr;
   _presetContentLength = -1;
}

// kFailed is refused here as well, so after a failed asynchronous write the head can no longer be
// changed.
void ResponseImpl::CheckHeadNotSent() const {
   if (_state != kNothingSent && _state != kChunkingChosen) {
      throw IOException("Header already sent to client.");
   }
}

void ResponseImpl::SetKeepAlive(bool keepAlive) {
   CheckHeadNotSent();
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: SetKeepAlive(%1)", keepAlive);
   }
   _head.SetHeader("Connection", keepAlive ? "Keep-Alive" : "close");
}

void ResponseImpl::AddCookie(const Ref<Cookie> &cookie) {
   CheckHeadNotSent();
   _head.GetCookies().push_back(cookie);
}

void ResponseImpl::ReplaceCookie(const Ref<Cookie> &cookie) {
   CheckHeadNotSent();
   auto &cookies = _head.GetCookies();
   std::string name = cookie->GetName();
   // remove_if only moves the cookies to keep towards the front; the erase then cuts off the
   // leftover tail.
   cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                                [&](const Ref<Cookie> &queued) { return queued->GetName() == name; }),
                 cookies.end());
   cookies.push_back(cookie);
}

void ResponseImpl::SetHeader(const std::string &name, const std::string &value) {
   CheckHeadNotSent();
   _head.SetHeader(name, value);
}

void ResponseImpl::RemoveHeader(const std::string &name) {
   CheckHeadNotSent();
   _head.RemoveHeader(name);
}

void ResponseImpl::SetCacheable(bool cacheable) {
   CheckHeadNotSent();
   if (cacheable) {
      _head.RemoveHeader("Cache-Control");
   } else {
      _head.SetHeader("Cache-Control", "no-cache");
   }
}

void ResponseImpl::SetContentType(const std::string &type, const std::string &charset) {
   CheckHeadNotSent();
   _head.SetHeader("Content-Type", charset.empty() ? type : type + "; charset=" + charset);
}

void ResponseImpl::SetContentLength(int64_t length) {
   CheckHeadNotSent();
   _head.SetContentLength(length);
   // The value is kept twice: _head supplies the header line, while _presetContentLength steers
   // the choice of framing and the automatic completion.
   _presetContentLength = length;
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Setting Content-Length: %1", length);
   }
}

void ResponseImpl::SetStatus(const HttpStatus &status) {
   CheckHeadNotSent();
   _status = status;
}

// Setting the same session again changes nothing, so its use is neither released nor counted
// twice. The new use is taken before the old one is given up, and the local reference keeps the
// old session alive during the release.
void ResponseImpl::SetSession(Session *session) {
   if (session == _session.GetPtr()) {
      return;
   }
   Ref<Session> old = _session;
   if (session != nullptr) {
      session->AcquireUse();
   }
   if (old) {
      old->ReleaseUse();
   }
   _session = session;
}

// Dropping the buffer discards body bytes that were collected but not sent; the next write or
// flush creates a new one.
void ResponseImpl::ResetTo(const HttpStatus &status) {
   if (_state != kNothingSent && _state != kChunkingChosen) {
      throw IOException("Data already transmitted; cannot reset.");
   }
   _status = status;
   _bodyBytes = 0;
   _state = kNothingSent;
   _buffer = nullptr;
   _presetContentLength = -1;
   // The length that was declared described the body now dropped.
   _head.SetContentLength(-1);
}

void ResponseImpl::Reset() { ResetTo(GetHttpStatus(200)); }

void ResponseImpl::ResetToError() { ResetTo(GetHttpStatus(500)); }

void ResponseImpl::ResetToErrorAndClose() {
   ResetToError();
   SetKeepAlive(false);
}

// Either the explicit flag or authentication data in the session selects the timeout for
// authenticated clients. Without a connection or a stream the timeout is left alone.
void ResponseImpl::SetWriteTimeout() {
   Ref<HttpSvcConfig> settings = _connection ? _connection->GetConfig() : nullptr;
   if (!settings || !_stream) {
      return;
   }
   bool authenticated = _authenticated;
   if (!authenticated && _session) {
      Ref<SessionAuthData> data;
      _session->GetAuthData(data);
      authenticated = static_cast<bool>(data);
   }
   _stream->SetWriteTimeout(authenticated ? settings->GetAuthenticatedWriteTimeout() : settings->GetWriteTimeout(),
                            Service::kLogWarning, "Timed out writing HTTP response.");
}

// Runs on the first write, or in PrepareOutput when a response without a body is flushed. A length
// declared before this point can spare a client that needs Content-Length the growing buffer.
void ResponseImpl::CreateBuffer() {
   SetWriteTimeout();
   _client = ClientCapabilities();
   if (_connection) {
      _connection->GetClientCapabilities(_client);
   }
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia,
                   "HTTP Response: Client: NeedsContentLength: %1 UnderstandsChunking: %2 CanKeepAlive: %3 "
                   "(PresetContentLength %4)",
                   _client.needsContentLength, _client.understandsChunking, _client.keepAlive, _presetContentLength);
   }
   uint64_t size = static_cast<uint64_t>(std::max<int32_t>(GetResponseBufferSize(), 0));
   // A configured size below the reserve still leaves room for body bytes behind it.
   size = std::max<uint64_t>(size, kPrependReserve + kTrailerRoom + 1);
   // Only a client that must be told the length, with none declared, needs the whole body held
   // back until its size is known. Otherwise a fixed block can be sent and refilled.
   _dynamicBuffer = _client.needsContentLength && _presetContentLength < 0;
   if (_dynamicBuffer) {
      _buffer = new DynamicCharBuffer(size, kPrependReserve);
   } else {
      _buffer = new FixedCharBuffer(size, kPrependReserve);
   }
   // A Connection header that was set earlier takes precedence over what the client is able to do.
   if (!_head.HasHeader("Connection")) {
      SetKeepAlive(_client.keepAlive);
   }
}

// Applies only to the growing buffer, since fixed blocks are sent as they fill; a negative maximum
// means no limit. With a maximum of 100 and 90 bytes held, 20 more make 110 and throw before any
// of them is stored.
void ResponseImpl::CheckBufferedSize(uint64_t length) {
   if (!_dynamicBuffer || _maxBufferedBytes < 0 || _bodyBytes + length <= static_cast<uint64_t>(_maxBufferedBytes)) {
      return;
   }
   if (_logger->level >= Service::kLogWarning) {
      Service::Log(_logger, Service::kLogWarning,
                   "Response body length exceeds configured maximum, %1, for a client  that requires Content-Length",
                   _maxBufferedBytes);
   }
   throw IOException("Write would exceeded maximum buffered response size");
}

// Returns how many bytes were taken, which may be fewer than offered, and the caller flushes and
// offers the rest. In a fixed buffer with limit 8192 and position 8100, the usable end is 8176, so
// 76 bytes of a 100-byte write fit.
uint64_t ResponseImpl::PutIntoBuffer(const char *data, uint64_t length) {
   uint64_t n;
   if (_dynamicBuffer) {
      n = _buffer->Write(data, length);
   } else {
      uint64_t end = _buffer->GetLimit() - kTrailerRoom;
      uint64_t room = end > _buffer->GetPosition() ? end - _buffer->GetPosition() : 0;
      n = _buffer->Write(data, std::min(length, room));
   }
   _bodyBytes += n;
   return n;
}

// Counts everything now between start and position, so it must run before the head is prepended
// and before the trailer is appended. A block of 26 bytes gets the line "1A\r\n".
void ResponseImpl::PrependChunkSize() {
   char line[16];
   int n = std::snprintf(line, sizeof line, "%lX\r\n",
                         static_cast<unsigned long>(_buffer->GetPosition() - _buffer->GetStart()));
   _buffer->Prepend(line, static_cast<uint64_t>(n));
}

void ResponseImpl::AppendTrailer(bool last) {
   if (_state != kChunked) {
      return;
   }
   // The line break ends the chunk and the zero-size chunk ends the body. Together they take 7
   // bytes, which fit into the kTrailerRoom that PutIntoBuffer leaves free.
   _buffer->Write("\r\n", 2);
   if (last) {
      _buffer->Write("0\r\n\r\n", 5);
   }
}

void ResponseImpl::PrepareBlock(bool last) {
   switch (_state) {
   case kNothingSent:
   case kChunkingChosen:
      // The first block is also the last, so the full length is known and no chunks are needed:
      // 300 buffered bytes go out with Content-Length: 300. The state is left unchanged, which
      // makes AppendTrailer add nothing.
      if (last) {
         WriteHead(true);
         return;
      }
      _state = _client.understandsChunking && _presetContentLength < 0 ? kChunkingChosen : kNothingSent;
      if (_logger->level >= Service::kLogTrivia) {
         Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Setting chunking to %1", _state == kChunkingChosen);
      }
      if (_state == kChunkingChosen) {
         _head.SetHeader("Transfer-Encoding", "chunked");
         _state = kChunked;
         // The size line goes in first because WriteHead then puts the head in front of it.
         PrependChunkSize();
      } else {
         // Without chunks or a declared length, only the end of the connection can show where the
         // body ends. SetKeepAlive throws once the state is kUnchunked, so it has to come before
         // that assignment.
         SetKeepAlive(_client.keepAlive && _presetContentLength >= 0);
         _state = kUnchunked;
      }
      WriteHead(false);
      return;
   case kChunked:
      PrependChunkSize();
      return;
   case kUnchunked:
      return;
   default:
      // PrepareOutput and the two flushes turn away the sent, completed and failed states before
      // they get here.
      Panic("NOT_REACHED %s:%d\n", "tamsk/lib/brask/http/response", 1233);
   }
}

void ResponseImpl::WriteHead(bool withContentLength) {
   int32_t code = _status.code;
   // No length is worked out for these status codes, as their responses carry no body.
   if (withContentLength && code != 100 && code != 101 && code != 204 && code != 304) {
      // Bytes actually written outrank the declared length. The declared one is used when no body
      // was written, so a response can announce 500 bytes and send only its head.
      if (_presetContentLength < 0 || _bodyBytes > 0) {
         SetContentLength(static_cast<int64_t>(_bodyBytes));
      } else {
         SetContentLength(_presetContentLength);
      }
   }
   std::string head =
      FormatToString("%1 %2 %3\r\nDate: %4\r\n", "HTTP/1.1", code, _status.reason, FormatHttpDate(DateTime::NowUtc()));
   // One line per cookie: a client reads everything after the first cookie of a line as its
   // attributes.
   for (const Ref<Cookie> &cookie : _head.GetCookies()) {
      head += "Set-Cookie: " + cookie->ToString() + "; \r\n";
   }
   for (const auto &header : _head.GetHeaders()) {
      head += header.first + ": " + header.second + "\r\n";
   }
   if (_head.GetContentLength() != -1) {
      FormatAppend(head, "%1: %2\r\n", "Content-Length", _head.GetContentLength());
   }
   head += "\r\n";
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Header size is %1", head.size());
   }
   // GetStart is the space still free in front of the block. If a size line such as "1F40\r\n" has
   // already used 6 of the 2048 reserved bytes, a head of up to 2042 bytes fits; a longer one is
   // sent separately.
   if (head.size() <= _buffer->GetStart()) {
      _buffer->Prepend(head.data(), head.size());
   } else {
      _separateHead = std::move(head);
   }
}

// PrepareBlock must precede AppendTrailer, which looks at the state that PrepareBlock sets. Flip
// comes last, since it turns the buffer from being filled to being drained.
void ResponseImpl::PrepareOutput(bool last) {
   if (_state == kLastBlockSent || _state == kCompleted || !_stream) {
      throw IOException(kCannotFlush);
   }
   if (!_buffer) {
      CreateBuffer();
   }
   PrepareBlock(last);
   AppendTrailer(last);
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Writing %1 bytes to stream",
                   _buffer->GetPosition() - _buffer->GetStart());
   }
   _buffer->Flip();
}

void ResponseImpl::LogAutoCompletion() {
   if (_logger->level >= Service::kLogVerbose) {
      Service::Log(_logger, Service::kLogVerbose, "HTTP Response: Auto-completing at %1/%2 bytes", _presetContentLength,
                   _bodyBytes);
   }
}

void ResponseImpl::FlushBlock(bool last) {
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Flush(lastBlock = %1)", last);
   }
   // Only FlushPending can get here with a failed response and it then does nothing; Write and
   // Complete throw before they flush.
   if (_state == kFailed) {
      return;
   }
   PrepareOutput(last);
   try {
      if (!_separateHead.empty()) {
         // The head is moved out of the member before it is written, so a write that throws does
         // not leave it behind to be sent again.
         std::string head = std::move(_separateHead);
         _separateHead.clear();
         _stream->Write(head.data(), static_cast<int32_t>(head.size()));
      }
      _buffer->Drain([this](const char *data, int32_t length) { _stream->Write(data, length); });
   } catch (const SystemException &e) {
      throw IOException(
         FormatToString("System exception while trasmitting HTTP Response:\nerror id = %1\n", e.GetError()));
   }
   _buffer->Clear();
   if (last) {
      _state = kLastBlockSent;
   }
}

// A declared length of -1 never counts as reached, and the check for it also keeps the cast from
// turning it into a huge number.
bool ResponseImpl::ReachedPresetLength() const {
   return _presetContentLength >= 0 && _bodyBytes >= static_cast<uint64_t>(_presetContentLength);
}

void ResponseImpl::TellConnection(bool closeStream) {
   if (_connection) {
      _connection->ResponseCompleted(closeStream);
   }
}

void ResponseImpl::Write(const char *data, int32_t length) {
   if (IsComplete()) {
      throw IOException(kAlreadyCompleted);
   }
   if (length <= 0) {
      return;
   }
   if (!_buffer) {
      CreateBuffer();
   }
   CheckBufferedSize(static_cast<uint64_t>(length));
   uint64_t taken = PutIntoBuffer(data, static_cast<uint64_t>(length));
   // A block that is exactly full stays in the buffer until another byte arrives. This lets a body
   // that fits into one block go out at completion with its exact length.
   while (taken < static_cast<uint64_t>(length)) {
      FlushBlock(false);
      taken += PutIntoBuffer(data + taken, static_cast<uint64_t>(length) - taken);
   }
   if (ReachedPresetLength()) {
      LogAutoCompletion();
      FlushBlock(true);
      _state = kCompleted;
      TellConnection(!_head.IsKeepAlive());
   }
}

void ResponseImpl::Close() { TellConnection(true); }

// May be called again after completion, including the automatic one in Write, and then does
// nothing.
void ResponseImpl::Complete() {
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: Complete (processed %1 bytes)", _bodyBytes);
   }
   if (_state == kCompleted) {
      return;
   }
   if (_state == kFailed) {
      throw IOException("Cannot complete -- response is in error state");
   }
   // The last block may already be out: write 10 bytes, declare a length of 10 and call
   // FlushPending, and only the report to the connection remains.
   if (_state != kLastBlockSent) {
      FlushBlock(true);
   }
   _state = kCompleted;
   TellConnection(_head.HasConnectionToken("close"));
}

// An empty buffer is not flushed, because that would send the head and fix the framing before
// there is any body.
void ResponseImpl::FlushPending() {
   if (_client.needsContentLength || !_buffer || _buffer->GetPosition() <= _buffer->GetStart()) {
      return;
   }
   FlushBlock(ReachedPresetLength());
}

void ResponseImpl::SendError(const HttpStatus &status, const std::string &message) {
   CheckHeadNotSent();
   // Reset comes before the other setters because it puts back the status and clears the declared
   // length.
   Reset();
   SetKeepAlive(false);
   SetStatus(status);
   SetContentType("text/plain", "utf-8");
   SetContentLength(static_cast<int64_t>(message.size()));
   Write(message.data(), static_cast<int32_t>(message.size()));
   // A message that is not empty has already completed the response inside Write, as its length
   // was declared. For an empty one Write returns early, and this call sends the head.
   Complete();
}

void ResponseImpl::Redirect(const std::string &location) {
   CheckHeadNotSent();
   Reset();
   SetKeepAlive(false);
   SetStatus(GetHttpStatus(303));
   SetHeader("Location", location);
   SetContentLength(0);
   _bodyBytes = 0;
   // With a length of 0 no Write takes place that could complete the response, so it is done
   // explicitly.
   Complete();
}

void ResponseImpl::RequestBasicAuth(const std::string &realm) {
   std::string value = FormatToString("Basic realm=\"%1\"", realm);
   Reset();
   SetKeepAlive(false);
   SetStatus(GetHttpStatus(401));
   SetHeader("WWW-Authenticate", value);
   SetContentLength(0);
   _bodyBytes = 0;
   Complete();
}

// Writes straight to the stream, past the buffer and without touching _state, so the real status
// and headers can still follow. The timeout is set here because CreateBuffer may not have run yet.
void ResponseImpl::SendContinue() {
   if (IsComplete() || !_stream) {
      throw IOException("Cannot send continue -- not in state where output is valid.");
   }
   SetWriteTimeout();
   std::string line = FormatToString("%1 %2 %3\r\n\r\n", "HTTP/1.1", 100, "Continue");
   _stream->Write(line.data(), static_cast<int32_t>(line.size()));
}

// The data must stay valid until the callback runs, since bytes that do not fit the current block
// are read from the caller's memory after this call has returned.
void ResponseImpl::AsyncWrite(const char *data, int32_t length, const AsyncWriteCompletion &done) {
   _asyncDone = done;
   if (IsComplete()) {
      throw IOException(kAlreadyCompleted);
   }
   _inAsyncWrite = true;
   if (length <= 0) {
      FinishAsync(nullptr);
      return;
   }
   if (!_buffer) {
      CreateBuffer();
   }
   CheckBufferedSize(static_cast<uint64_t>(length));
   _pendingData = data;
   _pendingLeft = _pendingTotal = static_cast<uint64_t>(length);
   bool handedOver = false;
   try {
      handedOver = WriteStep();
   } catch (...) {
      _inAsyncWrite = false;
      throw;
   }
   // Once the stream has the data, its completion may already run on another thread (and even
   // start the next write): this call touches the response no more.
   if (!handedOver) {
      _inAsyncWrite = false;
   }
}

// Runs once from AsyncWrite and again from OnDrained after each block that was not the last. If
// the rest fits into the buffer, nothing is sent and the write finishes at once.
bool ResponseImpl::WriteStep() {
   uint64_t taken = PutIntoBuffer(_pendingData, _pendingLeft);
   _pendingData += taken;
   _pendingLeft -= taken;
   if (_pendingLeft > 0) {
      AsyncFlushBlock(false);
      return true;
   }
   if (ReachedPresetLength()) {
      LogAutoCompletion();
      AsyncFlushBlock(true);
      return true;
   }
   FinishAsync(nullptr);
   return false;
}

void ResponseImpl::AsyncFlushBlock(bool last) {
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "HTTP Response: AsyncFlush(lastBlock = %1)", last);
   }
   if (_state == kFailed) {
      throw IOException("Cannot flush -- stream in error state");
   }
   PrepareOutput(last);
   _asyncLast = last;
   // From here on the completion comes from the stream, so it is called directly.
   _inAsyncWrite = false;
   // Each completion holds a reference, so the response outlives the writes under way even if its
   // other owners let go.
   Ref<ResponseImpl> self(this);
   auto drain = [self] {
      self->_buffer->AsyncDrain(
         [self](const char *data, int32_t length, const System::WriteCompletion &written) {
            self->_stream->AsyncWrite(data, length, written);
         },
         [self](System::Stream *, Exception *error) { self->OnDrained(error); });
   };
   if (_separateHead.empty()) {
      drain();
      return;
   }
   // The head stays in the member until its write completes, and the block is drained only
   // afterwards, so the two cannot overlap or change places.
   _stream->AsyncWrite(_separateHead.data(), static_cast<int32_t>(_separateHead.size()),
                       [self, drain](System::Stream *, Exception *error) {
                          self->_separateHead.clear();
                          if (error != nullptr) {
                             self->OnDrained(error);
                          } else {
                             drain();
                          }
                       });
}

void ResponseImpl::OnDrained(Exception *error) {
   // The failed state makes later writes throw and keeps Complete from sending more.
   if (error != nullptr) {
      _state = kFailed;
      FinishAsync(error);
      return;
   }
   _buffer->Clear();
   if (!_asyncLast) {
      try {
         WriteStep();
      } catch (Exception &e) {
         FinishAsync(&e);
      }
      return;
   }
   // The state is final before the connection and the callback hear of it, so a Complete called
   // from the callback returns at once.
   _state = kCompleted;
   TellConnection(_head.HasConnectionToken("close"));
   FinishAsync(nullptr);
}

void ResponseImpl::FinishAsync(Exception *error) {
   if (_inAsyncWrite) {
      ScheduleCallback(error);
      return;
   }
   // The callback is taken out before it is called because it may start the next AsyncWrite, which
   // stores its own; clearing the member afterwards would lose that one.
   AsyncWriteCompletion done = std::move(_asyncDone);
   _asyncDone = nullptr;
   if (done) {
      done(this, error);
   }
}

void ResponseImpl::ScheduleCallback(Exception *error) {
   Ref<ResponseImpl> self(this);
   // The error is cloned because the original may be gone by the time the posted callback runs.
   System::GetStreamEnvironment().PostCompletion(error ? error->Clone() : nullptr, 0, [self](Exception *e, int32_t) {
      AsyncWriteCompletion done = std::move(self->_asyncDone);
      self->_asyncDone = nullptr;
      if (done) {
         done(self.GetPtr(), e);
      }
   });
}

}  // namespace Http
}  // namespace Brask
