#include "tamsk/lib/pektra/requestContext.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

void RequestContextImpl::GetValue(const std::string &key, Brask::Ref<Any> &out) {
   LockGuard guard(this);
   GetValueUnlocked(key, out);
}

void RequestContextImpl::GetValueUnlocked(const std::string &key, Brask::Ref<Any> &out) {
   auto it = _values.find(key);
   out = it == _values.end() ? nullptr : it->second.GetPtr();
}

void RequestContextImpl::SetValue(const std::string &key, Any *value) {
   LockGuard guard(this);
   SetValueUnlocked(key, value);
}

void RequestContextImpl::SetValueUnlocked(const std::string &key, Any *value) {
   if (!value) {
      _values.erase(key);
      return;
   }
   if (!_values.emplace(key, Brask::Ref<Any>(value)).second) {
      throw Brask::AlreadyExistsException("Already Exists");
   }
}

void RequestContextImpl::GetKeysLocked(std::set<std::string> &out) {
   LockGuard guard(this);
   GetKeys(out);
}

void RequestContextImpl::GetKeys(std::set<std::string> &out) {
   for (const auto &entry : _values) {
      out.insert(entry.first);
   }
}

void RequestContextImpl::SetUserAgent(const std::string &userAgent) {
   LockGuard guard(this);
   _userAgent = userAgent;
}

std::string RequestContextImpl::GetUserAgent() {
   LockGuard guard(this);
   return _userAgent;
}

void RequestContextImpl::SetClientCookie(const std::string &cookie) {
   LockGuard guard(this);
   _clientCookie = cookie;
}

std::string RequestContextImpl::GetClientCookie() {
   LockGuard guard(this);
   return _clientCookie;
}

void RequestContextImpl::SetAuthnInfo(const AuthnInfo &info) {
   LockGuard guard(this);
   if (info.token && info.token->GetKind() == SecurityToken::kHolderOfKey && !info.signingKey) {
      throw Brask::InvalidArgumentException(
         "Incomplete AuthnInfo: a Signing Key must be provided with Holder-of-Key tokens");
   }
   _authnInfo = info;
}

AuthnInfo RequestContextImpl::CopyAuthnInfo() {
   LockGuard guard(this);
   return _authnInfo;
}

void RequestContextImpl::Merge(RequestContext *base, Brask::Ref<RequestContext> &out) {
   RequestContextImpl *from = base ? Brask::NarrowToType<RequestContextImpl>(base) : nullptr;
   Brask::Ref<RequestContextImpl> merged(new RequestContextImpl());
   if (from) {
      // The base's lock only while copying it; never together with this context's.
      LockGuard guard(from);
      merged->_traceContext = from->_traceContext;
      merged->_values = from->_values;
      merged->_userAgent = from->_userAgent;
      merged->_clientCookie = from->_clientCookie;
      merged->_authnInfo = from->_authnInfo;
   }
   LockGuard guard(this);
   for (const auto &entry : _values) {
      merged->SetValue(entry.first, nullptr);
      merged->SetValue(entry.first, entry.second.GetPtr());
   }
   if (_traceContext) {
      merged->_traceContext = _traceContext;
   }
   if (!_userAgent.empty()) {
      merged->SetUserAgent(_userAgent);
   }
   if (!_clientCookie.empty()) {
      merged->SetClientCookie(_clientCookie);
   }
   if (_authnInfo.token) {
      merged->SetAuthnInfo(_authnInfo);
   }
   out = merged.GetPtr();
}

void RequestContextImpl::ClearValues() {
   std::map<std::string, Brask::Ref<Any>> released;  // declared first: released after the lock
   LockGuard guard(this);
   released.swap(_values);
}

void CreateRequestContext(Brask::Ref<RequestContext> &out) { out = new RequestContextImpl(); }

void CreateRequestContext(const void *, const void *, Brask::Ref<RequestContext> &out) { CreateRequestContext(out); }

void CreateRequestContext(TraceContext traceContext, Brask::Ref<RequestContext> &out) {
   out = new RequestContextImpl(std::move(traceContext));
}

}  // namespace Pektra
