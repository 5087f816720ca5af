/*
 * Formats messages and passes them line by line to stderr and the registered outputs, or keeps
 * them in a ring while the outputs cannot take them. Log_VLevel filters by level and formats
 * without the facility lock, then takes it to dispatch or store. Registering the first output
 * replays the ring, and later messages replay whatever has gathered before they are dispatched. A
 * custom output releases the lock around its callback, so the replaying flag and the lock depth
 * decide whether a message may go out directly.
 */
#include "lib/log/log.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "lib/log/logInt.h"
#include "lib/misc/threadId.h"
#include "lib/misc/userLock.h"
#include "lib/misc/utilMem.h"
#include "lib/string/str.h"
#include "lib/string/strFormat.h"

/* Headers go into the ring as raw bytes and are copied back out, so a change of size has to be
   deliberate. */
_Static_assert(sizeof(LogLineHeader) == 83, "the stored line layout");

#define LOG_STACK_BUFFER 319
#define LOG_LARGE_BUFFER 32768
#define LOG_RING_SIZE 65536
#define LOG_LINE_BUFFER 32768
#define LOG_LOCK_RANK 0xFF000002u

/* One destination for log lines. start runs before the output joins the list, write runs with the
   facility lock held, and destroy is for outputs that are not registered. A level of -1 receives
   nothing, because the levels in the table start at 100. */
struct LogOutput {
   uint8_t flags[4];
   uint32_t kind;
   char *typeName;
   struct LogState *facility;
   int32_t level;
   int32_t stderrLevel;
   void (*write)(LogOutput *output, const LogLineHeader *header, char *line, size_t length);
   bool (*start)(LogOutput *output);
   void (*destroy)(LogOutput *output);
   LogCustomMsgFunc callback;
};

/* A byte ring in which writePos equals (readPos + used) % capacity. Each stored line is a
   LogLineHeader followed by text ending in '\n'. */
typedef struct {
   char *start;
   size_t writePos;
   size_t readPos;
   size_t used;
   size_t capacity;
} LogRing;

/* The lock guards the ring, the output list, lockDepth and replaying. The lock pointer,
   lockCreating, the two levels and largeBuffer are also touched without it, through atomic
   operations. */
typedef struct LogState {
   const char *lockName;
   MXUserRecLock *lock;
   uint32_t lockCreating;
   uint32_t lockDepth;
   int32_t outputLevel;
   int32_t stderrLevel;
   char *largeBuffer; /* lent to one formatting call at a time */
   char largeStorage[LOG_LARGE_BUFFER + 1];
   char ringStorage[LOG_RING_SIZE];
   LogRing ring;
   uint32_t numOutputs;
   LogOutput *outputs[LOG_MAX_OUTPUTS];
   bool replaying;
} LogState;

/* Before any output exists, messages up to info level pass the filter and collect in the ring,
   while a stderr level of -1 keeps stderr silent. */
static LogState logState = {
   .lockName = "logLock",
   .outputLevel = LOG_LEVEL_INFO,
   .stderrLevel = -1,
   .largeBuffer = logState.largeStorage,
   .ring = {logState.ringStorage, 0, 0, 0, LOG_RING_SIZE},
};

/* Holds one replayed line; the NUL a custom output puts after it needs the extra byte. */
static char replayLine[LOG_LINE_BUFFER + 1];

static char *logAppName;
static char *logAppVersion;
static char *logBuildNumber;
static char *logCompilationOption;

typedef struct {
   int level;
   const char *name;
   char letter;
} LogLevelInfo;

/* Lower numbers are more urgent, and a message passes when its level is at most the threshold. The
   header stores the level in a uint8_t, so new entries must stay below 256. */
static const LogLevelInfo logLevels[] = {
   {105, "panic", 'E'},  {110, "error", 'E'},   {115, "warning", 'W'}, {100, "audit", 'A'},   {120, "notice", 'I'},
   {125, "info", 'I'},   {130, "verbose", 'I'}, {135, "trivia", 'I'},  {140, "debug", 'D'},   {141, "debug1", 'D'},
   {142, "debug2", 'D'}, {143, "debug3", 'D'},  {144, "debug4", 'D'},  {145, "debug5", 'D'},  {146, "debug6", 'D'},
   {147, "debug7", 'D'}, {148, "debug8", 'D'},  {149, "debug9", 'D'},  {150, "debug10", 'D'},
};

/* A level not in the table, such as 128, is treated as info. LOG_LEVEL_INFO must therefore stay in
   the table, or the recursion would not end. */
