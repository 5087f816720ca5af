/*
 * Implements file locks that work between processes and hosts by means of a directory named after
 * the file with ".lck" added. A contender announces itself with a D directory, writes its ticket
 * into an E file, renames that to an M file and removes the D directory; then it waits until no
 * conflicting M file with an earlier ticket is left. Members whose local process has died are
 * discarded on the way. On the hypervisor kernel a single lock file, held open, takes the place of
 * this protocol. FileLock_Lock returns a token that FileLock_Unlock consumes.
 */
#include "lib/file/fileInt.h"
#include "lib/file/fileLockInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const uint32_t FILELOCK_SIGNATURE = 0x4B434C46;  // "FLCK" in memory order
static const char FILELOCK_SUFFIX[] = ".lck";
// Member files have exactly this size, padded with zeros. A reader takes another size for damage
// and deletes the file, so changing the value breaks locking against processes that use the old
// one.
static const size_t FILELOCK_DATA_SIZE = 512;
// Limits both how long a foreign D directory may linger and how long a contender may keep failing
// to create its own.
static const uint64_t FILELOCK_PROGRESS_DEARTH_MS = 8000;
static const uint32_t FILELOCK_PROGRESS_SAMPLE_MS = 200;
static const int FILELOCK_MAX_WORDS = 16;

// The member path of an implicit read lock: an address that is never a real path.
static char implicitReadToken;

struct FileLockToken {
   uint32_t signature;
   bool portable;
   char *pathName;
   // The portable flag tells which arm is in use. In the portable case the path is heap memory
   // owned by the token, unless it points at implicitReadToken, which must not be freed.
   union {
      char *lockFilePath;  // portable: our member file, or &implicitReadToken
      FileIODescriptor lockFd;  // hypervisor kernel: the open F.lck
   } u;
};

namespace {

// One D directory seen during a scan. The age is the time in milliseconds over which it has been
// watched, and marked says that the latest scan still found it.
struct ActiveLock {
   ActiveLock *next;
   uint32_t age;
   bool marked;
   char *dirName;
};

// The fields of one contender, either the caller's own or one read from a member file. FreeValues
// releases the four char pointers that are not const; lockType points at a literal and dirName is
// borrowed.
struct LockValues {
   char *machineID;
   char *executionID;
   const char *lockType;
   char *locationChecksum;
   char *memberName;
   uint32_t lamportNumber;
   // Only in the own record:
   const char *dirName;
   uint64_t startTimeMs;
   uint32_t maxWaitMs;
   ActiveLock *lockList;
};

typedef int (*ScanVisitor)(LockValues *myValues, LockValues *memberValues);

uint64_t NowMs() { return Hostinfo_MonotonicNanos() / 1000000; }

char *LockPath(const char *dir, const char *name) { return Str_SafeAsprintf(nullptr, "%s/%s", dir, name); }

// Accepts M, D or E, five digits and the suffix, so the shortest match is 10 characters, such as
// "M01234.lck". The scan deletes whatever fails this test, so a new kind of entry must be admitted
// here first.
bool IsLockingName(const char *name) {
   size_t len = strlen(name);
   if (len < 6 + sizeof FILELOCK_SUFFIX - 1) {
      return false;
   }
   if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
      return false;
   }
   for (int i = 1; i <= 5; i++) {
      if (name[i] < '0' || name[i] > '9') {
         return false;
      }
   }
   return strcmp(name + len - (sizeof FILELOCK_SUFFIX - 1), FILELOCK_SUFFIX) == 0;
}

void FreeValues(LockValues *v) {
   free(v->machineID);
   free(v->executionID);
   free(v->locationChecksum);
   free(v->memberName);
}

void FreeLockList(LockValues *v) {
   while (v->lockList != nullptr) {
      ActiveLock *next = v->lockList->next;
      free(v->lockList->dirName);
      free(v->lockList);
      v->lockList = next;
   }
}

// Creates a directory that everyone may enter, whatever the process umask: the umask is shared
// by all threads, so the mode is set on the new directory rather than by clearing the umask.
int MakeOpenDirectory(const char *path) {
   int err = FileCreateDirectory(path, 0777);
   if (err == 0) {
      chmod(path, 0777);
   }
   return err;
}

}  // namespace

/* Identities. */

const char *FileLockGetMachineID(void) {
   // The static initializer runs once, even with several threads calling, and the copied string is
   // kept for the life of the process. Callers must not free it.
   static const char *machineID = [] {
      uint32_t hash = 0;
      uint64_t hardwareID = 0;
      Hostinfo_MachineID(&hash, &hardwareID);
      uint8_t raw[12];
      // Shifting fixes the byte order, so the ID does not depend on the endianness of the host.
      // The 12 bytes encode to 16 characters, which leaves room in the buffer.
      for (int i = 0; i < 4; i++) raw[i] = (uint8_t)(hash >> (8 * i));
      for (int i = 0; i < 8; i++) raw[4 + i] = (uint8_t)(hardwareID >> (8 * i));
      char encoded[32];
      VERIFY(Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, nullptr));
      for (char *p = encoded; *p != '\0'; p++) {
         if (*p == '/') {
            *p = '-';  // the ID appears in file contents split at blanks, never as a path
         }
      }
      return (const char *)Util_SafeStrdup(encoded);
   }();
   return machineID;
}

