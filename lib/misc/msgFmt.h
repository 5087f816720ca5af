#pragma once

/* Message arguments: the arguments of a printf format captured as typed records, so that a message
 * can be kept, passed between threads and formatted later. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record types. */
#define MSGFMT_ARG_INVALID 0 /* a gap; never in a finished array */
#define MSGFMT_ARG_INT32 1
#define MSGFMT_ARG_INT64 2
#define MSGFMT_ARG_PTR32 3
#define MSGFMT_ARG_PTR64 4
#define MSGFMT_ARG_FLOAT64 5
#define MSGFMT_ARG_STRING8 6
#define MSGFMT_ARG_STRING16 7
#define MSGFMT_ARG_STRING32 8
#define MSGFMT_ARG_ERRNO 9 /* an error text of the error-text cache, kept with its number */

/* Marks a record whose error number is set. */
#define MSGFMT_ERRNO_SET 1

/* The text of a message with an identifier starts with this marker, then "(", the identifier and ")". */
#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7

/* True when the text starts with the marker, "(" and an identifier closed by ")": the identifier is
 * [*idStart, *idEnd) and the printable text follows *idEnd. */
bool MsgFmt_FindMessageId(const char *text, const char **idStart, const char **idEnd);

typedef struct MsgFmt_Arg {
   uint32_t type;
   union {
      int32_t signed32;
      int64_t signed64;
      uint32_t unsigned32;
      uint64_t unsigned64;
      double float64;
      const void *ptr;
      char *string8;
      uint16_t *string16;
      int32_t *string32;
   } v;
   struct {
      uint32_t type; /* MSGFMT_ERRNO_SET for MSGFMT_ARG_ERRNO */
      int32_t number;
   } e;
   /* Printed instead of the string when set; null when collected. */
   const char *alternate;
} MsgFmt_Arg;

typedef int MsgFmt_LitFunc(void *clientData, const char *text, int length);
typedef int MsgFmt_SpecFunc(void *clientData, const char *pos, unsigned int posLength, const char *spec,
                            unsigned int specLength);

/* Reports each literal run and each conversion of the format. 0, -2 for a malformed format, or the
 * first negative result of a callback. */
int MsgFmt_ScanFormat(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *format);

/* Collects the arguments of the format into a new array (free with MsgFmt_FreeArgs). On failure the
 * error text, when asked for, describes the problem; it belongs to the calling thread and stays
 * valid until its next call. */
bool MsgFmt_GetArgs(const char *format, va_list va, MsgFmt_Arg **args, int *numArgs, const char **error);
/* The same, laying the array and the copied texts out in the caller's buffer; *bufSize becomes the
 * size used. Nothing is to be freed. */
bool MsgFmt_CollectArgs(const char *format, va_list va, void *buf, size_t *bufSize, MsgFmt_Arg **args, int *numArgs,
                        const char **error);
void MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs);

/* Formats from the records with the library's printf engine (lib/string/strFormat.h): a conversion
 * whose record has another type, a position past numArgs, %n and long-double modifiers fail. A null
 * *buf selects a new buffer (stored in *buf only on success); otherwise the output is cut to
 * size - 1 bytes and terminated. Returns the length of the complete output, or -1. */
int MsgFmt_FormatWithArgs(char **buf, size_t size, const char *format, const MsgFmt_Arg *args, int numArgs);

#ifdef __cplusplus
}
#endif
