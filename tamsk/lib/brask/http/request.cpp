/*
 * Reads HTTP requests from a stream: it finds and parses the head, then hands out the body,
 * blocking or asynchronously. SetStream loads bytes left by an earlier request, AsyncReadHead
 * collects and parses the head, the body reads follow, and TakePending returns what was received
 * beyond them. Bytes received past the head are served through _prefetch before the stream is read
 * again. _bodyRemaining counts what is left of the body or current chunk, and _chunkedOpen holds
 * until the last chunk's size line. The reads share this state without a lock, so one must finish
 * before the next starts.
 */
#include "tamsk/lib/brask/http/request.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/misc/escape.h"
#include "lib/string/str.h"
#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Http {
namespace {

const char *const kClosedPrematurely = "The HTTP client closed the stream prematurely.";

struct MethodName {
   const char *token;
   int32_t code;
};
// Tokens are compared exactly, so "get" is not found and ParseRequestLine throws
// NotSupportedException.
const MethodName kMethods[] = {{"OPTIONS", kMethodOptions}, {"GET", kMethodGet},    {"HEAD", kMethodHead},
                               {"POST", kMethodPost},       {"PUT", kMethodPut},    {"DELETE", kMethodDelete},
                               {"CONNECT", kMethodConnect}, {"PATCH", kMethodPatch}};

bool IsLoopbackAddress(const std::string &address) { return StartsWith(address, "127.") || address == "::1"; }

const char *SkipSpaces(const char *p, const char *end) {
   while (p < end && *p == ' ') {
      ++p;
   }
   return p;
}

// Calls the completion now, or posts it to the calling thread's pool with a copy of the error.
template <class Completion, class Value>
void CallOrPost(const Completion &done, RequestImpl *request, Exception *error, Value value, bool post) {
   if (!post) {
      done(request, error, value);
      return;
   }
   // The reference keeps the request alive until the posted call runs. The error has to be cloned
   // because callers pass exceptions that live on their own stack.
   Ref<RequestImpl> self(request);
   System::GetStreamEnvironment().PostCompletion(
      error ? error->Clone() : nullptr, 0,
      [self, done, value](Exception *e, int32_t) { done(self.GetPtr(), e, value); });
}

}  // namespace

RequestImpl::RequestImpl() = default;

RequestImpl::~RequestImpl() = default;

// Puts the leftover bytes at the start of the head buffer and counts them as received, so the next
// AsyncReadHead scans them before it asks the stream for more. The old prefetch is dropped here,
// so TakePending must be called first.
void RequestImpl::SetStream(System::Stream *stream, const std::string &pending) {
   _head.Clear();
   _stream = stream;
   _prefetch = nullptr;
   _prefetchCount = 0;
   _bodyRemaining = 0;
   size_t keep = std::min<size_t>(pending.size(), kHeadBufferSize);
   std::memcpy(_headBuffer, pending.data(), keep);
   _headReceived = static_cast<int64_t>(keep);
}

// Returns a copy, since the bytes lie in the head or chunk buffer, which later reads overwrite.
// Call it once the body is consumed; before that, the prefetched bytes begin with the rest of the
// body.
std::string RequestImpl::TakePending() {
   std::string pending(_prefetch ? _prefetch : "", _prefetchCount);
   _prefetch = nullptr;
   _prefetchCount = 0;
   return pending;
}

void RequestImpl::AsyncReadHead(const HeadCompletion &done) {
   _headDone = done;
   _headStarted = _lineHasContent = false;
   _headRoom = kHeadBufferSize - _headReceived;
   // What the previous request left over is scanned before the stream is read; a head found there
   // completes later, never on this stack.
   ScanHeadBytes(0, true);
}

