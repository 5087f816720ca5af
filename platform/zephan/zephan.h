#pragma once

/* Our stand-in for the VM component-health library "libzephan.so" and for the VM automation
 * library "liboblin.so", which carries the same entry points: one source built under both names.
 * The agent opens one of them at run time while the host-management service does not answer and
 * binds the eleven entry points below by name; the C signatures are the ones we chose.
 *
 * Result record handed to both callbacks: a u32 status at offset 0 and, at offset 8, a message
 * list of the C base library (MsgList), which holds the error text of ZEPHAN_CMD_STATUS_ERROR.
 *
 * The poll object is a structure whose second pointer-sized member is its end function; the agent
 * calls it, with the poll object, when it stops watching VMs.
 *
 * Besides the agent's table the stand-in exports test entries (ZephanTest_*): a test opens the
 * library itself (which keeps its state across the agent's closing and reopening) and scripts per
 * VM what the connect request answers, the error a later Poll_Loop reports through the disconnect
 * callback, and the connected state. A build with ZEPHAN_WITHOUT_GET_STATE lacks
 * "ZephanOnline_GetState". */

#include <stdbool.h>
#include <stdint.h>

#include "lib/misc/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEPHAN_CMD_STATUS_DONE 0
#define ZEPHAN_CMD_STATUS_NO_ACTION 1
#define ZEPHAN_CMD_STATUS_ERROR 2

typedef struct ZephanResult {
   uint32_t status;
   MsgList *messages;
} ZephanResult;

typedef struct TarvoPoll TarvoPoll;
typedef void (*TarvoPollEndFn)(TarvoPoll *poll);
struct TarvoPoll {
   void *state;
   TarvoPollEndFn end;
};

/* What ZephanOnline_InitNewEx is given the address of: the poll object and TarvoPoll_Wait. */
typedef bool (*TarvoPollWaitFn)(TarvoPoll *poll, int32_t timeoutMs);
typedef struct TarvoPollPair {
   TarvoPoll *poll;
   TarvoPollWaitFn wait;
} TarvoPollPair;

typedef struct ZephanOffline ZephanOffline;
typedef struct ZephanOnline ZephanOnline;

/* clientData is what the registration was given. */
typedef void (*ZephanCallback)(void *clientData, const ZephanResult *result);

/* The agent's table. */
TarvoPoll *TarvoPoll_InitAndAlloc(void);
/* Runs nothing; the stand-in's work happens in Poll_Loop. */
bool TarvoPoll_Wait(TarvoPoll *poll, int32_t timeoutMs);
/* loop false: runs the pending work once (the disconnect callbacks of VMs scripted to fail) and
 * returns; exitFlag and timeoutMs are not used by the stand-in. */
void Poll_Loop(bool loop, bool *exitFlag, int32_t timeoutMs);
ZephanOffline *ZephanOffline_Alloc(void);
/* vmId must be given; the other arguments are not used by the stand-in. */
bool ZephanOffline_Init(ZephanOffline *offline, uint32_t mode, const char *purpose, const char *vmId,
                        const char *configPath, const char *user, uint32_t flags, void *reserved);
/* Null without an initialised offline handle or a poll pair. */
ZephanOnline *ZephanOnline_InitNewEx(TarvoPollPair *poll, ZephanOffline *offline, uint32_t flags);
/* Calls callback with the scripted connect status before it returns. */
void ZephanOnline_ConnectOnlineLocal(ZephanOnline *online, ZephanCallback callback, void *clientData, const char *vmId);
void ZephanOnline_Release(ZephanOnline *online);
bool ZephanOnline_IsConnected(ZephanOnline *online);
/* 0 not connected, 1 connected. */
int32_t ZephanOnline_GetState(ZephanOnline *online);
bool ZephanOnline_SetDisconnectCb(ZephanOnline *online, ZephanCallback callback, void *clientData);

/* Test entries, outside the agent's table. */
typedef struct ZephanTestCounts {
   uint32_t pollsAllocated;
   uint32_t pollsEnded;
   uint32_t pollLoops;
   uint32_t onlineLive; /* online handles made and not released */
   uint32_t connectRequests;
} ZephanTestCounts;

/* For the VM: the status its connect request answers (error: with the text "connect refused"), the
 * status the next Poll_Loop reports through its disconnect callback (-1: none; error: with the text
 * "vm process ended"; once), and what ZephanOnline_IsConnected answers while no error was reported.
 * VMs without a script connect, report nothing and stay connected. */
void ZephanTest_Script(const char *vmId, uint32_t connectStatus, int32_t pollStatus, bool connected);
void ZephanTest_GetCounts(ZephanTestCounts *counts);
/* Forgets the scripts and the counts. */
void ZephanTest_Reset(void);

#ifdef __cplusplus
}
#endif
