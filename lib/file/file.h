// Paths, attributes and whole-file operations on UTF-8 names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
   FILE_TYPE_BLOCKDEVICE = 2,
   FILE_TYPE_CHARDEVICE = 3,
   FILE_TYPE_SYMLINK = 4,
   FILE_TYPE_UNCERTAIN = 7,
};

typedef struct FileData {
   uint64_t fileAccessTime;
   uint64_t fileCreationTime;  // change time
   uint64_t fileModificationTime;
   uint64_t fileSize;
   int fileType;
   int fileMode;
   int fileOwner;
   int fileGroup;
} FileData;

// Access test bits of FileAccess.
enum {
   FILEACCESS_READ = 1,
   FILEACCESS_WRITE = 2,
   FILEACCESS_EXEC = 4,
   FILEACCESS_EXISTS = 8,
};

typedef struct WalkDirContextImpl *WalkDirContext;

void File_SplitName(const char *path, char **volume, char **directory, char **base);
void File_GetPathName(const char *path, char **directory, char **base);
char *File_StripSlashes(const char *path);
char *File_PathJoin(const char *dirName, const char *baseName);
int File_IsFullPath(const char *path);
char *File_Cwd(const char *drive);
char *File_FullPath(const char *path);
char *File_ReplaceBaseName(const char *path, const char *newName, const char *newExtension);

int FileAttributes(const char *path, FileData *data);
int FileAccess(const char *path, int mode);
int File_Exists(const char *path);
int File_IsDirectory(const char *path);
int File_IsSymLink(const char *path);
int64_t File_GetSize(const char *path);
int64_t File_GetModTime(const char *path);
uint64_t File_GetFreeSpace(const char *path, int doNotAscend);
uint64_t File_GetCapacity(const char *path);

int FileCreateDirectory(const char *path, int mode);
int File_CreateDirectoryEx(const char *path, int mode);
int File_CreateDirectory(const char *path);
int File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmostCreated);
int File_CreateDirectoryHierarchy(const char *path, char **topmostCreated);
int FileDeletion(const char *path);  // removes a symbolic link itself, never its target
int File_Unlink(const char *path);
int File_UnlinkIfExists(const char *path);
int FileRemoveDirectory(const char *path);
int File_DeleteEmptyDirectory(const char *path);
int File_DeleteDirectoryTree(const char *path);
int FileRename(const char *from, const char *to);

WalkDirContext File_WalkDirectoryStart(const char *path);
int File_WalkDirectoryNext(WalkDirContext walk, char **name);
void File_WalkDirectoryEnd(WalkDirContext walk);
int File_ListDirectory(const char *path, char ***names);

int File_Copy(const char *source, const char *destination, int overwrite);
int File_Move(const char *source, const char *destination, int *renamed);
int File_Replace(const char *oldName, const char *newName);

uint32_t FileSimpleRandom(void);
uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs);

#ifdef __cplusplus
}
#endif
