#pragma once

// Pieces of the PAM login that tests reach directly.

#include <security/pam_appl.h>

#include <string>

#include "tamsk/lib/brask/system/authTokenHelper.h"

namespace Brask::System::PamDetail {

// The login with a given service name; PamAuthenticate reads the name from the settings.
int Authenticate(const std::string &service, const std::string &userName, const std::string &password,
                 Ref<AuthTokenHelper> *out);

// The conversation PAM calls while a login is checked: prompts without echo get the password,
// prompts with echo the user name, informational texts an empty answer; an error message or an
// unknown style fails the conversation.
int Conversation(int count, const struct pam_message **messages, struct pam_response **responses, void *);

// The credentials the conversation answers with; set only under the login lock (and by tests).
void SetCredentials(const char *userName, const char *password);

}  // namespace Brask::System::PamDetail
