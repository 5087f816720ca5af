// Named settings read from files of "name = value" lines, kept as text until asked for with a
// type, then converted once.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MsgList;
typedef struct Dictionary Dictionary;

// Value types; Dictionary_Get returns the address of a value of the type asked for.
enum {
   DICT_ANY = 0,  // text as read, not yet typed (char *)
   DICT_STRING = 1,  // char *
   DICT_BOOL = 2,  // bool
   DICT_LONG = 3,  // int32_t
   DICT_DOUBLE = 4,  // double
   DICT_TRISTATE = 5,  // int32_t: 0 false, 1 true, -1 default
   DICT_INT64 = 6,  // int64_t
};

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);
// Reads "-" as standard input; encodings are numbered as the unicode layer numbers them.
bool Dictionary_Load(Dictionary *dict, const char *path, struct MsgList **msgs);
bool DictionaryLoad(Dictionary *dict, const char *path, bool clear, int defaultEncoding, struct MsgList **msgs);
bool Dictionary_IsDefined(const Dictionary *dict, const char *name);
// pDefault points to a value of the type (a char * for the text types).
void *Dictionary_Get(Dictionary *dict, const void *pDefault, int type, const char *name);
char *Dictionary_GetStringFormat(Dictionary *dict, const char *defaultText, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