// Names a process by ID, start time and command, so that a reused process ID can be told apart. A
// line beginning "1234 (my app) S" whose field 22 is 5678 gives "1234-5678(my_app)". If the line
// can't be read or parsed the result is "1234-0", and if the process doesn't exist it is null. The
// caller frees the string.
char *FileLockGetExecutionIDOf(int pid) {
   if (Hostinfo_ProcessExists(pid) == 0) {
      return nullptr;
   }
   char path[64];
   Str_Snprintf(path, sizeof path, "/proc/%d/stat", pid);
   char line[1024];
   size_t got = 0;
   FileIODescriptor fd;
   if (FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
      FileIOResult r = FileIO_Read(&fd, line, sizeof line - 1, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_EOF) {
         got = 0;
      }
      FileIO_Close(&fd);
   }
   line[got] = '\0';
   char *nl = strchr(line, '\n');
   if (nl != nullptr) {
      *nl = '\0';
   }

   char *open = strstr(line, " (");
   // The last parenthesis is taken because the command itself may contain some.
   char *close = strrchr(line, ')');
   if (got == 0 || open == nullptr || close == nullptr || close < open || close[1] != ' ') {
      return Str_SafeAsprintf(nullptr, "%d-0", pid);
   }
   // Fields 3 to 22 follow the command; the start time is the last of them.
   char *fields = close + 2;
   const char *startTime = nullptr;
   size_t startLen = 0;
   int count = 0;
   for (char *p = fields; *p != '\0' && count < 20;) {
      while (*p == ' ') p++;
      if (*p == '\0') break;
      char *end = p;
      while (*end != '\0' && *end != ' ') end++;
      count++;
      if (count == 20) {
         startTime = p;
         startLen = (size_t)(end - p);
      }
      p = end;
   }
   if (count < 20) {
      return Str_SafeAsprintf(nullptr, "%d-0", pid);
   }
   size_t commandLen = (size_t)(close - open);  // from '(' to ')' inclusive
   char command[65];
   // Longer commands keep their first 63 characters, the opening parenthesis included, and get a
   // closing one, for 64 in all.
   if (commandLen > 64) {
      memcpy(command, open + 1, 63);
      command[63] = ')';
      command[64] = '\0';
   } else {
      memcpy(command, open + 1, commandLen);
      command[commandLen] = '\0';
   }
   for (char *p = command; *p != '\0'; p++) {
      // Member files are split at blanks, so a blank inside the ID would shift the words after it.
      if (*p == ' ') *p = '_';
   }
   return Str_SafeAsprintf(nullptr, "%.*s-%.*s%s", (int)(open - line), line, (int)startLen, startTime, command);
}

char *FileLockGetExecutionID(void) { return FileLockGetExecutionIDOf(getpid()); }

// Reads "1234-5678(my_app)" as 1234 and 5678. A bare "1234" also parses, with start time 0
// standing for unknown. Without a leading number the result is false and pid stays unset.
static bool ParseExecutionID(const char *executionID, int *pid, unsigned long *startTime) {
   if (sscanf(executionID, "%d-%lu", pid, startTime) == 2) {
      return true;
   }
   *startTime = 0;
   return sscanf(executionID, "%d", pid) == 1;
}

// Tells whether the process behind an ID of this host still runs. Where there is doubt the answer
// is yes, since a wrong no would delete the lock of a live process: an ID that can't be parsed
// counts as valid, and a start time of 0 on either side matches anything. A stored 1234-5678
// against a current 1234-9999 is invalid, because the process ID has been reused.
bool FileLockValidExecutionID(const char *executionID) {
   int pid;
   unsigned long storedStart;
   if (!ParseExecutionID(executionID, &pid, &storedStart) || pid < 0) {
      Log_Warning("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID", executionID);
      return true;
   }
   char *current = FileLockGetExecutionIDOf(pid);
   if (current == nullptr) {
      return false;
   }
   int currentPid;
   unsigned long currentStart = 0;
   ParseExecutionID(current, &currentPid, &currentStart);
   free(current);
   return storedStart == 0 || currentStart == 0 || storedStart == currentStart;
}

static bool OldMachineIDMatch(const char *ours, const char *theirs) {
   if (strncmp(theirs, "uuid=", 5) == 0) {
      return false;  // an ID of that older form never names this host
   }
   return strcmp(ours, theirs) == 0;
}