static const LogLevelInfo *LookupLevel(int level) {
   for (size_t i = 0; i < sizeof logLevels / sizeof logLevels[0]; ++i) {
      if (logLevels[i].level == level) {
         return &logLevels[i];
      }
   }
   return LookupLevel(LOG_LEVEL_INFO);
}

/* ---- facility lock ---- */

static void LogLock(LogState *state) {
   MXUserRecLock *lock = __atomic_load_n(&state->lock, __ATOMIC_ACQUIRE);
   if (lock == NULL) {
      /* Creating the lock may log; such messages are dropped rather than recurse. */
      __atomic_fetch_add(&state->lockCreating, 1, __ATOMIC_ACQ_REL);
      lock = MXUser_CreateSingletonRecLock(&state->lock, state->lockName, LOG_LOCK_RANK);
      __atomic_fetch_sub(&state->lockCreating, 1, __ATOMIC_ACQ_REL);
   }
   MXUser_AcquireRecLock(lock);
   state->lockDepth++;
}

static void LogUnlock(LogState *state) {
   /* Must come before the release, because afterwards another thread may be changing the counter. */
   state->lockDepth--;
   MXUser_ReleaseRecLock(state->lock);
}

/* ---- line headers ---- */

void LogFormatZone(long offsetSeconds, char *zone, size_t size) {
   if (offsetSeconds == 0) {
      Str_Snprintf(zone, size, "Z");
      return;
   }
   /* Division truncates toward zero: 19800 gives 5 and 30, so "+05:30"; -12600 gives -3 and 30, so
      "-03:30"; -1800 gives 0 and 30 and needs the branch that writes "-00:30". */
   long hours = offsetSeconds / 3600;
   long minutes = (labs(offsetSeconds) % 3600) / 60;
   if (hours == 0 && offsetSeconds < 0) {
      Str_Snprintf(zone, size, "-00:%02ld", minutes); /* %+03d would lose the sign of -0 */
   } else {
      Str_Snprintf(zone, size, "%+03ld:%02ld", hours, minutes);
   }
}

/* Zeroing first ends the copied thread name with a NUL and leaves the date, milliseconds and zone
   empty if the local time cannot be had. */
