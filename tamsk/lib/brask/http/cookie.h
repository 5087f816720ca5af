#pragma once

// Cookies with their two text forms ("Cookie" as a client sends it back, "Set-Cookie" as a server
// sets it), the parsers of both header values, and the client's cookie store.

#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Http {

class Cookie : public virtual Object {
public:
   virtual std::string GetName() = 0;
   virtual void SetName(const std::string &name) = 0;
   virtual std::string GetValue() = 0;
   virtual void SetValue(const std::string &value) = 0;
   // "/" when the cookie has no path.
   virtual std::string GetPath() = 0;
   // Only a cookie without a path takes one.
   virtual void SetPath(const std::string &path) = 0;
   virtual bool GetHttpOnly() = 0;
   virtual void SetHttpOnly(bool on) = 0;
   virtual bool GetSecure() = 0;
   virtual void SetSecure(bool on) = 0;

protected:
   ~Cookie() = default;
};

class CookieImpl : public Cookie, public ObjectImpl {
public:
   // Request form: read from "Set-Cookie", so it goes back to its server in a "Cookie" header.
   explicit CookieImpl(bool requestForm = false) : _requestForm(requestForm) {}

   // name="value"; Path=... (or "; $Path=..." in request form) and, set by a server, the flags.
   std::string ToString() const override;
   std::string GetName() override { return _name; }
   void SetName(const std::string &name) override { _name = name; }
   std::string GetValue() override { return _value; }
   void SetValue(const std::string &value) override { _value = value; }
   std::string GetPath() override;
   void SetPath(const std::string &path) override;
   bool GetHttpOnly() override { return _httpOnly; }
   void SetHttpOnly(bool on) override { _httpOnly = on; }
   bool GetSecure() override { return _secure; }
   void SetSecure(bool on) override { _secure = on; }

   bool IsRequestForm() const { return _requestForm; }
   // A name keeps its first value.
   void AddAttribute(const std::string &name, const std::string &value) { _attributes.emplace(name, value); }
   const std::map<std::string, std::string, CaseInsensitiveLess> &GetAttributes() const { return _attributes; }

private:
   std::string _name;
   std::string _value;
   std::map<std::string, std::string, CaseInsensitiveLess> _attributes;
   bool _requestForm;
   bool _httpOnly = false;
   bool _secure = false;
};

void CreateCookie(const std::string &name, const std::string &value, Ref<Cookie> &out);

// Called once per cookie found, last first; a malformed cookie is dropped alone (or handed over as
// null, which receivers ignore).
using CookieCallback = Functor<void, Cookie *>;
void ParseSetCookieHeader(const char *text, int length, const CookieCallback &callback);
void ParseCookieHeader(const char *text, int length, const CookieCallback &callback);

class CookieStore : public virtual Object {
public:
   // Replaces the cookie of the same name; null is ignored.
   virtual void AddCookie(Cookie *cookie) = 0;
   // Exact name; false leaves out untouched.
   virtual bool GetCookie(const std::string &name, Ref<Cookie> &out) = 0;
   // Appends to out.
   virtual void GetCookies(std::list<Ref<Cookie>> &out) = 0;
   // Every cookie's text form, joined with "; ".
   virtual std::string GetCookieHeader() = 0;

protected:
   ~CookieStore() = default;
};

class CookieStoreImpl : public CookieStore, public System::RWLockableObjectImpl {
public:
   CookieStoreImpl();

   void AddCookie(Cookie *cookie) override;
   bool GetCookie(const std::string &name, Ref<Cookie> &out) override;
   void GetCookies(std::list<Ref<Cookie>> &out) override;
   std::string GetCookieHeader() override;

private:
   std::unordered_map<std::string, Ref<Cookie>> _cookies;
};

// A view whose AddCookie does nothing.
class CookieStoreReadOnlyProxy : public CookieStore, public ObjectImpl {
public:
   explicit CookieStoreReadOnlyProxy(CookieStore *store) : _store(store) {}

   void AddCookie(Cookie *) override {}
   bool GetCookie(const std::string &name, Ref<Cookie> &out) override { return _store->GetCookie(name, out); }
   void GetCookies(std::list<Ref<Cookie>> &out) override { _store->GetCookies(out); }
   std::string GetCookieHeader() override { return _store->GetCookieHeader(); }

private:
   Ref<CookieStore> _store;
};

// A new store holding the cookies of the "Set-Cookie" text, if any.
void CreateCookieStore(const std::string &text, Ref<CookieStore> &out);

}  // namespace Http
}  // namespace Brask
