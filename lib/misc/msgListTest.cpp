#include "lib/misc/msgList.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace {

std::string ToString(const MsgList *list) {
   char *text = MsgList_ToString(list);
   std::string s = text ? text : "<null>";
   free(text);
   return s;
}

TEST(MsgList, NewestFirstAndFormattedOnDemand) {
   MsgList *list = nullptr;
   MsgList_Append(&list, "@&!*@*@(msg.a)first %d", 1);
   MsgList_Append(&list, "@&!*@*@(msg.b)second %s\n", "two");
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list->id, "msg.b");
   EXPECT_STREQ(list->format, "second %s\n");
   EXPECT_STREQ(list->next->id, "msg.a");
   EXPECT_EQ(ToString(list), "second two\nfirst 1\n");
   MsgList_Free(list);
   EXPECT_EQ(ToString(nullptr), "<null>");
   MsgList_Free(nullptr);
   MsgList_Append(nullptr, "@&!*@*@(msg.c)dropped");
}

TEST(MsgList, TextWithoutIdentifierIsLiteral) {
   struct Case {
      const char *text;
   } cases[] = {{"plain 100%"}, {"@&!*@*@(unclosed"}, {"@&!*@*@x(id)y"}};
   for (const Case &c : cases) {
      MsgList *list = nullptr;
      MsgList_Append(&list, c.text);
      ASSERT_NE(list, nullptr);
      EXPECT_STREQ(list->id, "msg.literal");
      EXPECT_STREQ(list->format, "%s");
      ASSERT_EQ(list->numArgs, 1);
      EXPECT_STREQ(list->args[0].v.string8, c.text);
      MsgList_Free(list);
   }
}

void CreateV(MsgList **out, const char *format, ...) {
   va_list va;
   va_start(va, format);
   *out = MsgList_CreateV(format, va);
   va_end(va);
}

TEST(MsgList, CreateAndBadFormats) {
   MsgList *list = nullptr;
   CreateV(&list, "@&!*@*@(msg.x)x=%u", 5u);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->next, nullptr);
   EXPECT_EQ(ToString(list), "x=5\n");
   MsgList_Free(list);
   EXPECT_DEATH(
      {
         MsgList *l = nullptr;
         MsgList_Append(&l, "@&!*@*@(msg.bad)%1$s %1$d", "a");
      },
      "PANIC");
}

TEST(MsgPending, ThreadListsAreBoundedAndKeepTheNewest) {
   std::thread worker([] {
      MsgState *state = Msg_GetThreadState();
      for (int i = 0; i < MSG_MAX_PENDING + 10; i++) {
         Msg_Append("@&!*@*@(msg.n)n=%d", i);
      }
      EXPECT_EQ(state->count, static_cast<unsigned>(MSG_MAX_PENDING));
      EXPECT_EQ(state, Msg_GetThreadState());
      // Oldest first: the first ten were dropped.
      EXPECT_EQ(state->head->args[0].v.signed32, 10);
      MsgList *last = state->head;
      while (last->next) last = last->next;
      EXPECT_EQ(last->args[0].v.signed32, MSG_MAX_PENDING + 9);
      Msg_Reset(state);
      EXPECT_EQ(state->head, nullptr);
      Msg_Append("@&!*@*@(msg.n)again");
      EXPECT_EQ(state->count, 1u);
      Msg_Reset(state);
   });
   worker.join();
   // Another thread has its own state.
   MsgState *mine = Msg_GetThreadState();
   EXPECT_EQ(mine->count, 0u);
}

}  // namespace
