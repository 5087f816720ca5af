// Per-user safe temporary directories and exclusively created temporary files.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new name (allocated) for the attempt number; odd numbers are asked for files, even ones for
// directories.
typedef char *(*File_MakeTempCreateNameFunc)(uint32_t number, void *data);

// The directory (new text) that only the effective user may read or replace, or null. With
// useConf the preference "tmpDirectory" is the first candidate base.
char *File_GetSafeTmpDir(bool useConf);
// Creates a temporary file (answers its descriptor, read-write) or directory (answers 0) in
// directory; -1 on failure with errno set. *path receives the new path.
int File_MakeTempEx2(const char *directory, bool isFile, File_MakeTempCreateNameFunc createName, void *data,
                     char **path);
// A temporary file named prefix followed by a number.
int File_MakeTempEx(const char *directory, const char *prefix, char **path);
// A temporary file: no tag, in the safe temporary directory as "velmor<number>"; an absolute tag,
// beside it with its last component as prefix; a relative tag, in the safe temporary directory
// with the tag as prefix.
int File_MakeTemp(const char *tag, char **path);

// Forgets the remembered safe temporary directory (tests change the candidates).
void FileResetSafeTmpDirCache(void);

#ifdef __cplusplus
}
#endif
