/*
 * Keeps messages as linked items made of an identifier, a format and captured arguments, and
 * formats them only when they are converted or logged. Explicit lists grow at the front through
 * MsgList_AppendV, so they read newest first. Msg_Append instead adds at the tail of a per-thread
 * state found by thread id in a shared table, and drops the oldest items beyond a limit. Both ways
 * build their items through MakeAnyItem.
 */
#include "lib/misc/msgList.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/log/log.h"
#include "lib/misc/hashTable.h"
#include "lib/misc/libPanic.h"
#include "lib/misc/threadId.h"
#include "lib/misc/userLock.h"
#include "lib/misc/utilMem.h"

namespace {

// Builds one item; a format whose arguments cannot be collected is a programming error.
MsgList *MakeItem(const char *operation, const char *idFmt, va_list args) {
   const char *idStart;
   const char *idEnd;
   // Null means only that the identifier is missing, and args has not been touched at that point;
   // arguments that cannot be collected end in the panic below.
   if (!MsgFmt_FindMessageId(idFmt, &idStart, &idEnd)) {
      return nullptr;
   }
   MsgList *item = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof(MsgList)));
   item->id = Util_SafeStrndup(idStart, static_cast<size_t>(idEnd - idStart));
   // idEnd is the ')' itself, so the format starts one character later.
   item->format = Util_SafeStrdup(idEnd + 1);
   const char *error = nullptr;
   if (!MsgFmt_GetArgs(item->format, args, &item->args, &item->numArgs, &error)) {
      Log_Warning("%s error: %s\nformat <%s>\n", operation, error, idFmt);
      LibPanic("PANIC %s:%d\n", __FILE__, __LINE__);
   }
   return item;
}

// Gives MakeItem a va_list made from ordinary arguments, which MakeAnyItem needs to wrap a text.
MsgList *MakeItemV(const char *operation, const char *idFmt, ...) {
   va_list args;
   va_start(args, idFmt);
   MsgList *item = MakeItem(operation, idFmt, args);
   va_end(args);
   return item;
}

MsgList *MakeAnyItem(const char *operation, const char *idFmt, va_list args) {
   MsgList *item = MakeItem(operation, idFmt, args);
   if (item == nullptr) {
      // A text without identifier is carried whole as the argument of a literal message.
      item = MakeItemV(operation, MSG_MAGIC "(msg.literal)%s", idFmt);
   }
   return item;
}

// The caller frees the result; null means that the engine refused the format or the records.
char *FormatItem(const MsgList *item) {
   char *text = nullptr;
   if (MsgFmt_FormatWithArgs(&text, 0, item->format, item->args, item->numArgs) < 0) {
      return nullptr;
   }
   return text;
}

// An empty text counts as having no newline, so callers add one.
bool EndsWithNewline(const char *text) {
   size_t len = strlen(text);
   return len > 0 && text[len - 1] == '\n';
}

}  // namespace

// Puts the new item in front: after "a" and then "b" the list is b, a. With a null list the
// message is dropped without being built.
void MsgList_AppendV(MsgList **list, const char *idFmt, va_list args) {
   if (list == nullptr) {
      return;
   }
   MsgList *item = MakeAnyItem("MsgList_AppendV", idFmt, args);
   item->next = *list;
   *list = item;
}

void MsgList_Append(MsgList **list, const char *idFmt, ...) {
   va_list args;
   va_start(args, idFmt);
   MsgList_AppendV(list, idFmt, args);
   va_end(args);
}

MsgList *MsgList_CreateV(const char *idFmt, va_list args) {
   MsgList *list = nullptr;
   MsgList_AppendV(&list, idFmt, args);
   return list;
}

void MsgList_Free(MsgList *list) {
   while (list != nullptr) {
      // Read before the item is freed, since the link lies inside it.
      MsgList *next = list->next;
      free(list->id);
      free(list->format);
      MsgFmt_FreeArgs(list->args, list->numArgs);
      free(list);
      list = next;
   }
}

// One item that cannot be formatted makes the whole result null, as does an empty list. Otherwise
// the caller frees a text in which every item ends with a newline.
char *MsgList_ToString(const MsgList *list) {
   if (list == nullptr) {
      return nullptr;
   }
   std::string out;
   for (const MsgList *item = list; item != nullptr; item = item->next) {
      char *text = FormatItem(item);
      if (text == nullptr) {
         return nullptr;
      }
      out += text;
      if (!EndsWithNewline(text)) out += '\n';
      free(text);
   }
   return Util_SafeStrdup(out.c_str());
}

void MsgList_Log(const MsgList *list) {
   for (const MsgList *item = list; item != nullptr; item = item->next) {
      char *text = FormatItem(item);
      // Unlike MsgList_ToString, an item that fails to format is still logged, with its raw format
      // passed as a plain %s argument.
      const char *shown = text ? text : item->format;
      Log_Info("[%s] %s%s", item->id, shown, EndsWithNewline(shown) ? "" : "\n");
      free(text);
   }
}

namespace {

MXUserRecLock *gMsgLock = nullptr;
HashTable *gThreadStates = nullptr;

HashTable *ThreadStates() {
   if (gThreadStates != nullptr) {
      return gThreadStates;
   }
   // Reached only while no table is stored; the creation runs under the lock, and later calls
   // return at the check above.
   MXUserRecLock *lock = MXUser_CreateSingletonRecLock(&gMsgLock, "msgLock", 0xFEFFFFFF);
   MXUser_AcquireRecLock(lock);
   HashTable *table = HashTable_AllocShared(&gThreadStates, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
   MXUser_ReleaseRecLock(lock);
   return table;
}

}  // namespace

// Creates the state on a thread's first call and returns the same one afterwards.
MsgState *Msg_GetThreadState(void) {
   HashTable *table = ThreadStates();
   const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(Thread_GetKernelId()));
   void *found = nullptr;
   if (HashTable_Lookup(table, key, &found)) {
      return static_cast<MsgState *>(found);
   }
   MsgState *state = static_cast<MsgState *>(Util_SafeCalloc(1, sizeof(MsgState)));
   // tail holds the address of the link to fill next, which in an empty state is head itself. The
   // state therefore cannot be moved or copied bytewise.
   state->tail = &state->head;
   if (!HashTable_Insert(table, key, state)) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   return state;
}

void Msg_Reset(MsgState *state) {
   MsgList_Free(state->head);
   state->head = nullptr;
   // The old tail pointed into an item that has just been freed.
   state->tail = &state->head;
   state->count = 0;
}

void Msg_Append(const char *idFmt, ...) {
   MsgState *state = Msg_GetThreadState();
   va_list args;
   va_start(args, idFmt);
   MsgList *item = MakeAnyItem("Msg_Append", idFmt, args);
   va_end(args);
   *state->tail = item;
   state->tail = &item->next;
   state->count++;
   // The new item is linked and counted first, then the oldest ones go until the count is back at
   // MSG_MAX_PENDING.
   while (state->count > MSG_MAX_PENDING) {
      MsgList *oldest = state->head;
      state->head = oldest->next;
      // If the last item is leaving, tail still points into it and must return to head.
      if (state->head == nullptr) state->tail = &state->head;
      // Cuts the item off, because MsgList_Free would otherwise follow the link and free the
      // remaining messages too.
      oldest->next = nullptr;
      MsgList_Free(oldest);
      state->count--;
   }
}
