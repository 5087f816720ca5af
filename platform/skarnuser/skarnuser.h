#pragma once

/* Our stand-in for the hypervisor's user-space library "libskarnuser.so": the two status functions
 * the agent links, and the six cluster-file-system ("Dunmar") functions it resolves by name at run
 * time. The C signatures are the ones we chose.
 *
 * Statuses: 0 is success; a failure of the stand-in is SKARNUSER_STATUS_ERRNO_BASE plus the errno
 * it stands for. The host's identity and the volumes' active hosts come from files a test names:
 *  - SKARNUSER_HOST_UUID_FILE: the 16 bytes of this host's UUID;
 *  - SKARNUSER_DUNMAR_REGION_DIR: a directory holding, for each datastore, an image of its volume's
 *    heartbeat region (slots of 512 bytes, the active-host record at the start of each), named
 *    after the last component of the datastore path. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SKARNUSER_HOST_UUID_FILE_VARIABLE "SKARNUSER_HOST_UUID_FILE"
#define SKARNUSER_DUNMAR_REGION_DIR_VARIABLE "SKARNUSER_DUNMAR_REGION_DIR"

typedef int32_t SkarnuserStatus;
#define SKARNUSER_STATUS_OK 0
#define SKARNUSER_STATUS_ERRNO_BASE 0x0BAD0000

/* Host UUID, little-endian: u32 first time field, u32 second time field, u16 random part, the six
 * bytes of a MAC address. */
typedef struct SkarnuserDunmarUUID {
   uint8_t bytes[16];
} SkarnuserDunmarUUID;

#define SKARNUSER_DUNMAR_SLOT_SIZE 512
#define SKARNUSER_DUNMAR_RECORD_MAGIC_OFFSET 0
#define SKARNUSER_DUNMAR_RECORD_COUNTER_OFFSET 20
#define SKARNUSER_DUNMAR_RECORD_UUID_OFFSET 28

/* An active-host record: the start of a heartbeat-region slot (u32 slot magic at 0, u64 heartbeat
 * counter at 20, the host's UUID at 28). */
typedef struct SkarnuserDunmarHostRecord {
   uint8_t bytes[SKARNUSER_DUNMAR_SLOT_SIZE];
} SkarnuserDunmarHostRecord;

typedef struct SkarnuserDunmarIter SkarnuserDunmarIter;

/* The errno a status stands for (EIO for a status not of this library); returns 0. */
int SkarnuserStatus_CodeToErrno(SkarnuserStatus status, int *error);
/* The status's text, NUL-ended and cut to the buffer; returns 0. */
int SkarnuserStatus_CodeToString(SkarnuserStatus status, char *buffer, size_t length);

SkarnuserStatus SkarnuserDunmar_GetHostUUID(SkarnuserDunmarUUID *uuid);
SkarnuserStatus SkarnuserDunmar_GetMacAddr(const SkarnuserDunmarUUID *uuid, uint8_t mac[6]);
/* The volume's block size and slot count of a datastore's heartbeat region. */
SkarnuserStatus SkarnuserDunmar_GetHostInfo(const char *datastorePath, uint32_t *slotSize, uint32_t *slotCount);
/* Iterates the slots in use (magic 0xABCDEF02 or 0xABCDEF04) of the datastore's region image; an
 * image that ends inside a slot ends the list with the status of EIO. */
SkarnuserStatus SkarnuserDunmar_ActiveHostIterBegin(const char *datastorePath, SkarnuserDunmarIter **iter);
/* The next record (valid until the iteration ends); the end of the list is the status of ENOENT. */
SkarnuserStatus SkarnuserDunmar_ActiveHostIterNext(SkarnuserDunmarIter *iter, const SkarnuserDunmarHostRecord **record);
SkarnuserStatus SkarnuserDunmar_ActiveHostIterEnd(SkarnuserDunmarIter **iter);

#ifdef __cplusplus
}
#endif
