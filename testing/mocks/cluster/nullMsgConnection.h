#pragma once

// A cluster connection that takes every message and does nothing else, for code that needs a
// connection but not its traffic; a subclass sends where it must.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

namespace ClusterMocks {

class NullMsgConnection : public MsgConnection, public Brask::ObjectImpl {
public:
   void SendMsg(MsgLib::Msg *) override {}
   void StartRead() override {}
   void Close() override {}
   void CloseAsync() override {}
   void Abort() override {}
   bool IsClosing() override { return false; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string &address, uint32_t &port) override {
      address.clear();
      port = 0;
   }
   void SetPeerId(const std::string &peerId) override { _peerId = peerId; }
   const std::string &GetPeerId() override { return _peerId; }
   void GetPeerBinding(Brask::Ref<Brask::System::BindingInfo> &out) override { out.Reset(); }

private:
   std::string _peerId;
};

}  // namespace ClusterMocks