// Decides what the bytes received so far amount to: a bad head, a complete one, a full buffer or a
// need for more. With posted set, the outcome goes through the thread's pool instead of being
// called directly. FinishHead gets true for requestRead when the received bytes settled the
// matter, even if they were malformed, and false when the stream failed or ended.
void RequestImpl::ScanHeadBytes(int64_t from, bool posted) {
   int64_t end = ScanHead(from, _headReceived);
   if (end == -2) {
      MalformedHeaderException nul("invalid value 0 ");
      FinishHead(&nul, true, posted);
      return;
   }
   if (end >= 0) {
      // Set before the completion runs, which may read the body at once. If the head ends at index
      // 17 and 25 bytes were received, the prefetch starts at index 18 and holds 7 bytes.
      _prefetch = _headBuffer + end + 1;
      _prefetchCount = _headReceived - end - 1;
      try {
         ParseHead(_headBuffer, end + 1);
      } catch (Exception &e) {
         FinishHead(&e, true, posted);
         return;
      }
      FinishHead(nullptr, true, posted);
      return;
   }
   // Comes after the test for an end, so a head that fills the buffer exactly is still accepted.
   if (_headRoom <= 0) {
      MalformedHeaderException large("Request header unexpectedly large");
      FinishHead(&large, true, posted);
      return;
   }
   try {
      ReadHeadMore();
   } catch (Exception &e) {
      FinishHead(&e, false, posted);
   }
}

void RequestImpl::ReadHeadMore() {
   Ref<RequestImpl> self(this);
   _stream->AsyncRead(_headBuffer + _headReceived, static_cast<int32_t>(_headRoom),
                      [self](System::Stream *, Exception *error, int32_t count) { self->OnHeadRead(error, count); });
}

// Returns the index of the line feed that ends the head, -1 if it has not come yet, or -2 for a
// zero byte. "GET / HTTP/1.1\r\n\r\n" gives 17. The line state lives in members, so a head split
// between reads is scanned once: from must be the first byte not yet scanned, or the blank line
// could be misjudged.
int64_t RequestImpl::ScanHead(int64_t from, int64_t to) {
   for (int64_t i = from; i < to; ++i) {
      char c = _headBuffer[i];
      if (c == '\0') {
         return -2;
      }
      if (c == '\n') {
         if (!_lineHasContent && _headStarted) {
            return i;
         }
         _lineHasContent = false;
      } else if (c != ' ' && c != '\r') {
         _lineHasContent = _headStarted = true;
      }
   }
   return -1;
}

void RequestImpl::OnHeadRead(Exception *error, int32_t count) {
   if (error != nullptr) {
      FinishHead(error, false, false);
      return;
   }
   if (count <= 0) {
      // An end before the first byte is a normal close between requests: no error, and requestRead
      // is false. After some bytes it is an error.
      if (_headReceived == 0) {
         FinishHead(nullptr, false, false);
      } else {
         Exception premature(
            FormatToString("The HTTP client closed the stream prematurely after %1 bytes.", _headReceived));
         FinishHead(&premature, false, false);
      }
      return;
   }
   int64_t from = _headReceived;
   _headReceived += count;
   _headRoom -= count;
   ScanHeadBytes(from, false);
}

void RequestImpl::FinishHead(Exception *error, bool requestRead, bool posted) {
   // Moved out and cleared before the call, because the completion may start the next
   // AsyncReadHead, which stores a new one here.
   HeadCompletion done = std::move(_headDone);
   _headDone = nullptr;
   if (done) {
      CallOrPost(done, this, error, requestRead, posted);
   }
}

// Expects the head with its closing blank line. For "GET / HTTP/1.1\r\n\r\n" the length is 18 and
// lineLength 14, so the last 2 bytes go to the header parser. It also sets up the body state that
// the later reads rely on.
void RequestImpl::ParseHead(const char *bytes, size_t length) {
   const char *crlf = Str_Strnstr(bytes, "\r\n", length);
   if (crlf == nullptr) {
      throw MalformedHeaderException("First CRLF not found");
   }
   size_t lineLength = crlf - bytes;
   bool mayHaveHeaders = ParseRequestLine(bytes, lineLength);
   if (length > lineLength + 2) {
      if (!mayHaveHeaders) {
         throw MalformedHeaderException("Simple requests don't have headers");
      }
      _head.ParseHeaderLines(bytes + lineLength + 2, static_cast<int>(length - lineLength - 2), HeadForm::kRequest);
   }
   _chunkedOpen = false;
   _bodyRemaining = 0;
   // Chunked coding takes precedence, and a Content-Length beside it is not used. _bodyRemaining
   // then stays 0 until the first chunk size is read.
   if (IsChunked()) {
      _chunkedOpen = true;
   } else if (_head.HasTransferCoding()) {
      // A body in a coding this server cannot undo has no length it could be read by.
      throw MalformedHeaderException("Unsupported Transfer-Encoding");
   } else {
      // A negative length counts as no body.
      _bodyRemaining = static_cast<uint64_t>(std::max<int64_t>(_head.GetContentLength(), 0));
   }
}

