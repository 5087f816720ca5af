#pragma once

// What login attaches to the caller's SOAP session and what the access checker reads from it: a
// record of its own, so that the checker needs nothing of the service object that makes it.

#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/session.h"

// Who logged in, and whether the host reports that user as an administrator.
class RavikSessionAuthData : public Brask::SessionAuthData, public Brask::ObjectImpl {
public:
   RavikSessionAuthData(std::string userName, bool administrator)
       : _userName(std::move(userName)), _administrator(administrator) {}

   void OnSessionClosed() override {}
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &) override {}
   std::string GetUserName() override { return _userName; }
   // The data names no groups.
   void GetGroups(std::vector<std::string> &out) { out.clear(); }
   bool IsAdministrator() const { return _administrator; }

private:
   const std::string _userName;
   const bool _administrator;
};
