#pragma once

// A request of the HTTP client: method, target, headers and a body held in memory. The sender reads
// it through its Reader side: the serialized head first, then the body.

#include <cstdint>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Http {

class ClientRequest : public virtual Reader, public virtual Writer {
public:
   virtual std::string GetUri() = 0;
   // Inserts the name or replaces its value; names are compared byte for byte.
   virtual void SetHeader(const std::string &name, const std::string &value) = 0;
   // The next Read serializes the head again and then the same body.
   virtual void Rewind() = 0;
   // The method code: a HEAD request's answer has no body.
   virtual int32_t GetMethod() = 0;

protected:
   ~ClientRequest() override = default;
};

class ClientRequestImpl : public ClientRequest, public ObjectImpl {
public:
   ClientRequestImpl(uint32_t method, const std::string &uri);

   // The head on the first call (NotSupportedException "Not Supported" for a method the client
   // does not write), then the body; -1 at the end.
   int32_t Read(char *buffer, int32_t capacity) override;
   void Close() override {}
   // Body bytes, before the request has been read; IOException "IO error" afterwards.
   void Write(const char *data, int32_t length) override;
   std::string GetUri() override { return _uri; }
   void SetHeader(const std::string &name, const std::string &value) override { _headers[name] = value; }
   void Rewind() override;
   int32_t GetMethod() override { return static_cast<int32_t>(_method); }

private:
   void WriteHead();

   uint32_t _method;
   std::string _uri;
   std::map<std::string, std::string> _headers;
   int64_t _bodyLength = 0;
   bool _headWritten = false;
   bool _bodyReadStarted = false;
   Ref<WriteReadBuffer> _head;
   Ref<WriteReadBuffer> _body;
};

void CreateClientRequest(uint32_t method, const std::string &uri, Ref<ClientRequest> &out);

}  // namespace Http
}  // namespace Brask
