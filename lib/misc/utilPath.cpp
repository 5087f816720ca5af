#include "lib/misc/utilPath.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "lib/misc/posix.h"

char *gHomeDirOverride = nullptr;

bool Util_IsAbsolutePath(const char *path) { return path != nullptr && path[0] == '/'; }

char *Util_GetCanonicalPath(const char *path) { return Posix_RealPath(path); }

namespace {

constexpr size_t kMaxChunks = 100;

bool IsNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits the text into the "~" chunk, "$NAME" references and literal runs; false past the limit.
bool SplitChunks(const char *text, std::vector<std::string> *chunks) {
   const char *p = text;
   if (*p == '~') {
      size_t len = strcspn(p, "/");
      chunks->emplace_back(p, len);
      p += len;
   }
   while (*p != '\0') {
      size_t len;
      if (*p == '$') {
         len = 1;
         while (IsNameChar(p[len])) len++;
      } else {
         len = strcspn(p, "$");
      }
      if (chunks->size() == kMaxChunks) {
         return false;
      }
      chunks->emplace_back(p, len);
      p += len;
   }
   return true;
}

void ExpandTilde(std::string *chunk) {
   if (gHomeDirOverride != nullptr) {
      *chunk = gHomeDirOverride;
      return;
   }
   if (chunk->size() == 1) {
      const char *home = Posix_Getenv("HOME");
      if (home == nullptr) {
         Log_Info("Could not expand environment variable HOME.\n");
      } else {
         *chunk = home;
      }
      return;
   }
   std::string user = chunk->substr(1);
   struct passwd *pw = Posix_Getpwnam(user.c_str());
   if (pw == nullptr) {
      Log_Info("Could not get passwd for user '%s'.\n", user.c_str());
   } else if (pw->pw_dir == nullptr) {
      Log_Info("Could not get home directory for user.\n");
   } else {
      *chunk = pw->pw_dir;
   }
}

void ExpandReference(std::string *chunk, const char *text) {
   std::string name = chunk->substr(1);
   if (name.empty()) {
      return;  // a lone '$' is literal
   }
   const char *value = Posix_Getenv(name.c_str());
   if (value != nullptr) {
      *chunk = value;
   } else if (strcasecmp(name.c_str(), "PID") == 0) {
      *chunk = std::to_string(getpid());
   } else if (strcasecmp(name.c_str(), "USER") == 0) {
      struct passwd *pw = Posix_Getpwuid(getuid());
      *chunk = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown";
   } else {
      Log_Info("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
      chunk->clear();
   }
}

char *CopyOut(const std::string &s) {
   char *out = static_cast<char *>(malloc(s.size() + 1));
   if (out != nullptr) {
      memcpy(out, s.c_str(), s.size() + 1);
   }
   return out;
}

}  // namespace

char *Util_ExpandString(const char *text) {
   if (text[0] != '~' && strchr(text, '$') == nullptr) {
      char *copy = CopyOut(text);
      if (copy == nullptr) {
         Log_Info("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString", text);
      }
      return copy;
   }
   try {
      std::vector<std::string> chunks;
      if (!SplitChunks(text, &chunks)) {
         Log_Info("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", text);
         return nullptr;
      }
      for (std::string &chunk : chunks) {
         if (&chunk == &chunks.front() && chunk[0] == '~') {
            ExpandTilde(&chunk);
         } else if (chunk[0] == '$') {
            ExpandReference(&chunk, text);
         }
      }
      std::string joined;
      for (const std::string &chunk : chunks) joined += chunk;
      char *out = CopyOut(joined);
      if (out == nullptr) {
         Log_Info("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString", text);
      }
      return out;
   } catch (const std::bad_alloc &) {
      Log_Info("%s: Cannot allocate memory to expand $ in \"%s\".\n", "Util_ExpandString", text);
      return nullptr;
   }
}