// Tells how much of a request the bytes hold, using a separate probe object so that no live
// request changes. With a 40-byte head and a Content-Length of 10, needed is 50: 45 bytes give
// kBodyComing, 50 or more give kWhole. For the other results needed stays 0.
RequestImpl::Framing RequestImpl::Frame(const char *bytes, size_t count, uint64_t &needed) {
   needed = 0;
   Ref<RequestImpl> probe(new RequestImpl());
   const int64_t kept = static_cast<int64_t>(std::min<size_t>(count, kHeadBufferSize));
   std::memcpy(probe->_headBuffer, bytes, static_cast<size_t>(kept));
   const int64_t end = probe->ScanHead(0, kept);
   if (end == -1) {
      return kept < kHeadBufferSize ? Framing::kPartialHead : Framing::kUnreadable;
   }
   if (end < 0) {
      return Framing::kUnreadable;
   }
   try {
      probe->ParseHead(probe->_headBuffer, static_cast<size_t>(end + 1));
   } catch (const std::exception &) {
      return Framing::kUnreadable;
   }
   // The head of a chunked request does not tell the body's length, so no total can be given.
   if (probe->_chunkedOpen) {
      return Framing::kUnreadable;
   }
   needed = static_cast<uint64_t>(end + 1) + probe->_bodyRemaining;
   return count >= needed ? Framing::kWhole : Framing::kBodyComing;
}

// Splits method, URI and version, allowing several spaces between them. It returns false for a GET
// without a version, which is taken as HTTP/1.0 and may not have headers. Bad syntax throws
// MalformedHeaderException, while an unknown method or version throws NotSupportedException, so
// callers can tell them apart.
bool RequestImpl::ParseRequestLine(const char *line, size_t length) {
   const char *end = line + length;
   const char *space = static_cast<const char *>(std::memchr(line, ' ', length));
   if (space == nullptr) {
      throw MalformedHeaderException("First SP not found");
   }
   std::string token(line, space);
   _method = kMethodUnknown;
   for (const MethodName &m : kMethods) {
      if (token == m.token) {
         _method = m.code;
      }
   }
   if (_method == kMethodUnknown) {
      throw NotSupportedException("Not Supported");
   }
   const char *uri = SkipSpaces(space, end);
   if (uri == end) {
      throw MalformedHeaderException("Request-URI not found");
   }
   const char *uriEnd = static_cast<const char *>(std::memchr(uri, ' ', end - uri));
   if (uriEnd == nullptr) {
      uriEnd = end;
   }
   _rawUri.assign(uri, uriEnd);
   // A space has already ended the URI, so the other whitespace characters are left to test for.
   if (_rawUri.find_first_of("\r\t\n") != std::string::npos) {
      throw MalformedHeaderException("URI cannot contain whitespace");
   }
   size_t question = _rawUri.find('?');
   if (question == std::string::npos) {
      _path = UrlUnescape(_rawUri);
   } else {
      _path = UrlUnescape(_rawUri.data(), question);
      size_t hash = _rawUri.find('#', question + 1);
      // The raw text is split before it is unescaped; otherwise an escaped "&" or "=" inside a
      // value would act as a separator. A fragment after "#" is cut off for the parameters but
      // stays in _query.
      ParseQuery(_rawUri.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1));
      _query = UrlUnescape(_rawUri.substr(question + 1));
   }
   if (uriEnd == end) {
      if (_method == kMethodGet) {
         _version = kHttp10;
         return false;
      }
      throw MalformedHeaderException("Second SP not found");
   }
   const char *version = SkipSpaces(uriEnd, end);
   // Both accepted versions have 8 characters, so a trailing space makes it 9 and fails here.
   if (end - version != 8) {
      throw MalformedHeaderException("HTTP-Version not found");
   }
   std::string text(version, end);
   if (text == "HTTP/1.1") {
      _version = kHttp11;
   } else if (text == "HTTP/1.0") {
      _version = kHttp10;
   } else {
      throw NotSupportedException("Not Supported");
   }
   return true;
}