static void MakeHeader(LogLineHeader *header, const LogLevelInfo *info) {
   memset(header, 0, sizeof *header);
   header->level = (uint8_t)info->level;
   header->continuation = 0;
   header->letter = info->letter;
   const char *name = Thread_CurName();
   if (name == NULL || *name == '\0') {
      name = "*UNKNOWN*";
   }
   size_t n = Str_Strnlen(name, sizeof header->threadName - 1);
   memcpy(header->threadName, name, n);

   struct timeval now;
   gettimeofday(&now, NULL);
   time_t seconds = now.tv_sec;
   struct tm local;
   if (localtime_r(&seconds, &local) == NULL) {
      return;
   }
   Str_Snprintf(header->dateTime, sizeof header->dateTime, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
   Str_Snprintf(header->millis, sizeof header->millis, ".%03d", (int)(now.tv_usec / 1000));
   LogFormatZone(local.tm_gmtoff, header->zone, sizeof header->zone);
}

/* ---- early-message ring ---- */

static void RingDropLine(LogRing *ring) {
   /* Drops through the next '\n', or empties the ring when there is none. */
   while (ring->used > 0) {
      char c = ring->start[ring->readPos];
      ring->readPos = (ring->readPos + 1) % ring->capacity;
      ring->used--;
      if (c == '\n') {
         return;
      }
   }
}

static void RingAppend(LogRing *ring, const void *bytes, size_t n) {
   if (n >= ring->capacity) {
      return;
   }
   /* Evicts whole lines until more than n bytes are free, so the ring never fills completely. With
      65500 bytes used and n = 83, only 36 are free, and the oldest lines go. */
   while (ring->used > 0 && ring->capacity - ring->used <= n) {
      RingDropLine(ring);
   }
   const char *p = bytes;
   /* The copy may wrap: at writePos 65500, 83 bytes split into 36 at the end and 47 at the start. */
   size_t first = ring->capacity - ring->writePos;
   if (first > n) {
      first = n;
   }
   memcpy(ring->start + ring->writePos, p, first);
   memcpy(ring->start, p + first, n - first);
   ring->writePos = (ring->writePos + n) % ring->capacity;
   ring->used += n;
}

/* Bytes of the oldest stored line up to and including its '\n'; 0 when no line is complete. */
static size_t RingLineLength(const LogRing *ring) {
   for (size_t i = 0; i < ring->used; ++i) {
      if (ring->start[(ring->readPos + i) % ring->capacity] == '\n') {
         return i + 1;
      }
   }
   return 0;
}

/* Moves up to n bytes of the read side into out (if any) and drops the rest of them. */
static void RingTake(LogRing *ring, size_t n, char *out, size_t keep) {
   for (size_t i = 0; i < n; ++i) {
      if (i < keep) {
         out[i] = ring->start[ring->readPos];
      }
      ring->readPos = (ring->readPos + 1) % ring->capacity;
   }
   ring->used -= n;
}

/* ---- dispatch ---- */

static void DispatchLine(LogState *state, const LogLineHeader *header, char *line, size_t length) {
   /* The count is read again on each pass, since a custom output releases the lock while writing
      and another thread may register an output meanwhile. */
   for (uint32_t i = 0; i < state->numOutputs; ++i) {
      LogOutput *output = state->outputs[i];
      if (output->level >= header->level) {
         output->write(output, header, line, length);
      }
   }
}

/*
 * Replays the ring to the registered outputs. Only one thread replays at a time: the custom output
 * drops the facility lock while its callback runs, and the line buffer is shared, so everybody else
 * appends to the ring meanwhile and the replaying thread picks those lines up too.
 */
static void ReplayRing(LogState *state) {
   if (state->replaying) {
      return;
   }
   state->replaying = true;
   size_t length;
   while ((length = RingLineLength(&state->ring)) != 0) {
      size_t keep = length > LOG_LINE_BUFFER ? LOG_LINE_BUFFER : length;
      RingTake(&state->ring, length, replayLine, keep);
      /* A line with its header can exceed the buffer: 32700 bytes of text make 32783. It is cut to
         at most 32767 bytes at a character boundary, which leaves room for the '\n' and, in the
         spare byte, the NUL. */
      if (keep < length) {
         keep = StrFormat_Utf8Prefix(replayLine, keep - 1);
         replayLine[keep++] = '\n';
      }
      if (keep > sizeof(LogLineHeader)) {
         LogLineHeader header;
         memcpy(&header, replayLine, sizeof header);
         replayLine[keep] = '\0';
         DispatchLine(state, &header, replayLine + sizeof header, keep - sizeof header);
      }
   }
   state->replaying = false;
}

/* The text ends in '\n'. Splits it into lines and hands each to the outputs (or the ring). */
static void DispatchMessage(LogState *state, const LogLevelInfo *info, char *text, bool toRing) {
   /* One header serves the whole message, so its lines share a time and thread name. "a\nb\n" goes
      out as two lines of length 2, the second marked as a continuation. */
   LogLineHeader header;
   MakeHeader(&header, info);
   char *line = text;
   while (*line != '\0') {
      char *nl = strchr(line, '\n');
      size_t length = (size_t)(nl - line) + 1; /* the text always ends with one */
      if (toRing) {
         RingAppend(&state->ring, &header, sizeof header);
         RingAppend(&state->ring, line, length);
      } else {
         DispatchLine(state, &header, line, length);
      }
      header.continuation = 1;
      line += length;
   }
}

void Log_VLevel(int level, const char *fmt, va_list args) {
   LogState *state = &logState;
   const LogLevelInfo *info = LookupLevel(level);
   level = info->level;
   /* The counter is shared by the process, so messages from other threads are dropped as well
      while the lock is being created. */
   if (__atomic_load_n(&state->lockCreating, __ATOMIC_ACQUIRE) != 0) {
      return;
   }
   bool toOutputs;
   bool toStderr;
   /* Audit messages skip the threshold and never go to stderr; DispatchLine still compares them
      with each output's own level. */
   if (level == LOG_LEVEL_AUDIT) {
      toOutputs = true;
      toStderr = false;
   } else {
      toOutputs = level <= __atomic_load_n(&state->outputLevel, __ATOMIC_RELAXED);
      toStderr = level <= __atomic_load_n(&state->stderrLevel, __ATOMIC_RELAXED);
   }
   if (!toOutputs && !toStderr) {
      return;
   }

   /* One spare byte in each buffer for the '\n' that may be appended. */
   char stackBuffer[LOG_STACK_BUFFER + 1];
   char *text = stackBuffer;
   size_t size = LOG_STACK_BUFFER;
   char *large = NULL;
   va_list copy;
   /* Formatting may be tried up to three times, and a va_list cannot be read twice, so each
      attempt uses its own copy. */
   va_copy(copy, args);
   int n = Str_Vsnprintf(stackBuffer, size, fmt, copy);
   va_end(copy);
   if (n < 0) {
      /* The exchange lends the large buffer to one caller at a time. Anyone else finds NULL and
         has the message cut to fit the stack buffer. */
      large = __atomic_exchange_n(&state->largeBuffer, NULL, __ATOMIC_ACQ_REL);
      if (large != NULL) {
         text = large;
         size = LOG_LARGE_BUFFER - 1;
         va_copy(copy, args);
         n = Str_Vsnprintf(text, size, fmt, copy);
         va_end(copy);
      }
      if (n < 0) {
         /* The text fits neither buffer, or the large one is lent out. Zeroing gives the length
            search an end whatever the failed call leaves, and size - 2 keeps room for '\n' and
            NUL: at most 317 bytes of text on the stack. */
         memset(text, 0, size);
         va_copy(copy, args);
         Str_Vsnprintf(text, size, fmt, copy);
         va_end(copy);
         size_t length = StrFormat_Utf8Prefix(text, Str_Strnlen(text, size - 2));
         text[length] = '\n';
         text[length + 1] = '\0';
      }
   }
   size_t length = strlen(text);
   /* The length test comes first so that an empty message does not read before the buffer; it
      becomes a single '\n'. */
   if (length == 0 || text[length - 1] != '\n') {
      text[length] = '\n';
      text[length + 1] = '\0';
   }

   LogLock(state);
   if (toStderr && stderr != NULL) {
      fputs(text, stderr);
   }
   if (toOutputs) {
      /* A depth above 1 means this thread already held the lock when it logged. Such a message
         waits in the ring, as do those arriving with no outputs or during a replay. */
      if (state->lockDepth <= 1 && state->numOutputs > 0 && !state->replaying) {
         /* Older lines go out first, which keeps the order of messages. */
         ReplayRing(state);
         DispatchMessage(state, info, text, false);
      } else {
         DispatchMessage(state, info, text, true);
      }
   }
   LogUnlock(state);
   /* Given back only after dispatch, because the outputs read their lines straight from this
      buffer. */
   if (large != NULL) {
      __atomic_store_n(&state->largeBuffer, large, __ATOMIC_RELEASE);
   }
}

void Log_Info(const char *fmt, ...) {
   /* Formatting and output may change errno, so it is restored and a caller can log between a
      failed call and its own check. */
   int saved = errno;
   va_list args;
   va_start(args, fmt);
   Log_VLevel(LOG_LEVEL_INFO, fmt, args);
   va_end(args);
   errno = saved;
}

void Log_Warning(const char *fmt, ...) {
   int saved = errno;
   va_list args;
   va_start(args, fmt);
   Log_VLevel(LOG_LEVEL_WARNING, fmt, args);
   va_end(args);
   errno = saved;
}

/* ---- outputs ---- */

static void CustomWrite(LogOutput *output, const LogLineHeader *header, char *line, size_t length) {
   /* The byte after the line is often the first of the next one: for "a\nb\n" the 'b' becomes NUL
      during the callback and is then put back. The caller must therefore supply a writable byte
      there. */
   char saved = line[length];
   line[length] = '\0';
   /* The callback runs unlocked, so other threads can log meanwhile. During a replay the line sits
      in the shared buffer, which the replaying flag protects. */
   LogUnlock(output->facility);
   output->callback(header->level, line);
   LogLock(output->facility);
   line[length] = saved;
}

static bool CustomStart(LogOutput *output) {
   (void)output;
   return true;
}

static void CustomDestroy(LogOutput *output) {
   free(output->typeName);
   free(output);
}

LogOutput *Log_NewCustomOutput(const char *typeName, LogCustomMsgFunc callback, int level) {
   if (typeName == NULL || *typeName == '\0' || callback == NULL) {
      return NULL;
   }
   /* Accepts -1, which turns the output off, or a level from audit to 150. */
   if (level != -1 && (level < LOG_LEVEL_AUDIT || level > 150)) {
      return NULL;
   }
   LogOutput *output = Util_SafeCalloc(1, sizeof *output);
   memset(output->flags, 1, sizeof output->flags);
   output->kind = LOG_OUTPUT_KIND_CUSTOM;
   output->typeName = Util_SafeStrdup(typeName);
   output->level = level;
   output->stderrLevel = -1;
   output->write = CustomWrite;
   output->start = CustomStart;
   output->destroy = CustomDestroy;
   output->callback = callback;
   return output;
}

static bool KnownKind(uint32_t kind) {
   return kind == LOG_OUTPUT_KIND_ONE || kind == LOG_OUTPUT_KIND_TWO || kind == LOG_OUTPUT_KIND_THREE ||
          kind == LOG_OUTPUT_KIND_CUSTOM;
}

/* Custom outputs mix only with custom ones, kind TWO may appear once, and two outputs of the same
   kind need different type names. With an empty list allCustom stays true, so a custom output can
   be the first. */
static bool MayJoin(const LogState *state, const LogOutput *output) {
   bool haveTwo = false;
   bool haveCustom = false;
   bool allCustom = true;
   for (uint32_t i = 0; i < state->numOutputs; ++i) {
      const LogOutput *other = state->outputs[i];
      if (!KnownKind(other->kind)) {
         return false;
      }
      if (other->kind == output->kind && strcmp(other->typeName, output->typeName) == 0) {
         return false;
      }
      haveTwo |= other->kind == LOG_OUTPUT_KIND_TWO;
      haveCustom |= other->kind == LOG_OUTPUT_KIND_CUSTOM;
      allCustom &= other->kind == LOG_OUTPUT_KIND_CUSTOM;
   }
   switch (output->kind) {
   case LOG_OUTPUT_KIND_TWO:
      return !haveTwo && !haveCustom;
   case LOG_OUTPUT_KIND_ONE:
   case LOG_OUTPUT_KIND_THREE:
      return !haveCustom;
   case LOG_OUTPUT_KIND_CUSTOM:
      return allCustom;
   default:
      return false;
   }
}

/* On false the output still belongs to the caller, who may destroy it. Once registered it stays in
   the list, and Log_DestroyOutput refuses it. */
bool Log_RegisterOutput(LogOutput *output) {
   LogState *state = &logState;
   if (output == NULL) {
      return false;
   }
   output->facility = state;
   if (!output->start(output)) {
      return false;
   }
   LogLock(state);
   bool ok = state->numOutputs < LOG_MAX_OUTPUTS && MayJoin(state, output);
   if (ok) {
      state->outputs[state->numOutputs++] = output;
      /* The shared filter is the highest level of the outputs. With 125 and 140 it becomes 140,
         and DispatchLine keeps the debug lines from the first. */
      int32_t level = -1;
      for (uint32_t i = 0; i < state->numOutputs; ++i) {
         if (state->outputs[i]->level > level) {
            level = state->outputs[i]->level;
         }
      }
      __atomic_store_n(&state->outputLevel, level, __ATOMIC_RELAXED);
      __atomic_store_n(&state->stderrLevel, state->outputs[0]->stderrLevel, __ATOMIC_RELAXED);
      /* Replay removes lines from the ring, so the early messages go to the first output and later
         ones start with what follows. */
      if (state->numOutputs == 1) {
         ReplayRing(state);
      }
   }
   LogUnlock(state);
   return ok;
}

bool Log_DestroyOutput(LogOutput *output) {
   if (output == NULL) {
      return true;
   }
   LogState *state = &logState;
   LogLock(state);
   bool registered = false;
   for (uint32_t i = 0; i < state->numOutputs; ++i) {
      registered |= state->outputs[i] == output;
   }
   LogUnlock(state);
   /* A registered output is kept, since dispatch still uses its pointer. Null counts as already
      destroyed. */
   if (registered) {
      return false;
   }
   output->destroy(output);
   return true;
}

LogOutput *Log_InitWithCustom(const void *config, LogCustomMsgFunc callback, int level) {
   (void)config;
   /* The type name is fixed, so a second call fails in MayJoin while the first output is
      registered. */
   LogOutput *output = Log_NewCustomOutput("custom", callback, level);
   if (output == NULL) {
      return NULL;
   }
   if (!Log_RegisterOutput(output)) {
      Log_DestroyOutput(output);
      return NULL;
   }
   return output;
}

/* The first non-null value wins. If two threads race, the exchange lets one copy in and the loser
   frees its own. */
static void SetOnce(char **slot, const char *value) {
   if (value == NULL || __atomic_load_n(slot, __ATOMIC_ACQUIRE) != NULL) {
      return;
   }
   char *copy = Util_SafeStrdup(value);
   char *expected = NULL;
   if (!__atomic_compare_exchange_n(slot, &expected, copy, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      free(copy);
   }
}

void Log_SetProductInfo(const char *appName, const char *appVersion, const char *buildNumber,
                        const char *compilationOption) {
   SetOnce(&logAppName, appName);
   SetOnce(&logAppVersion, appVersion);
   SetOnce(&logBuildNumber, buildNumber);
   SetOnce(&logCompilationOption, compilationOption);
}
