#pragma once

// The HTTP service's settings, read once from the configuration view "brask/http" when the service
// is built and shared read-only by its connections and responses: time-outs, the client-kind
// patterns, the buffered-response limit and the security headers sent with every response.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <regex.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace Http {

// A POSIX extended regular expression that must match a whole text, letter case kept.
class AgentPattern {
public:
   // Null when the pattern does not compile.
   static std::shared_ptr<AgentPattern> Compile(const std::string &pattern);
   ~AgentPattern();
   AgentPattern(const AgentPattern &) = delete;
   AgentPattern &operator=(const AgentPattern &) = delete;

   bool MatchesWhole(const std::string &text) const;

private:
   AgentPattern() = default;
   regex_t _regex;
   bool _compiled = false;
};

// One security response header before the configuration is applied.
struct SecurityHeader {
   std::string headerName;
   std::string configName;
   bool sentByDefault;
   std::string defaultValue;
   std::function<bool(const std::string &)> validator;
};

// The five headers, off unless configured (the SOAP service's list).
std::vector<SecurityHeader> GetDefaultSecurityHeaders();
// The five headers, on unless configured (the object browser's list).
std::vector<SecurityHeader> GetAllSecurityHeaders();

// The process-wide size of response buffers (16344 bytes until a service sets "buffersize").
int32_t GetResponseBufferSize();
void SetResponseBufferSize(int32_t bytes);

class HttpSvcConfig : public ObjectImpl {
public:
   // Reads the view "brask/http" of the configuration (the application's when null; nothing when
   // there is none) and logs what it set on the logger.
   HttpSvcConfig(Service::Config *config, const std::vector<SecurityHeader> &headers, Service::Logger *logger);

   int64_t GetReadTimeout() const { return _readTimeout; }
   int64_t GetWriteTimeout() const { return _writeTimeout; }
   int64_t GetAuthenticatedReadTimeout() const { return _authenticatedReadTimeout; }
   int64_t GetAuthenticatedWriteTimeout() const { return _authenticatedWriteTimeout; }
   int64_t GetAcceptRetryDelay() const { return _acceptRetryDelay; }
   int64_t GetMaxBufferedResponseBytes() const { return _maxBufferedResponseBytes; }
   // "maxConnections": connections open at once; zero or less is no bound.
   int32_t GetMaxConnections() const { return _maxConnections; }
   const std::shared_ptr<AgentPattern> &GetNonChunkingAgents() const { return _nonChunkingAgents; }
   const std::shared_ptr<AgentPattern> &GetAgentsNeedingContentLength() const { return _agentsNeedingContentLength; }
   Service::Logger *GetLogger() const { return _logger.GetPtr(); }
   const std::vector<std::pair<std::string, std::string>> &GetSecurityHeaders() const { return _securityHeaders; }

private:
   void ReadTimeout(Service::Config::View *view, const char *key, int64_t &target);
   std::shared_ptr<AgentPattern> ReadPattern(Service::Config::View *view, const char *key);
   void ReadSecurityHeaders(Service::Config::View *view, const std::vector<SecurityHeader> &headers);

   int64_t _readTimeout = 45000000;
   int64_t _writeTimeout = 45000000;
   int64_t _authenticatedReadTimeout = 1200000000;
   int64_t _authenticatedWriteTimeout = 1800000000;
   int64_t _acceptRetryDelay = 1000000;
   int64_t _maxBufferedResponseBytes = 104857600;
   // Far above what any management server keeps open, far below the descriptors a process has.
   int32_t _maxConnections = 256;
   std::shared_ptr<AgentPattern> _nonChunkingAgents;
   std::shared_ptr<AgentPattern> _agentsNeedingContentLength;
   Ref<Service::Logger> _logger;
   std::vector<std::pair<std::string, std::string>> _securityHeaders;
};

}  // namespace Http
}  // namespace Brask