// Hashes the text of the directory path, starting at 5381 and wrapping at 32 bits, so "a" gives
// 5381 * 33 + 97 = 177670. A member that carries a different value was written under another path.
static char *LocationChecksum(const char *dirName) {
   uint32_t h = 5381;
   for (const unsigned char *p = (const unsigned char *)dirName; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return Str_SafeAsprintf(nullptr, "%u", h);
}

// Orders contenders by ticket and, for equal tickets, by name: with ticket 3 on both sides
// M00010.lck goes before M00020.lck. Contenders that scan at the same moment can draw the same
// ticket, so the tie-break is needed for them to agree on one order. A member does not precede
// itself.
bool FileLockMemberPrecedes(uint32_t number, const char *name, uint32_t otherNumber, const char *otherName) {
   // Member names are ASCII, so a byte comparison orders them as code points do.
   return number < otherNumber || (number == otherNumber && strcmp(name, otherName) < 0);
}

// Polling slows down as the wait grows. After 5000 ms the range is 250 to 500 ms, and from 20
// seconds on it stays at 1000 to 2000 ms.
void FileLockSleepRange(uint64_t elapsedMs, uint32_t *minMs, uint32_t *maxMs) {
   if (elapsedMs <= 2000) {
      *minMs = 50;
      *maxMs = 100;
   } else if (elapsedMs >= 20000) {
      *minMs = 1000;
      *maxMs = 2000;
   } else {
      *maxMs = (uint32_t)(elapsedMs / 10);
      *minMs = *maxMs / 2;
   }
}

// Sleeps once, or returns EAGAIN without sleeping when the time is used up. The limit is tested
// before the sleep, so a wait can run over it by one sleep.
static int FileLockSleeper(LockValues *my) {
   uint64_t elapsed = NowMs() - my->startTimeMs;
   if (my->maxWaitMs != FILELOCK_WAIT_FOREVER && elapsed >= my->maxWaitMs) {
      return EAGAIN;
   }
   uint32_t lo, hi;
   FileLockSleepRange(elapsed, &lo, &hi);
   FileSleeper(lo, hi);
   return 0;
}

/* Files of the lock directory. */

static int FileLockRemoveLockingFile(const char *dirName, const char *name) {
   char *path = LockPath(dirName, name);
   int err = FileDeletion(path);
   // Another process may have discarded the same file first, which is as good as having removed it
   // here.
   if (err == ENOENT) {
      err = 0;
   } else if (err != 0) {
      Log_Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path, Err_ErrnoText(err));
   }
   free(path);
   return err;
}

// Splits at runs of blanks; false when there are more than the allowed words.
static bool SplitWords(char *line, char **argv, int *argc) {
   *argc = 0;
   // Blanks are overwritten in place and argv points into the line, so the buffer must outlive the
   // words. Splitting ends at the first zero byte, which leaves out the padding of a member file.
   for (char *p = line; *p != '\0';) {
      while (*p == ' ') *p++ = '\0';
      if (*p == '\0') break;
      if (*argc == FILELOCK_MAX_WORDS) {
         return false;
      }
      argv[(*argc)++] = p;
      while (*p != '\0' && *p != ' ') p++;
   }
   return true;
}

// The first five words are machine ID, execution ID, ticket, lock type and start time. Those after
// them must have the form key=value with neither side empty.
static bool ValidOptionalArgs(char **argv, int argc) {
   for (int i = 5; i < argc; i++) {
      const char *eq = strchr(argv[i], '=');
      if (eq == nullptr || eq == argv[i] || eq[1] == '\0') {
         return false;
      }
   }
   return true;
}

