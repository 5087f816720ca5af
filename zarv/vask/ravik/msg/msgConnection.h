#pragma once

// One TCP (or TLS) connection between two agents, as every module that talks to another agent
// holds it.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace MsgLib {
class Msg;
}

class MsgConnection : public virtual Brask::Object {
public:
   // Queues the message; it is written after those sent before it. A failure to start the write is
   // thrown here; a failure of the write itself only drops what is pending.
   virtual void SendMsg(MsgLib::Msg *msg) = 0;
   virtual void StartRead() = 0;
   // Returns once no listener and no dead-connection callback runs on this connection, and none
   // will start. Never call it from one of them: they use CloseAsync.
   virtual void Close() = 0;
   virtual void CloseAsync() = 0;
   // Closes as CloseAsync does, but resets the TCP connection instead of ending it in order: this
   // host keeps no TIME_WAIT of it, and the privileged source port it left from is free again at
   // once, where a close by this side would hold it for a minute. For a connection whose peer
   // never answered; what the peer has not read yet is lost. A connect still under way is
   // cancelled, a handshake under way ends at once.
   virtual void Abort() = 0;
   virtual bool IsClosing() = 0;
   virtual void SetReadTimeout(int32_t timeoutMicros) = 0;
   // Empty address and port 0 when the stream has no TCP binding; never throws.
   virtual void GetPeerAddress(std::string &address, uint32_t &port) = 0;
   virtual void SetPeerId(const std::string &peerId) = 0;
   virtual const std::string &GetPeerId() = 0;
   // Empty without TLS.
   virtual void GetPeerBinding(Brask::Ref<Brask::System::BindingInfo> &out) = 0;

protected:
   virtual ~MsgConnection() = default;
};