// Pieces without a name or without "=" are skipped, not treated as errors: "x=1&&y&=2&z=" yields x
// as "1" and z as an empty value. The first "=" splits, so "a=b=c" gives a the value "b=c".
void RequestImpl::ParseQuery(const std::string &text) {
   size_t start = 0;
   while (start <= text.size()) {
      size_t amp = text.find('&', start);
      std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = piece.find('=');
      if (piece.empty() || eq == std::string::npos || eq == 0) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogTrivia) {
            Service::Log(logger, Service::kLogTrivia, "Skipping Query parameter '%1' in RequestHeader <%2>", piece,
                         static_cast<const void *>(&_head));
         }
      } else {
         _params.emplace(UrlUnescape(piece.data(), eq), UrlUnescape(piece.substr(eq + 1)));
      }
      if (amp == std::string::npos) {
         break;
      }
      start = amp + 1;
   }
}

// The first cookie with the name wins; out is left unchanged when there is none.
bool RequestImpl::GetCookie(const std::string &name, Ref<Cookie> &out) {
   for (const Ref<Cookie> &cookie : _head.GetCookies()) {
      if (cookie->GetName() == name) {
         out = cookie;
         return true;
      }
   }
   return false;
}

void RequestImpl::GetCookies(std::list<Ref<Cookie>> &out) {
   out.assign(_head.GetCookies().begin(), _head.GetCookies().end());
}

bool RequestImpl::ExpectsContinue() {
   std::string value;
   return _head.FindHeader("Expect", value) && CaseInsensitiveCompare("100-continue", value) == 0;
}

// The whole value must be "chunked", in any letter case. A list such as "gzip, chunked" does not
// match, and ParseHead then refuses it as an unsupported coding.
bool RequestImpl::IsChunked() {
   std::string value;
   return _head.FindHeader("Transfer-Encoding", value) && CaseInsensitiveCompare("chunked", value) == 0;
}

// Splits at the first colon, so a password may contain colons but a user name cannot: "u:p:q"
// gives "u" and "p:q". Missing or undecodable credentials return false and leave both outputs as
// they were.
bool RequestImpl::GetBasicCredentials(std::string &user, std::string &password) {
   std::string value;
   if (!_head.FindHeader("Authorization", value) || !StartsWith(value, "Basic ")) {
      return false;
   }
   std::string decoded;
   try {
      decoded = Base64Decode(value.substr(6));
   } catch (const Base64FormatException &) {
      return false;
   }
   size_t colon = decoded.find(':');
   if (colon == std::string::npos) {
      return false;
   }
   user = decoded.substr(0, colon);
   password = decoded.substr(colon + 1);
   return true;
}

void RequestImpl::GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> &local,
                                 Ref<System::BindingInfo> &peer) {
   // Cleared first, so callers see null when there is no stream or it supplies no binding of this
   // type.
   local = nullptr;
   peer = nullptr;
   if (_stream) {
      _stream->GetBindingInfo(type, &local, &peer);
   }
}