// Reads one member file into values. On 0 the caller owns the strings and releases them with
// FreeValues; on an error values is left untouched. ENOENT covers both a file that was gone and a
// damaged one deleted here, so the scan can pass over either.
static int FileLockMemberValues(const char *dirName, const char *name, LockValues *values) {
   const char *fn = "FileLockMemberValues";
   char *path = LockPath(dirName, name);
   char buffer[FILELOCK_DATA_SIZE + 1];
   // Declared out here because argv may point into it until the values have been copied.
   char copy[2 * (FILELOCK_DATA_SIZE + 1)];
   char *argv[FILELOCK_MAX_WORDS];
   int argc = 0;
   bool corrupt = false;
   int err = 0;
   FileIODescriptor fd;

   FileIOResult r = FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      err = errno;
      if (err != ENOENT) {
         Log_Warning("FILE: %s open failure on '%s': %s\n", fn, path, Err_ErrnoText(err));
      }
      free(path);
      return err;
   }
   int64_t size = FileIO_GetSize(&fd);
   if (size == -1) {
      err = errno;
      if (err != ENOENT) {
         Log_Warning("FILE: %s file size failure on '%s': %s\n", fn, path, Err_ErrnoText(err));
      }
      FileIO_Close(&fd);
      free(path);
      return err;
   }
   if ((uint64_t)size != FILELOCK_DATA_SIZE) {
      Log_Warning("FILE: %s file '%s': size %lu, required size %zd\n", fn, path, (unsigned long)size,
                  (ssize_t)FILELOCK_DATA_SIZE);
      FileIO_Close(&fd);
      corrupt = true;
   } else {
      size_t got = 0;
      r = FileIO_Read(&fd, buffer, FILELOCK_DATA_SIZE, &got);
      // Saved before the close, which can change errno.
      err = errno;
      FileIO_Close(&fd);
      if (r != FILEIO_SUCCESS && r != FILEIO_EOF) {
         Log_Warning("FILE: %s read failure on '%s': %s\n", fn, path, Err_ErrnoText(err));
         free(path);
         return err;
      }
      if (got != FILELOCK_DATA_SIZE) {
         Log_Warning("FILE: %s read length issue on '%s': %zd and %zd\n", fn, path, (ssize_t)got,
                     (ssize_t)FILELOCK_DATA_SIZE);
         free(path);
         return EIO;
      }
      buffer[FILELOCK_DATA_SIZE] = '\0';

      corrupt = !SplitWords(buffer, argv, &argc) || argc < 5 || !ValidOptionalArgs(argv, argc);
      // With the process ID alone in the second word, "host 1234 7 X 5678 lc=99" is rebuilt as
      // "host 1234-5678 7 X 5678 lc=99" and split again, so the code below sees one format.
      if (!corrupt && argc == 6 && strpbrk(argv[1], "-()") == nullptr) {
         // An older writer kept the start time apart from the execution ID.
         Str_Snprintf(copy, sizeof copy, "%s %s-%s %s %s %s %s", argv[0], argv[1], argv[4], argv[2], argv[3], argv[4],
                      argv[5]);
         corrupt = !SplitWords(copy, argv, &argc) || argc < 5 || !ValidOptionalArgs(argv, argc);
      }
      unsigned int number = 0;
      if (!corrupt &&
          (sscanf(argv[2], "%u", &number) != 1 || (strcmp(argv[3], "S") != 0 && strcmp(argv[3], "X") != 0))) {
         corrupt = true;
      }
      if (!corrupt) {
         values->machineID = Util_SafeStrdup(argv[0]);
         values->executionID = Util_SafeStrdup(argv[1]);
         values->lamportNumber = number;
         values->lockType = strcmp(argv[3], "S") == 0 ? "S" : "X";
         values->locationChecksum = nullptr;
         for (int i = 5; i < argc; i++) {
            if (strncmp(argv[i], "lc=", 3) == 0) {
               // If the key is repeated the last value wins, and the earlier copy must be freed.
               free(values->locationChecksum);
               values->locationChecksum = Util_SafeStrdup(argv[i] + 3);
            }
         }
         values->memberName = Util_SafeStrdup(name);
         free(path);
         return 0;
      }
   }

   Log_Warning("FILE: %s removing problematic lock file '%s'\n", fn, path);
   // Still zero when the size was wrong, as the contents were not read in that case.
   if (argc > 0) {
      Log_Info("FILE: %s '%s' contents are:\n", fn, path);
      for (int i = 0; i < argc; i++) {
         Log_Info("FILE: %s %s argv[%u]: '%s'\n", fn, path, (unsigned)i, argv[i]);
      }
   }
   FileDeletion(path);
   free(path);
   return ENOENT;  // treated as a member that vanished
}

// Goes over the directory in two passes. The first deletes names that don't fit and, if track is
// set, records the D directories in my->lockList. The second hands the members to the visitor, but
// only if that list is empty. A non-empty list on return therefore tells FileLockScanner to come
// again.
static int FileLockScanDirectory(LockValues *my, ScanVisitor visitor, bool track) {
   const char *fn = "FileLockScanDirectory";
   const char *dirName = my->dirName;
   char **names = nullptr;
   int count = File_ListDirectory(dirName, &names);
   if (count < 0) {
      Log_Info("FILE: %s: Could not read the directory '%s': %d\n", fn, dirName, errno);
      return EDOM;
   }
   int err = 0;
   for (int i = 0; i < count && err == 0; i++) {
      if (!IsLockingName(names[i])) {
         Log_Info("FILE: %s discarding %s from %s'; invalid file name.\n", fn, names[i], dirName);
         err = FileLockRemoveLockingFile(dirName, names[i]);
         free(names[i]);
         names[i] = nullptr;
      } else if (names[i][0] == 'D') {
         if (track) {
            char *path = LockPath(dirName, names[i]);
            ActiveLock *node = my->lockList;
            // A directory known from an earlier scan keeps its node, and with it the age collected
            // so far.
            while (node != nullptr && strcmp(node->dirName, path) != 0) {
               node = node->next;
            }
            if (node == nullptr) {
               node = (ActiveLock *)Util_SafeCalloc(1, sizeof *node);
               node->dirName = path;
               node->next = my->lockList;
               my->lockList = node;
            } else {
               free(path);
            }
            node->marked = true;
         }
         free(names[i]);
         names[i] = nullptr;
      }
   }

   // Nobody's turn is decided while a contender is still choosing its ticket.
   for (int i = 0; i < count && err == 0 && my->lockList == nullptr; i++) {
      const char *name = names[i];
      // Null entries were dealt with in the first pass. An E file may still be half written, so it
      // is not read.
      if (name == nullptr || name[0] == 'E') {
         continue;
      }
      // The own record is already in memory. Passing the same pointer twice lets a visitor
      // recognize it.
      if (strcmp(name, my->memberName) == 0) {
         err = visitor(my, my);
         continue;
      }
      LockValues member = {};
      int e = FileLockMemberValues(dirName, name, &member);
      if (e == ENOENT) {
         continue;
      }
      if (e != 0) {
         err = e;
         break;
      }
      const char *reason = nullptr;
      char *reasonText = nullptr;
      // Process IDs mean something only on their own host, so members of other machines are not
      // tested for a dead owner.
      if (OldMachineIDMatch(my->machineID, member.machineID)) {
         if (!FileLockValidExecutionID(member.executionID)) {
            reasonText = Str_SafeAsprintf(nullptr, "invalid executionID %s.", member.executionID);
            reason = reasonText;
         } else if (strcmp(member.executionID, my->executionID) == 0 && member.locationChecksum != nullptr &&
                    strcmp(member.locationChecksum, my->locationChecksum) != 0) {
            reason = "lock file has been moved.";
         }
      }
      if (reason != nullptr) {
         Log_Info("FILE: %s discarding %s from %s': %s\n", fn, name, dirName, reason);
         err = FileLockRemoveLockingFile(dirName, name);
      } else {
         err = visitor(my, &member);
      }
      free(reasonText);
      FreeValues(&member);
   }
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   return err;
}

