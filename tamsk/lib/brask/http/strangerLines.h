#pragma once

// Lines that whoever reaches a served port can make the server write once per connection or per
// request, before or without logging in. The program may sum them (the first of each kind in an
// interval in full, the rest counted by address); until it sets a gate, every one is written in
// full, as a library without such a program would want.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Brask {
class Session;
namespace System {
class Stream;
}

namespace Http {
class Request;

// One kind per level and meaning: a summary speaks for every line of its kind at one level.
enum class StrangerLine : size_t {
   kRefusedRequest,  // warning: a request the server cannot or will not serve
   kUnreadRequest,  // error: a request or connection that failed before it could be answered
   kFailedBetweenRequests,  // info: a kept-alive connection that failed before its next request
   kUnsupportedVersion,  // warning: a SOAP request naming a version this server does not know
   kRefusedSoapRequest,  // error: a SOAP request that could not be read or names a disabled version
   kTimedOut,  // warning: the stream's time-out of a connection that sent or read too slowly
};

struct StrangerLineKind {
   int32_t level;
   // Completes "In the last %1 s, %2 more %3, from %4".
   const char *what;
};

// The summaries' levels and words, in the order of StrangerLine.
const std::vector<StrangerLineKind> &StrangerLineKinds();

// True when the line is to be written in full now, false when it was counted for a summary.
using StrangerLineGate = std::function<bool(StrangerLine kind, const std::string &address)>;

// An empty gate writes every line in full again.
void SetStrangerLineGate(StrangerLineGate gate);
bool NoteStrangerLine(StrangerLine kind, const std::string &address);

// The peer's address (host or pipe path) as the connection has it, "" when it does not say. Not
// the session's client address: a forwarding header that a request writes as it likes tells no
// caller apart.
std::string PeerAddress(System::Stream *stream);
std::string PeerAddress(Session *session);
std::string PeerAddress(Request *request);

}  // namespace Http
}  // namespace Brask
