#pragma once

// Lines of the message library go to its logger "Message", formatted only when they are written.
// Those that anyone can make the library write as often as they like (connections to this host's
// port, listeners at ports a forged datagram names) are summed up: the first of each kind in an
// interval is written in full, the others counted into one line at its end.

#include <string>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace MsgLib {

template <class... A>
void LogMsg(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(GetLogger(), level, format, args...);
}

enum SummedLine {
   kConnectionDestroyed,  // "Destroying connection"
   kClientHandshakeFailed,  // the lines of a client handshake that failed, this library's and the TLS layer's
   kAcceptedStreamTimedOut,  // the stream layer's time-out of a stream the acceptor took, its handshake's first
   kConnectFailed,  // the stream layer's failed connect of a cluster connection (a port anyone may name)
   kSummedLines
};

// Whether the line of that kind about the peer's address ("" when not known) is to be written in
// full now; false when it was counted for the summary. True before Init.
bool NoteLine(SummedLine kind, const std::string &address);
// Writes the summaries of what was counted so far and begins a new interval.
void FlushSummedLines();

}  // namespace MsgLib