// Repeats the scan every 200 ms until no D directory is left or an error occurs. A directory that
// stays gains 200 ms per round and is discarded once its age exceeds 8000, which is in the 42nd
// scan, after about 8.2 seconds. With track false the list stays empty and one scan is enough.
static int FileLockScanner(LockValues *my, ScanVisitor visitor, bool track) {
   FreeLockList(my);
   for (;;) {
      int err = FileLockScanDirectory(my, visitor, track);
      if (err != 0 || my->lockList == nullptr) {
         FreeLockList(my);
         return err;
      }
      ActiveLock **link = &my->lockList;
      while (*link != nullptr) {
         ActiveLock *node = *link;
         bool drop;
         if (node->marked && node->age > FILELOCK_PROGRESS_DEARTH_MS) {
            // A contender that never finished choosing its ticket: it died meanwhile.
            Log_Info("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", node->dirName, my->dirName);
            // The three names of a contender differ in their first letter, so the path ending in
            // D01234.lck yields those of M01234.lck and E01234.lck. Both are deleted so that the
            // dead contender leaves no ticket behind.
            char *other = Util_SafeStrdup(node->dirName);
            char *d = strrchr(other, 'D');
            *d = 'M';
            FileDeletion(other);
            *d = 'E';
            FileDeletion(other);
            free(other);
            FileRemoveDirectory(node->dirName);
            drop = true;
         } else if (node->marked) {
            node->age += FILELOCK_PROGRESS_SAMPLE_MS;
            node->marked = false;
            drop = false;
         } else {
            // Not found by the latest scan, so its owner has finished or given up.
            drop = true;
         }
         if (drop) {
            *link = node->next;
            free(node->dirName);
            free(node);
         } else {
            link = &node->next;
         }
      }
      // Reached even when the last node was dropped, because the members have not been visited yet
      // and need another scan.
      FileSleeper(FILELOCK_PROGRESS_SAMPLE_MS, FILELOCK_PROGRESS_SAMPLE_MS);
   }
}

// Raises the own number to the highest one found. With tickets 3 and 7 present it ends at 7, and
// the caller then adds one to get 8.
static int FileLockNumberScan(LockValues *my, LockValues *member) {
   if (member->lamportNumber > my->lamportNumber) {
      my->lamportNumber = member->lamportNumber;
   }
   return 0;
}

// Blocks on one member until its file vanishes or its process on this host is found dead. It
// returns at once for the own record, for a member that comes later, and for two shared locks,
// which don't exclude each other. Visiting the members one after another is enough, since
// newcomers that scan after this ticket is published draw a higher one.
static int FileLockWaitForPossession(LockValues *my, LockValues *member) {
   const char *fn = "FileLockWaitForPossession";
   if (member == my ||
       !FileLockMemberPrecedes(member->lamportNumber, member->memberName, my->lamportNumber, my->memberName) ||
       (strcmp(member->lockType, "X") != 0 && strcmp(my->lockType, "X") != 0)) {
      return 0;
   }
   char *path = LockPath(my->dirName, member->memberName);
   bool thisHost = OldMachineIDMatch(my->machineID, member->machineID);
   int err;
   for (;;) {
      // A limit of zero means a single try, so it fails without sleeping and, further down,
      // without logging a time-out.
      if (my->maxWaitMs == 0) {
         err = EAGAIN;
         break;
      }
      err = FileLockSleeper(my);
      if (err != 0) {
         break;
      }
      struct stat st;
      if (Posix_Stat(path, &st) != 0) {
         err = errno;
         if (err == ENOENT) {
            err = 0;
         }
         free(path);
         return err;
      }
      if (thisHost && !FileLockValidExecutionID(member->executionID)) {
         Log_Warning("FILE: %s discarding file '%s'; invalid executionID.\n", fn, path);
         err = FileLockRemoveLockingFile(my->dirName, member->memberName);
         free(path);
         return err;
      }
   }
   if (err == EAGAIN && my->maxWaitMs != 0) {
      if (thisHost) {
         Log_Info("FILE: %s timeout on '%s' due to a local process '%s'\n", fn, path, member->executionID);
      } else {
         Log_Info("FILE: %s timeout on '%s' due to another machine '%s'\n", fn, path, member->machineID);
      }
   }
   free(path);
   return err;
}

