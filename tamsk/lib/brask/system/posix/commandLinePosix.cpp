#include "tamsk/lib/brask/system/posix/commandLinePosix.h"

namespace Brask::System {

void SplitCommandLinePosix(const std::string &commandLine, std::vector<std::string> &out) {
   enum class State { Between, InWord, InQuote };
   out.clear();
   State state = State::Between;
   std::string text;
   bool escaped = false;
   bool doubleQuoted = false;
   bool pending = false;  // a word is due even if its text stays empty ("")
   auto emit = [&] {
      out.push_back(std::move(text));
      text.clear();
      state = State::Between;
      pending = false;
   };
   for (char c : commandLine) {
      if (c == '\\' && !escaped && state != State::InQuote) {
         escaped = true;
         continue;
      }
      switch (c) {
      case ' ':
      case '\t':
         if (state == State::InWord) {
            if (escaped) {
               text.push_back(c);
            } else {
               emit();
            }
         } else if (state == State::InQuote) {
            text.push_back(c);
         } else {
            if (escaped) {
               text.push_back(c);
            }
            if (pending) {
               emit();
            }
         }
         break;
      case '\n':
         if (!escaped && state != State::Between) {
            emit();
         }
         break;
      case '"':
      case '\'':
         if (state == State::InQuote) {
            if (escaped && doubleQuoted) {
               text.push_back(c);
            } else {
               state = State::Between;
               pending = true;
            }
         } else if (escaped) {
            text.push_back(c);
            state = State::InWord;
         } else {
            state = State::InQuote;
            doubleQuoted = c == '"';
         }
         break;
      default:
         if (state == State::Between) {
            state = State::InWord;
         }
         if (state == State::InQuote && doubleQuoted && c == '\\' && !escaped) {
            escaped = true;
            continue;
         }
         text.push_back(c);
         break;
      }
      escaped = false;
   }
   if (pending || !text.empty()) {
      emit();
   }
}

}  // namespace Brask::System
