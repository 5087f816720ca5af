#pragma once

// Users and groups as the management service sees them, whatever account database answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/authTokenHelper.h"

namespace Brask {
namespace Authorize {

// A principal: a user or a group.
class UserInfo : public virtual Object {
public:
   virtual std::string GetName() const = 0;

protected:
   virtual ~UserInfo() = default;
};

class UserInfoBase : public UserInfo {
public:
   virtual std::string GetFullName() const = 0;
   virtual bool IsGroup() const = 0;

protected:
   virtual ~UserInfoBase() = default;
};

// One search result; its readers use the fields of the directory's own result class.
class UserResult : public ObjectImpl {
protected:
   ~UserResult() override = default;
};

class UserDirectory : public virtual Object {
public:
   // 1 for an empty name, else the PAM result (0 accepted, 1 refused, 2 new password required). On
   // success the token is stored and userName becomes the canonical user name.
   virtual int Authenticate(std::string &userName, const std::string &password,
                            Ref<System::AuthTokenHelper> *token) = 0;
   virtual bool GetDefaultPrincipal(std::string *name, bool *isGroup) = 0;
   virtual std::string GetCanonicalName(const std::string &name, bool isGroup) = 0;
   // The directory holds only local accounts.
   virtual bool IsRemoteDirectory() = 0;
   virtual std::string ToLocalName(const std::string &domain, const std::string &name) = 0;
   virtual std::string ToDirectoryName(const std::string &domain, const std::string &name) = 0;
   // "" for a group or an unknown user.
   virtual std::string GetFullName(const std::string &name, bool isGroup) = 0;
   virtual std::string GetTokenFullName(System::AuthTokenHelper *token) = 0;
   // Throws AuthUserNotFoundException when the name is unknown.
   virtual void LookupPrincipal(const std::string &name, bool isGroup, Ref<UserInfo> *out) = 0;
   virtual void MakeUserResult(UserInfo *principal, Ref<UserResult> *out) = 0;
   virtual bool NamesEqual(const std::string &first, const std::string &second) = 0;
   virtual bool IsMember(UserInfo *group, const std::string &userName) = 0;
   // The group record is looked up once into *groupCache and reused by later calls.
   virtual bool IsMemberByName(const std::string &groupName, const std::string &userName, const std::string &unused,
                               Ref<UserInfo> *groupCache) = 0;
   virtual std::string GetDirectoryServer() = 0;
   virtual std::string GetDirectoryDomain() = 0;
   virtual void GetDomainList(std::vector<std::string> *domains) = 0;
   virtual UserDirectory *GetLocalDirectory() = 0;
   // A maximum or a time limit (seconds) of 0 means none.
   virtual void RetrieveUserGroups(const std::optional<std::string> &domain, const std::string &searchStr,
                                   const std::optional<std::string> &belongsToGroup,
                                   const std::optional<std::string> &belongsToUser, bool exactMatch, bool findUsers,
                                   bool findGroups, uint32_t maxResults, uint32_t timeLimitSecs,
                                   std::vector<Ref<UserResult>> *out) = 0;

protected:
   virtual ~UserDirectory() = default;
};

class AuthException : public Exception {
public:
   using Exception::Exception;
   AuthException(const AuthException &) = default;
   Exception *Clone() const override { return new AuthException(*this); }
   [[noreturn]] void Throw() const override { throw AuthException(*this); }
};

class AuthUserException : public AuthException {
public:
   explicit AuthUserException(const std::string &userName) : AuthException("User " + userName), _userName(userName) {}
   AuthUserException(const AuthUserException &) = default;
   Exception *Clone() const override { return new AuthUserException(*this); }
   [[noreturn]] void Throw() const override { throw AuthUserException(*this); }

   const std::string &GetUserName() const noexcept { return _userName; }

private:
   std::string _userName;
};

class AuthUserNotFoundException : public AuthException {
public:
   AuthUserNotFoundException(const std::string &name, bool isGroup, const Throwable *cause = nullptr);
   AuthUserNotFoundException(const AuthUserNotFoundException &) = default;
   Exception *Clone() const override { return new AuthUserNotFoundException(*this); }
   [[noreturn]] void Throw() const override { throw AuthUserNotFoundException(*this); }

   const std::string &GetName() const noexcept { return _name; }
   bool IsGroup() const noexcept { return _isGroup; }

private:
   std::string _name;
   bool _isGroup;
};

}  // namespace Authorize
}  // namespace Brask