/* Acquisition. */

static int FileLockCreateEntryDirectory(LockValues *my, char **entryDirectory, char **memberFilePath) {
   const char *fn = "FileLockCreateEntryDirectory";
   const char *dirName = my->dirName;
   for (;;) {
      struct stat st;
      if (Posix_Stat(dirName, &st) != 0) {
         int err = errno;
         if (err != ENOENT) {
            Log_Warning("FILE: %s stat failure on '%s': %s\n", fn, dirName, Err_ErrnoText(err));
            return err;
         }
         err = MakeOpenDirectory(dirName);
         // EEXIST means that another contender created it in between. The loop then checks again
         // what is there.
         if (err != 0 && err != EEXIST) {
            Log_Warning("FILE: %s creation failure on '%s': %s\n", fn, dirName, Err_ErrnoText(err));
            return err;
         }
         continue;
      }
      if (S_ISREG(st.st_mode)) {
         Log_Info("FILE: %s: '%s' exists; an old style lock file?\n", fn, dirName);
         return EBUSY;
      }
      if (!S_ISDIR(st.st_mode)) {
         if (FileDeletion(dirName) != 0) {
            Log_Warning("FILE: %s: '%s' exists and is not a directory.\n", fn, dirName);
            return ENOTDIR;
         }
         continue;
      }

      // At most 65535, so five digits are enough and the name has 10 characters.
      unsigned number = (FileSimpleRandom() >> 8) & 0xFFFF;
      char name[16];
      Str_Snprintf(name, sizeof name, "D%05u%s", number, FILELOCK_SUFFIX);
      char *entry = LockPath(dirName, name);
      name[0] = 'M';
      char *member = LockPath(dirName, name);
      int err = MakeOpenDirectory(entry);
      if (err == 0) {
         // Creating the directory reserves the number among contenders, but an established member
         // has already removed its own D directory. Its M file has to be looked for separately, or
         // the later rename could replace it.
         if (!File_Exists(member)) {
            free(my->memberName);
            my->memberName = Util_SafeStrdup(name);
            *entryDirectory = entry;
            *memberFilePath = member;
            return 0;
         }
         err = FileRemoveDirectory(entry);
         if (err != 0) {
            Log_Warning("FILE: %s unable to remove '%s': %s\n", fn, entry, Err_ErrnoText(err));
            free(entry);
            free(member);
            return err;
         }
      } else if (err != EEXIST && err != ENOENT) {
         Log_Warning("FILE: %s creation failure on '%s': %s\n", fn, entry, Err_ErrnoText(err));
         free(entry);
         free(member);
         return err;
      }
      free(entry);
      free(member);
      // Reached when the number was taken, or when the last holder removed the lock directory
      // after the check above. Both are worth a retry, up to 8 seconds from the start of the
      // request.
      if (NowMs() - my->startTimeMs > FILELOCK_PROGRESS_DEARTH_MS) {
         Log_Warning("FILE: %s lack of progress on '%s'\n", fn, dirName);
         return EBUSY;
      }
   }
}

