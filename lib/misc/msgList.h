#pragma once

/* Message lists: catalogue messages ("@&!*@*@(identifier)default format") kept unformatted with their
 * captured arguments, to be logged or turned into text when shown. */

#include <stdarg.h>

#include "lib/misc/msgFmt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList {
   struct MsgList *next;
   char *id;
   char *format;
   MsgFmt_Arg *args;
   int numArgs;
} MsgList;

/* Adds one message in front of the list (the list reads newest first); a null list address drops it.
 * A text without identifier is kept as msg.literal with the whole text as its argument. */
void MsgList_Append(MsgList **list, const char *idFmt, ...);
void MsgList_AppendV(MsgList **list, const char *idFmt, va_list args);
MsgList *MsgList_CreateV(const char *idFmt, va_list args);
void MsgList_Free(MsgList *list);
/* Each message formatted and ended by a newline, in list order; null for an empty list. */
char *MsgList_ToString(const MsgList *list);
void MsgList_Log(const MsgList *list);

/* The calling thread's pending messages, oldest first. Only the newest MSG_MAX_PENDING are kept:
 * nothing reads the list, and long-lived threads would otherwise grow it without end. */
#define MSG_MAX_PENDING 64

typedef struct MsgState {
   MsgList *head;
   MsgList **tail;
   unsigned int count;
} MsgState;

void Msg_Append(const char *idFmt, ...);
MsgState *Msg_GetThreadState(void);
void Msg_Reset(MsgState *state);

#ifdef __cplusplus
}
#endif
