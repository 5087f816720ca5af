#pragma once

// The connecting side of cluster connections: bound attempts through the bind list's interfaces,
// then one unbound attempt; and the waiting point of the synchronous connect.

#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/msg/msgLib.h"

class Connector : public Brask::ObjectImpl {
public:
   Connector() : _lock(new ZarvMutex("MsgLibConnector", -10)) {}

   void ConnectComplete(MsgConnection *connection, bool ok);
   // True when the connection became usable within the time, or before the watch, when given,
   // said no more; afterwards a late usable connection is closed, as nobody would own it.
   bool WaitForCompletion(int64_t waitMillis, const MsgLib::ConnectWatch &watch = MsgLib::ConnectWatch());

private:
   Brask::Ref<ZarvMutex> _lock;
   bool _result = false;
   bool _done = false;
   bool _gaveUp = false;
};