// Draws a ticket and publishes it. The order matters: the D directory has to stay until the M file
// is in place, because other contenders skip E files and would otherwise decide their turn without
// seeing this ticket.
static int FileLockCreateMemberFile(LockValues *my, const char *entryDirectory, const char *memberFilePath) {
   const char *fn = "FileLockCreateMemberFile";
   char *entryFile = Util_SafeStrdup(memberFilePath);
   // Overwrites the first letter of the file name, found by counting back the length of the member
   // name from the end of the path.
   entryFile[strlen(entryFile) - strlen(my->memberName)] = 'E';
   FileIODescriptor fd;
   FileIOResult r =
      FileIOCreateRetry(&fd, entryFile, FILEIO_ACCESS_WRITE | FILEIO_ACCESS_NOFOLLOW, FILEIO_OPEN_CREATE_SAFE, 0644, 0);
   if (r != FILEIO_SUCCESS) {
      int err = errno;
      FileRemoveDirectory(entryDirectory);
      FileRemoveDirectory(my->dirName);
      free(entryFile);
      return err;
   }

   // Tracking is off because the own D directory is still present and would be waited for like any
   // other.
   int err = FileLockScanner(my, FileLockNumberScan, false);
   if (err != 0) {
      FileIO_Close(&fd);
      FileDeletion(entryFile);
      FileRemoveDirectory(entryDirectory);
      FileRemoveDirectory(my->dirName);
      free(entryFile);
      return err;
   }
   my->lamportNumber++;

   int pid;
   unsigned long startTime = 0;
   if (!ParseExecutionID(my->executionID, &pid, &startTime)) {
      startTime = 0;
   }
   char buffer[FILELOCK_DATA_SIZE];
   // Zeros fill the record up to its fixed size and end the last word for the reader.
   memset(buffer, 0, sizeof buffer);
   Str_Snprintf(buffer, sizeof buffer, "%s %s %u %s %lu lc=%s", my->machineID, my->executionID, my->lamportNumber,
                my->lockType, startTime, my->locationChecksum);
   size_t written = 0;
   r = FileIO_Write(&fd, buffer, sizeof buffer, &written);
   err = r == FILEIO_SUCCESS ? 0 : errno;
   if (r != FILEIO_SUCCESS) {
      Log_Warning("FILE: %s write of '%s' failed: %s\n", fn, entryFile, Err_ErrnoText(err));
   }
   if (FileIO_Close(&fd) != FILEIO_SUCCESS) {
      // The first error is the one reported, so a failed close does not hide a failed write.
      if (err == 0) {
         err = errno;
      }
      Log_Warning("FILE: %s close of '%s' failed: %s\n", fn, entryFile, Err_ErrnoText(errno));
   }
   if (err == 0 && written != sizeof buffer) {
      Log_Warning("FILE: %s write length issue on '%s': %zd and %zd\n", fn, entryFile, (ssize_t)written,
                  (ssize_t)sizeof buffer);
      err = EIO;
   }
   if (err == 0) {
      // The record gets its M name once it has been written and closed in full, so other
      // contenders don't find a partial one under that name.
      err = FileRename(entryFile, memberFilePath);
      if (err != 0) {
         Log_Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", fn, entryFile, memberFilePath,
                     Err_ErrnoText(err));
      }
   }
   if (err == 0) {
      err = FileRemoveDirectory(entryDirectory);
   }
   if (err != 0) {
      // The entry directory may stay: others discard it once it has made no progress for long.
      FileDeletion(entryFile);
      FileDeletion(memberFilePath);
      FileRemoveDirectory(my->dirName);
   }
   free(entryFile);
   return err;
}

// Runs the whole directory protocol for one request. A null result with *error at 0 means that the
// time ran out; other failures leave their code there.
static FileLockToken *FileLockIntrinsicPortable(const char *pathName, bool exclusive, uint32_t maxWaitMs, int *error) {
   LockValues my = {};
   char *dirName = Str_SafeAsprintf(nullptr, "%s%s", pathName, FILELOCK_SUFFIX);
   my.machineID = Util_SafeStrdup(FileLockGetMachineID());
   my.executionID = FileLockGetExecutionID();
   if (my.executionID == nullptr) {
      my.executionID = Str_SafeAsprintf(nullptr, "%d-0", (int)getpid());
   }
   my.lockType = exclusive ? "X" : "S";
   my.lamportNumber = 0;
   my.locationChecksum = LocationChecksum(dirName);
   // An empty heap string, since the name is freed and replaced once a number has been claimed.
   my.memberName = Util_SafeStrdup("");
   my.dirName = dirName;
   my.startTimeMs = NowMs();
   my.maxWaitMs = maxWaitMs;

   FileLockToken *token = nullptr;
   char *entryDirectory = nullptr;
   char *memberFilePath = nullptr;
   int err = FileLockCreateEntryDirectory(&my, &entryDirectory, &memberFilePath);
   if (err != 0) {
      // Limited to shared locks. An exclusive request goes with the wish to write, so there the
      // error is passed on.
      if (!exclusive && (err == EACCES || err == EROFS)) {
         // Read-only media: nobody can write there, so reading is safe without a member file.
         Log_Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S", pathName);
         token = (FileLockToken *)Util_SafeCalloc(1, sizeof *token);
         token->signature = FILELOCK_SIGNATURE;
         token->portable = true;
         token->pathName = Util_SafeStrdup(pathName);
         token->u.lockFilePath = &implicitReadToken;
         err = 0;
      }
   } else {
      err = FileLockCreateMemberFile(&my, entryDirectory, memberFilePath);
      if (err == 0) {
         // Tracking is on now: a contender still choosing may end up with the same or a lower
         // number, so its D directory must go before the turn can be decided.
         err = FileLockScanner(&my, FileLockWaitForPossession, true);
         if (err == 0) {
            token = (FileLockToken *)Util_SafeCalloc(1, sizeof *token);
            token->signature = FILELOCK_SIGNATURE;
            token->portable = true;
            token->pathName = Util_SafeStrdup(pathName);
            token->u.lockFilePath = memberFilePath;
            // The token owns the path from here on, and the null keeps the cleanup below from
            // freeing it.
            memberFilePath = nullptr;
         } else {
            // Leave no member behind: a live process's member would hold everyone else off.
            FileDeletion(memberFilePath);
            FileRemoveDirectory(dirName);
            if (err == EAGAIN) {
               err = 0;  // reported as a time-out by the caller
            }
         }
      }
   }
   free(entryDirectory);
   free(memberFilePath);
   FreeLockList(&my);
   FreeValues(&my);
   free(dirName);
   *error = err;
   return token;
}

