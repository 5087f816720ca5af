#pragma once

// The listening side of cluster connections: accepts for as long as it lives, runs the TLS server
// handshake off the I/O threads and hands each connection to its owner.

#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "zarv/vask/ravik/cluster/msgLib.h"

class MsgConnectionImpl;

class AcceptorImpl : public MsgLib::Acceptor {
public:
   AcceptorImpl(const MsgLib::AcceptCallback &callback, Brask::System::TCPServerSocket *socket,
                const std::string &address, uint32_t port);

   void Close() override;
   const std::string &GetAddress() override { return _address; }
   uint32_t GetPort() override { return _port; }

   void StartAccept();

private:
   void AcceptComplete(Brask::Exception *error, Brask::System::Stream *stream);
   void ServerHandshake(Brask::System::Stream *stream);
   void DeliverConnection(MsgConnectionImpl *connection);

   MsgLib::AcceptCallback _callback;
   Brask::Ref<Brask::System::TCPServerSocket> _socket;
   std::string _address;
   uint32_t _port;
};
