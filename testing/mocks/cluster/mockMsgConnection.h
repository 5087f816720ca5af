/*
 * Mocks the message connection, so tests can expect sends and closes or script the peer.
 */
#pragma once

// The cluster connection as its users see it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/msg/msgConnection.h"

namespace ClusterMocks {

class MockMsgConnection : public MsgConnection, public Brask::ObjectImpl {
public:
   MOCK_METHOD(void, SendMsg, (MsgLib::Msg *), (override));
   MOCK_METHOD(void, StartRead, (), (override));
   MOCK_METHOD(void, Close, (), (override));
   MOCK_METHOD(void, CloseAsync, (), (override));
   MOCK_METHOD(void, Abort, (), (override));
   MOCK_METHOD(bool, IsClosing, (), (override));
   MOCK_METHOD(void, SetReadTimeout, (int32_t), (override));
   MOCK_METHOD(void, GetPeerAddress, (std::string &, uint32_t &), (override));
   MOCK_METHOD(void, SetPeerId, (const std::string &), (override));
   // gmock has no built-in default for a reference result, so a call without an action throws or
   // aborts. Use ReturnRef with a string that outlives its users.
   MOCK_METHOD(const std::string &, GetPeerId, (), (override));
   MOCK_METHOD(void, GetPeerBinding, (Brask::Ref<Brask::System::BindingInfo> &), (override));
};

}  // namespace ClusterMocks