// Here the open lock file is the lock: the descriptor stays in the token until FileLock_Unlock
// closes it. The access bits ask for a mandatory lock, opened for writing if exclusive and for
// reading if shared.
static FileLockToken *FileLockIntrinsicKernel(const char *pathName, bool exclusive, int *error) {
   FileLockToken *token = (FileLockToken *)Util_SafeCalloc(1, sizeof *token);
   token->signature = FILELOCK_SIGNATURE;
   token->portable = false;
   token->pathName = Util_SafeStrdup(pathName);
   char *lockFile = Str_SafeAsprintf(nullptr, "%s%s", pathName, FILELOCK_SUFFIX);
   uint32_t access = (exclusive ? FILEIO_ACCESS_WRITE : FILEIO_ACCESS_READ) | FILEIO_ACCESS_MANDATORY_LOCK;
   FileIOResult r = FileIOCreateRetry(&token->u.lockFd, lockFile, access, FILEIO_OPEN_CREATE, 0600, 0);
   free(lockFile);
   if (r != FILEIO_SUCCESS) {
      *error = errno;
      free(token->pathName);
      free(token);
      return nullptr;
   }
   *error = 0;
   return token;
}

// Builds the path from which the lock directory gets its name, so contenders meet only if they
// arrive at the same text. A plain "f" becomes "./f", and a full path with an empty directory part
// becomes "/f". The result is null if the directory can't be resolved.
static char *FileLockNormalizePath(const char *filePath) {
   char *dir = nullptr;
   char *name = nullptr;
   File_GetPathName(filePath, &dir, &name);
   char *result = nullptr;
   if (*dir != '\0') {
      char *full = File_FullPath(dir);
      if (full != nullptr) {
         result = Str_SafeAsprintf(nullptr, "%s/%s", full, name);
         free(full);
      }
   } else {
      result = Str_SafeAsprintf(nullptr, "%s/%s", File_IsFullPath(filePath) ? "" : ".", name);
   }
   free(dir);
   free(name);
   return result;
}

static void FileLockReport(int err, MsgList **msgs) {
   MsgList_Append(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has occurred: %s.", err,
                  Err_ErrnoText(err));
}

// Returns a token, or null with a nonzero *error and a message appended to msgs. A null or
// unresolvable path gives EINVAL. A nonzero readOnly asks for a shared lock.
FileLockToken *FileLock_Lock(const char *filePath, int readOnly, uint32_t maxWaitMs, int *error, MsgList **msgs) {
   int err = 0;
   FileLockToken *token = nullptr;
   char *normalized = filePath == nullptr ? nullptr : FileLockNormalizePath(filePath);
   if (normalized == nullptr) {
      err = EINVAL;
   } else if (Hostinfo_IsHypervisorKernel()) {
      token = FileLockIntrinsicKernel(normalized, !readOnly, &err);
   } else {
      token = FileLockIntrinsicPortable(normalized, !readOnly, maxWaitMs, &err);
   }
   free(normalized);
   if (token == nullptr) {
      // The portable path reports a time-out as no token and no error, which becomes EAGAIN here.
      if (err == 0) {
         err = EAGAIN;
      }
      FileLockReport(err, msgs);
   }
   *error = err;
   return token;
}

// Releases the lock and frees the token even when a step fails, so the caller must not use or
// unlock it again. The result is true if no error was recorded.
int FileLock_Unlock(FileLockToken *token, int *error, MsgList **msgs) {
   VERIFY(token != nullptr && token->signature == FILELOCK_SIGNATURE);
   int err = 0;
   if (token->portable) {
      // An implicit read lock left nothing on disk, so there is nothing to delete.
      if (token->u.lockFilePath != &implicitReadToken) {
         err = FileDeletion(token->u.lockFilePath);
         char *dir = nullptr;
         File_GetPathName(token->u.lockFilePath, &dir, nullptr);
         FileRemoveDirectory(dir);  // fails while other members remain
         free(dir);
         free(token->u.lockFilePath);
      }
   } else {
      // The name belongs to the descriptor that is about to be closed, and the deletion afterwards
      // still needs it.
      char *lockFile = Util_SafeStrdup(token->u.lockFd.fileName);
      if (FileIO_Close(&token->u.lockFd) != FILEIO_SUCCESS) {
         err = errno;
      }
      int e = FileDeletion(lockFile);
      // A lock file that is busy or already gone does not make the release fail, and an earlier
      // close error takes priority over a deletion error.
      if (err == 0 && e != EBUSY && e != ENOENT) {
         err = e;
      }
      free(lockFile);
   }
   token->signature = 0;
   free(token->pathName);
   free(token);
   if (err != 0) {
      FileLockReport(err, msgs);
   }
   *error = err;
   return err == 0;
}
