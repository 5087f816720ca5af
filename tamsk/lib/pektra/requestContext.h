#pragma once

// The bag of per-call data that travels with a SOAP call in either direction: named values (the
// text header entries of a served request, or what a calling thread sets for its outgoing calls),
// the caller's User-Agent, the SOAP service's client cookie, the tracing context and the
// authentication information. Locked operations take the context's own lock; their unlocked
// twins are for a caller that holds it or owns the context alone.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <opentracing/span.h>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// A security token of a call: its kind (1 is holder-of-key) and its XML text.
class SecurityToken {
public:
   static constexpr int32_t kHolderOfKey = 1;

   SecurityToken(int32_t kind, std::string xml) : _kind(kind), _xml(std::move(xml)) {}
   int32_t GetKind() const { return _kind; }
   const std::string &GetXml() const { return _xml; }

private:
   int32_t _kind;
   std::string _xml;
};

struct AuthnInfo {
   std::shared_ptr<const SecurityToken> token;
   // Signs the requests that carry a holder-of-key token.
   Brask::Ref<Brask::Crypto::PrivateKey> signingKey;
   // Seconds of the WS-Security time stamp; 0 is the header writer's default.
   int64_t lifetime = 0;
};

using TraceContext = std::shared_ptr<opentracing::SpanContext>;

class RequestContext : public virtual Brask::System::LockableObject {
public:
   virtual const TraceContext &GetTraceContext() const = 0;
   // out receives the value, or null when the key is absent.
   virtual void GetValue(const std::string &key, Brask::Ref<Any> &out) = 0;
   virtual void GetValueUnlocked(const std::string &key, Brask::Ref<Any> &out) = 0;
   // Absent key and a value: inserted; present key and null: removed; present key and a value:
   // Brask::AlreadyExistsException "Already Exists", the old value stays.
   virtual void SetValue(const std::string &key, Any *value) = 0;
   // Add every key to the caller's set.
   virtual void GetKeysLocked(std::set<std::string> &out) = 0;
   virtual void GetKeys(std::set<std::string> &out) = 0;
   virtual void SetUserAgent(const std::string &userAgent) = 0;
   virtual std::string GetUserAgent() = 0;
   virtual void SetClientCookie(const std::string &cookie) = 0;
   virtual std::string GetClientCookie() = 0;
   // A holder-of-key token without a signing key is refused with Brask::InvalidArgumentException;
   // the context is then unchanged.
   virtual void SetAuthnInfo(const AuthnInfo &info) = 0;
   virtual AuthnInfo CopyAuthnInfo() = 0;
   virtual const AuthnInfo &GetAuthnInfo() const = 0;
   // A new context: base's content (null base: empty) with this one's set over it. A base of
   // another implementation raises Brask::TypeMismatchException.
   virtual void Merge(RequestContext *base, Brask::Ref<RequestContext> &out) = 0;
   virtual void ClearValues() = 0;

   // The value of key, or null.
   Brask::Ref<Any> GetValue(const std::string &key) {
      Brask::Ref<Any> value;
      GetValue(key, value);
      return value;
   }

protected:
   ~RequestContext() = default;
};

class RequestContextImpl : public virtual RequestContext, public Brask::System::LockableObjectImpl {
public:
   RequestContextImpl() = default;
   explicit RequestContextImpl(TraceContext traceContext) : _traceContext(std::move(traceContext)) {}

   const TraceContext &GetTraceContext() const override { return _traceContext; }
   void GetValue(const std::string &key, Brask::Ref<Any> &out) override;
   void GetValueUnlocked(const std::string &key, Brask::Ref<Any> &out) override;
   void SetValue(const std::string &key, Any *value) override;
   void GetKeysLocked(std::set<std::string> &out) override;
   void GetKeys(std::set<std::string> &out) override;
   void SetUserAgent(const std::string &userAgent) override;
   std::string GetUserAgent() override;
   void SetClientCookie(const std::string &cookie) override;
   std::string GetClientCookie() override;
   void SetAuthnInfo(const AuthnInfo &info) override;
   AuthnInfo CopyAuthnInfo() override;
   const AuthnInfo &GetAuthnInfo() const override { return _authnInfo; }
   void Merge(RequestContext *base, Brask::Ref<RequestContext> &out) override;
   void ClearValues() override;
   using RequestContext::GetValue;

private:
   void SetValueUnlocked(const std::string &key, Any *value);

   TraceContext _traceContext;
   std::map<std::string, Brask::Ref<Any>> _values;
   std::string _userAgent;
   std::string _clientCookie;
   AuthnInfo _authnInfo;
};

void CreateRequestContext(Brask::Ref<RequestContext> &out);
void CreateRequestContext(const void *, const void *, Brask::Ref<RequestContext> &out);
void CreateRequestContext(TraceContext traceContext, Brask::Ref<RequestContext> &out);

}  // namespace Pektra