// Starts from the peer of the connection and lets X-Forwarded-For replace it when that peer is on
// this machine, as a local proxy would be. For a remote peer the header is at most logged.
std::string RequestImpl::GetClientAddress() {
   std::string address;
   bool loopback = false;
   Ref<System::BindingInfo> local, peer;
   GetBindingInfo(typeid(System::TCPBindingInfo), local, peer);
   if (auto *tcp = dynamic_cast<System::TCPBindingInfo *>(peer.GetPtr())) {
      address = tcp->GetHost();
      loopback = IsLoopbackAddress(address);
   } else {
      GetBindingInfo(typeid(System::NamedPipeBindingInfo), local, peer);
      if (auto *pipe = dynamic_cast<System::NamedPipeBindingInfo *>(peer.GetPtr())) {
         address = pipe->GetPath();
         // A named pipe has no network address to test and is treated like a loopback peer.
         loopback = true;
      }
   }
   std::string forwarded;
   if (!_head.FindHeader("X-Forwarded-For", forwarded) || forwarded.empty()) {
      return address;
   }
   if (loopback) {
      std::vector<std::string> tokens;
      Tokenize(forwarded, tokens, ", \r\n\t\f");
      std::string chosen;
      for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
         if (!IsLoopbackAddress(*it)) {
            chosen = *it;
            break;
         }
      }
      if (chosen.empty() && !tokens.empty()) {
         chosen = tokens.front();
      }
      if (!chosen.empty()) {
         address = chosen;
      }
   }
   if (forwarded != address) {
      Service::Logger *logger = Service::GetDefaultLogger();
      if (logger->level >= Service::kLogVerbose) {
         Service::Log(logger, Service::kLogVerbose, "Request's X-Forwarded-For : '%1'", forwarded);
      }
   }
   return address;
}

void RequestImpl::ResetChunkParser() {
   _chunkState = 0;
   _chunkLineSeen = 0;
   _chunkLineStored = 0;
}

// Reads the hexadecimal size up to a space, a carriage return or ";", so "1a;x" gives 1 * 16 + 10
// = 26. A positive size becomes _bodyRemaining. Zero marks the last chunk: it clears _chunkedOpen,
// by which FeedChunkByte tells data from trailers, and moves the parser to state 2.
void RequestImpl::ParseChunkSize() {
   int64_t size = 0;
   if (_chunkLineStored > 0 && _chunkLine[0] != '\0') {
      for (uint32_t i = 0; i < _chunkLineStored; ++i) {
         char c = _chunkLine[i];
         if (c == '\0') {
            break;
         }
         int digit = Escape_HexDigitValue(static_cast<unsigned char>(c));
         if (digit < 0) {
            if (c != ' ' && c != '\r' && c != ';') {
               throw Exception("Malformed chunk header");
            }
            break;
         }
         // Tested before the multiplication, as signed overflow is undefined. Sixteen digits
         // "7fffffffffffffff" still fit and give the int64_t maximum; one more digit throws.
         if (size > (std::numeric_limits<int64_t>::max() >> 4)) {
            throw Exception("Malformed chunk header");
         }
         size = size * 16 + digit;
      }
   }
   if (size > 0) {
      _bodyRemaining = static_cast<uint64_t>(size);
      return;
   }
   _chunkedOpen = false;
   _crSeen = false;
   _trailerLength = 0;
   _chunkState = 2;
}

