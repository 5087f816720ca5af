#pragma once

// The page the object browser answers after a logout: it asks the user to close the browser's
// windows, because a browser may keep the login data in memory.

#include <cstdint>

#include "tamsk/lib/brask/http/request.h"
#include "tamsk/lib/brask/http/response.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Pektra {

// GET: the page; HEAD: only the headers, with the length the page would have.
void SendLogoutPage(Brask::Service::Logger *logger, Brask::Http::Request *request, Brask::Http::Response *response,
                    bool isGet);

}  // namespace Pektra
