#include "tamsk/lib/brask/system/posix/pamAuthenticatePosix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/posix/authTokenHelperPosix.h"

namespace Brask::System {
namespace {

struct Answers {
   int result = -1;
   struct pam_response *responses = nullptr;
   int count = 0;
   ~Answers() {
      for (int i = 0; responses != nullptr && i < count; ++i) {
         std::free(responses[i].resp);
      }
      std::free(responses);
   }
};

void Converse(std::initializer_list<int> styles, Answers &answers) {
   std::vector<struct pam_message> messages;
   for (int style : styles) {
      messages.push_back({style, "text from a module"});
   }
   std::vector<const struct pam_message *> pointers;
   for (const auto &m : messages) {
      pointers.push_back(&m);
   }
   answers.count = static_cast<int>(messages.size());
   PamDetail::SetCredentials("alice", "s3cret");
   answers.result = PamDetail::Conversation(answers.count, pointers.data(), &answers.responses, nullptr);
   PamDetail::SetCredentials(nullptr, nullptr);
}

TEST(PamConversationTest, AnswersPromptsAndInformation) {
   Answers answers;
   Converse({PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON}, answers);
   ASSERT_EQ(answers.result, PAM_SUCCESS);
   EXPECT_EQ(answers.responses[0].resp, nullptr);
   EXPECT_STREQ(answers.responses[1].resp, "s3cret");
   EXPECT_STREQ(answers.responses[2].resp, "alice");
   for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(answers.responses[i].resp_retcode, 0);
   }

   Answers none;
   Converse({}, none);
   EXPECT_EQ(none.result, PAM_SUCCESS);
   EXPECT_NE(none.responses, nullptr);
}

TEST(PamConversationTest, ErrorMessageFailsWithoutLeakingAnswers) {
   // The password answered first must be freed when the error message ends the conversation.
   for (int style : {PAM_ERROR_MSG, 99}) {
      Answers answers;
      Converse({PAM_PROMPT_ECHO_OFF, style}, answers);
      EXPECT_EQ(answers.result, PAM_CONV_ERR) << style;
      EXPECT_EQ(answers.responses, nullptr);
   }
}

TEST(AuthTokenTest, LooksUpByNameAndById) {
   AuthTokenHelperPosix byName("root");
   EXPECT_EQ(byName.GetPasswdEntry()->pw_uid, 0u);
   AuthTokenHelperPosix byId(static_cast<uid_t>(0));
   EXPECT_STREQ(byId.GetPasswdEntry()->pw_name, "root");
   EXPECT_FALSE(byId.IsTokenPreferred());

   try {
      AuthTokenHelperPosix missing("ravik-no-such-user");
      ADD_FAILURE() << "missing user found";
   } catch (const SystemException &e) {
      EXPECT_EQ(e.GetError(), ENOENT);
   }

   Ref<AuthTokenHelper> record;
   CreateAuthToken("root", &record);
   ASSERT_TRUE(record);
   CreateAuthToken("ravik-no-such-user", &record);
   EXPECT_FALSE(record);
}

// A PAM service of the test's own: the password of the account "nobody" is checked by a script.
class PamServiceFile {
public:
   PamServiceFile() : _name("ravik-test-" + std::to_string(getpid())) {
      char pattern[] = "/tmp/pamTestXXXXXX";
      _dir = mkdtemp(pattern);
      std::string script = _dir + "/check";
      {
         std::ofstream out(script);
         out << "#!/bin/sh\n[ \"$PAM_USER\" = nobody ] || exit 1\n"
                "[ \"$(tr -d '\\000')\" = 'right horse' ]\n";
      }
      chmod(script.c_str(), 0700);
      chmod(_dir.c_str(), 0755);
      std::ofstream service(Path());
      service << "auth required pam_exec.so expose_authtok quiet " << script << "\n"
              << "auth optional pam_permit.so\n"
              << "account required pam_permit.so\n";
   }
   ~PamServiceFile() {
      std::remove(Path().c_str());
      std::system(("rm -rf '" + _dir + "'").c_str());
   }
   const std::string &Name() const { return _name; }

private:
   std::string Path() const { return "/etc/pam.d/" + _name; }
   std::string _name;
   std::string _dir;
};

TEST(PamAuthenticateTest, ChecksThePasswordOfTheService) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "PAM login tests need root (they write a service file into /etc/pam.d)";
   }
   PamServiceFile service;
   Ref<AuthTokenHelper> record;
   ASSERT_EQ(PamDetail::Authenticate(service.Name(), "nobody", "right horse", &record), kPamAuthenticated);
   ASSERT_TRUE(record);
   EXPECT_STREQ(record->GetPasswdEntry()->pw_name, "nobody");

   Ref<AuthTokenHelper> refused;
   EXPECT_EQ(PamDetail::Authenticate(service.Name(), "nobody", "wrong horse", &refused), kPamRefused);
   EXPECT_FALSE(refused);

   // An unknown service falls back to the host's default rules, which know no such password.
   EXPECT_EQ(PamDetail::Authenticate(service.Name() + "-missing", "nobody", "right horse", &refused), kPamRefused);
   EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace Brask::System