// Advances the chunk parser by one byte: state 0 stores the size line, state 1 skips the rest of a
// long one, state 2 passes over trailers. kData means _bodyRemaining is set and the next byte is
// chunk data; kEnd means the body is over.
RequestImpl::ChunkStep RequestImpl::FeedChunkByte(char c) {
   switch (_chunkState) {
   case 0:
      // Skips the line break that follows the previous chunk's data, which no other code consumes.
      if (_chunkLineStored == 0 && (c == '\r' || c == '\n')) {
         return ChunkStep::kMore;
      }
      if (_chunkLineStored > 0 && c == '\n') {
         ParseChunkSize();
         return _chunkedOpen ? ChunkStep::kData : ChunkStep::kMore;
      }
      _chunkLine[_chunkLineStored++] = c;
      ++_chunkLineSeen;
      // Index 31 is kept for the terminator. The size is taken from these 31 bytes, and what
      // follows on the line is just counted.
      if (_chunkLineStored == 31) {
         _chunkLine[31] = '\0';
         _chunkState = 1;
      }
      return ChunkStep::kMore;
   case 1:
      // The count goes on from 31, so the 512th byte of a line throws, even if it is the line
      // feed.
      if (++_chunkLineSeen >= 512) {
         throw Exception("Malformed chunk header.");
      }
      if (c == '\n') {
         ParseChunkSize();
         return _chunkedOpen ? ChunkStep::kData : ChunkStep::kMore;
      }
      return ChunkStep::kMore;
   default:
      if (c == '\n') {
         // _trailerLength counts the current line without its line ending. After "0\r\n", the
         // trailer "A: b\r\n" counts 4 and resets to 0, and the next "\r\n" ends the body. Trailer
         // contents are not kept.
         if (_trailerLength == 0) {
            return ChunkStep::kEnd;
         }
         _trailerLength = 0;
         _crSeen = false;
      } else if (c == '\r') {
         if (_crSeen) {
            ++_trailerLength;
         }
         _crSeen = true;
      } else {
         _crSeen = false;
         ++_trailerLength;
      }
      return ChunkStep::kMore;
   }
}

RequestImpl::ChunkStep RequestImpl::ReadChunkLine() {
   while (true) {
      // Refilled only when empty, since _prefetch may point into _chunkBuffer and a read would
      // overwrite unread bytes. What follows the size line stays there as the chunk's data.
      if (_prefetchCount == 0) {
         int32_t n = _stream->Read(_chunkBuffer, kChunkBufferSize);
         if (n <= 0) {
            throw Exception(kClosedPrematurely);
         }
         _prefetch = _chunkBuffer;
         _prefetchCount = n;
      }
      --_prefetchCount;
      ChunkStep step = FeedChunkByte(*_prefetch++);
      if (step != ChunkStep::kMore) {
         return step;
      }
   }
}

// Delivers one piece, from the prefetch or from a single stream read, and returns -1 at the end of
// the body.
int32_t RequestImpl::ReadStep(char *buffer, int32_t length) {
   if (_bodyRemaining == 0) {
      if (!_chunkedOpen) {
         return -1;
      }
      ResetChunkParser();
      if (ReadChunkLine() == ChunkStep::kEnd) {
         return -1;
      }
   }
   // The limit keeps a direct read from running past the body or chunk into bytes that belong to
   // the next request or size line.
   uint64_t wanted = std::min<uint64_t>(_bodyRemaining, static_cast<uint64_t>(length));
   if (_prefetchCount > 0) {
      uint64_t n = std::min(wanted, _prefetchCount);
      std::memcpy(buffer, _prefetch, n);
      _prefetch += n;
      _prefetchCount -= n;
      _bodyRemaining -= n;
      return static_cast<int32_t>(n);
   }
   int32_t n = _stream->Read(buffer, static_cast<int32_t>(wanted));
   if (n <= 0) {
      throw Exception(kClosedPrematurely);
   }
   _bodyRemaining -= n;
   return n;
}

// Blocks until the buffer is full or the body ends, crossing chunk borders as needed. The end is
// -1 rather than 0, because a caller such as AsyncSender takes 0 as a reason to read again. If a
// later step throws, the bytes already copied are not reported.
int32_t RequestImpl::Read(char *buffer, int32_t length) {
   if (length < 1) {
      return -1;
   }
   int32_t total = 0;
   try {
      while (total < length) {
         int32_t n = ReadStep(buffer + total, length - total);
         if (n <= 0) {
            break;
         }
         total += n;
      }
   } catch (...) {
      _bodyFailed = true;
      _chunkedOpen = false;
      throw;
   }
   return total > 0 ? total : -1;
}

