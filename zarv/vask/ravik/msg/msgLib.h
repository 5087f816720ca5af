#pragma once

// The message library: the 8-byte framing of every message between agents, the process-wide table
// of one listener per message type, the library's start and its state dump, and the making of
// connections (acceptor and connector).

#include <endian.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

class ZarvMutex;
namespace Brask {
class Writer;
}  // namespace Brask

namespace MsgLib {

constexpr uint32_t kMaxMsgTypes = 100;
constexpr uint32_t kMaxMsgLength = 2000000;
constexpr uint32_t kReceiveBufferSize = 10000;

// On the wire both fields are little-endian, as the hosts' own order.
struct MsgHdr {
   uint32_t length;  // the whole message, these 8 bytes included
   uint32_t type;
};
static_assert(sizeof(MsgHdr) == 8);

// One message with its header in a buffer of exactly its length.
class Msg : public Brask::ObjectImpl {
public:
   Msg(uint32_t bodyLength, uint32_t type);

   MsgHdr *GetHeader() { return _hdr; }
   char *GetBuffer() { return _buffer.get(); }
   char *GetBody() { return _buffer.get() + sizeof(MsgHdr); }
   uint32_t GetLength() const { return le32toh(_hdr->length); }
   uint32_t GetType() const { return le32toh(_hdr->type); }
   uint32_t GetBodyLength() const { return GetLength() - sizeof(MsgHdr); }

private:
   std::unique_ptr<char[]> _buffer;
   MsgHdr *_hdr;
};

using Listener = Brask::Functor<void, MsgConnection *, Msg *>;
using DeadConnectionCallback = Brask::Functor<void, MsgConnection *>;
using ConnectCompletion = Brask::Functor<void, MsgConnection *, bool>;

// An empty listener empties the slot; a type of 100 or more throws InvalidArgumentException.
// Registrations happen before any connection exists.
void RegisterMsgTypeListener(uint32_t type, const Listener &listener);
// The listener of the slot, or null; only the connections' dispatch reads it.
const Listener *GetMsgTypeListener(uint32_t type);

void Init(bool useSSL);
void Start();
void Dump(Brask::Writer &writer, const std::string &prefix);

Brask::Service::Logger *GetLogger();
bool GetUseSSL();

// The kernel network interfaces that outgoing connections are bound to, in order. Each connection
// takes a copy, so a replacement never changes an attempt in progress.
std::vector<std::string> GetBindList();
// Replaces the bind list whenever the names differ.
void SetLocalPelvoSkarnics(const std::vector<std::string> &names);

// The listening side.
class Acceptor : public Brask::ObjectImpl {
public:
   virtual void Close() = 0;
   virtual const std::string &GetAddress() = 0;
   virtual uint32_t GetPort() = 0;
   // The addresses of the cluster's hosts, whose connections from a privileged port have places
   // of their own that no other connection can take (numeric, as peers' addresses are compared).
   virtual void SetMemberAddresses(const std::set<std::string> &addresses) = 0;
};

// Fills the dead-connection callback in to take the connection; leaving it empty or throwing
// refuses it.
using AcceptCallback = Brask::Functor<void, Acceptor *, MsgConnection *, DeadConnectionCallback &>;

// Binds, listens and accepts; port 0 is any, and port holds the bound port on return.
void CreateAcceptor(const std::string &address, uint32_t &port, const AcceptCallback &callback,
                    Brask::Ref<Acceptor> &out);

// The peer of a connection this agent opened ended the TLS handshake: it closed or reset the
// connection, or refused it with an alert. The message is what the handshake met.
class HandshakeEndedByPeerException : public Brask::Exception {
public:
   using Brask::Exception::Exception;
   HandshakeEndedByPeerException(const HandshakeEndedByPeerException &) = default;
   Brask::Exception *Clone() const override { return new HandshakeEndedByPeerException(*this); }
   [[noreturn]] void Throw() const override { throw HandshakeEndedByPeerException(*this); }
};

// Returns at once; completion is told exactly once whether the connection became usable.
void CreateConnection(const std::string &peerId, const std::string &thumbprint, const std::string &host, uint32_t port,
                      const ConnectCompletion &completion, const DeadConnectionCallback &dead,
                      Brask::Ref<MsgConnection> &out);

// Called while a connect waits, with the monotonic time (microseconds) until which it may take;
// false gives the connect up.
using ConnectWatch = std::function<bool(int64_t deadline)>;

// Waits, with the lock held, until done (asked under the lock) holds or the monotonic deadline
// (microseconds) passed; with a watch, in short waits between slices of the watch, which may give
// the wait up. Whether done held.
bool WaitWatched(ZarvMutex &lock, const std::function<bool()> &done, int64_t deadline, const ConnectWatch &watch);

// Blocks until the connection is usable, else throws Brask::Ssl::SSLVerifyException for a refused
// peer certificate, HandshakeEndedByPeerException for a handshake the peer ended, and otherwise
// TimeoutException "Operation timed out" (also when the watch gave the connect up). The time
// limit is timeoutMs for each name of the bind list (timeoutMs without one). The skarnics
// argument is not used: the bind list decides.
void Connect(const std::string &peerId, const std::string &thumbprint, const std::string &host, uint32_t port,
             const std::vector<std::string> &skarnics, uint32_t timeoutMs, const DeadConnectionCallback &dead,
             Brask::Ref<MsgConnection> &out, const ConnectWatch &watch = ConnectWatch());

// The set-up of a bound attempt on the new socket: negative on failure; EINVAL as a
// SystemException for a host that is no IP address.
int BindSocketToSkarnic(const std::string &host, const std::string &name, int fd);

// Outgoing cluster connections leave from a port below this, which only a privileged process may
// bind: the other end tells this host's agent from any other process of the host by it.
constexpr uint32_t kPrivilegedPortEnd = 1024;
// Binds the new socket to a free privileged port of its family, sharing it with the listeners of
// the host's services (SO_REUSEADDR), which a connection must never keep off their port; false
// (the socket left unbound) when this process may not or none is free, said at error when that
// begins and again while it goes on.
bool BindPrivilegedSourcePort(int fd);
// Whether the host lets unprivileged processes bind ports below kPrivilegedPortEnd (read from the
// kernel's setting; false when it cannot be read).
bool UnprivilegedProcessesBindLowPorts();
// Looks at that setting and says at error that other hosts cannot tell this host's agent while it
// is so: at the first look, whenever it becomes so, and again now and then while it stays so; at
// info once it ends. Returns whether it is so.
bool SayWhetherLowPortsArePrivileged();

}  // namespace MsgLib