// Completes once with what one step yields, which may be less than length. For a positive length,
// a count of 0 without an error means the end of the body. The destination must stay valid until
// the completion runs.
void RequestImpl::AsyncRead(char *destination, int64_t length, const BodyCompletion &done) {
   _bodyDone = done;
   // While this is set, CompleteRead posts the completion, so it does not run inside the caller's
   // own AsyncRead and a chain of prefetched reads does not deepen the stack.
   _insideAsyncRead = true;
   if (_bodyRemaining > 0) {
      ReadBodyBytes(destination, length);
   } else if (!_chunkedOpen) {
      CompleteRead(nullptr, 0);
   } else {
      _pendingDestination = destination;
      _pendingLength = length;
      ResetChunkParser();
      ContinueChunkLine();
   }
   // Every path has cleared the flag itself before a stream read could complete elsewhere; clearing it here
   // would race with a completion that already started the next read on another thread.
}

// Feeds prefetched bytes to the parser and asks the stream for more when they run out. The parser
// state is in members, so a size line may be split: "1" in one read and "a\r\n" in the next still
// give 26.
void RequestImpl::ContinueChunkLine() {
   try {
      while (_prefetchCount > 0) {
         --_prefetchCount;
         ChunkStep step = FeedChunkByte(*_prefetch++);
         if (step == ChunkStep::kData) {
            ReadBodyBytes(_pendingDestination, _pendingLength);
            return;
         }
         if (step == ChunkStep::kEnd) {
            CompleteRead(nullptr, 0);
            return;
         }
      }
      _insideAsyncRead = false;
      Ref<RequestImpl> self(this);
      _stream->AsyncRead(_chunkBuffer, kChunkBufferSize, [self](System::Stream *, Exception *error, int32_t count) {
         if (error != nullptr) {
            self->CompleteRead(error, 0);
         } else if (count <= 0) {
            Exception premature(kClosedPrematurely);
            self->CompleteRead(&premature, 0);
         } else {
            self->_prefetch = self->_chunkBuffer;
            self->_prefetchCount = count;
            self->ContinueChunkLine();
         }
      });
   } catch (Exception &e) {
      CompleteRead(&e, 0);
   }
}

void RequestImpl::ReadBodyBytes(char *destination, int64_t length) {
   uint64_t wanted = std::min<uint64_t>(_bodyRemaining, static_cast<uint64_t>(std::max<int64_t>(length, 0)));
   // A length of zero or less ends here without consuming anything, so the rest of the chunk stays
   // readable.
   if (wanted == 0) {
      CompleteRead(nullptr, 0);
      return;
   }
   if (_prefetchCount > 0) {
      uint64_t n = std::min(wanted, _prefetchCount);
      std::memcpy(destination, _prefetch, n);
      _prefetch += n;
      _prefetchCount -= n;
      _bodyRemaining -= n;
      CompleteRead(nullptr, static_cast<int64_t>(n));
      return;
   }
   _insideAsyncRead = false;
   Ref<RequestImpl> self(this);
   try {
      // The stream takes a 32-bit length, so a larger request is cut to INT32_MAX and the caller
      // reads again for the rest.
      _stream->AsyncRead(destination, static_cast<int32_t>(std::min<uint64_t>(wanted, INT32_MAX)),
                         [self](System::Stream *, Exception *error, int32_t count) {
                            if (error != nullptr) {
                               self->CompleteRead(error, 0);
                            } else if (count <= 0) {
                               Exception premature(kClosedPrematurely);
                               self->CompleteRead(&premature, 0);
                            } else {
                               // Updated before the completion, which may start the next read
                               // straight away.
                               self->_bodyRemaining -= count;
                               self->CompleteRead(nullptr, count);
                            }
                         });
   } catch (Exception &e) {
      CompleteRead(&e, 0);
   }
}

void RequestImpl::CompleteRead(Exception *error, int64_t count) {
   if (error != nullptr) {
      // After an error the chunk framing is lost, so no further size line is looked for.
      _chunkedOpen = false;
      _bodyFailed = true;
   }
   // All members are settled before the call, as the completion may start another AsyncRead that
   // sets _bodyDone and _insideAsyncRead anew.
   BodyCompletion done = std::move(_bodyDone);
   _bodyDone = nullptr;
   bool post = _insideAsyncRead;
   _insideAsyncRead = false;
   if (done) {
      CallOrPost(done, this, error, count, post);
   }
}

}  // namespace Http
}  // namespace Brask
