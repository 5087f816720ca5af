/*
 * Captures the calling thread's stack and renders it for reports. Util_Backtrace and
 * Util_BacktraceUnwind fill an array with code addresses, and Util_BacktraceContext packs such an
 * array into a binary record, encoded as base64 between context tags. Util_BacktraceToLines needs
 * no array: it walks the stack itself, by frame records on aarch64 and through the unwinder
 * elsewhere, and hands each line to a callback. Module and symbol names come from dladdr through
 * Util_AddressInfo.
 */
#define _GNU_SOURCE /* dladdr */

#include "lib/misc/utilBacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <string.h>
#include <unwind.h>

#include "lib/misc/base64.h"
#include "lib/misc/productInfo.h"

#define BACKTRACE_WALK_LIMIT 100
#define CONTEXT_MAX_BYTES 640
#define CONTEXT_MAX_FRAMES 64
/* Fourteen fixed bytes and the frame count that follows them; contextHead holds only the fixed
   part. */
#define CONTEXT_HEAD_BYTES 15
/* Covers the largest record: 640 bytes become 856 base64 characters, and the two tags with the
   terminator add 20, which makes 876. */
#define CONTEXT_MIN_BUFFER 1024
#define CONTEXT_MAX_MODULES 128

void Util_Backtrace(int skip, size_t maximum, uintptr_t *addresses, size_t *count) {
   void *frames[BACKTRACE_WALK_LIMIT + 1];
   /* Room for this function's frame, the skipped ones and those wanted: skip 2 and maximum 10 ask
      for 13 frames, and reporting starts at index 3. */
   size_t want = (size_t)skip + 1 + maximum;
   if (want > BACKTRACE_WALK_LIMIT + 1) {
      want = BACKTRACE_WALK_LIMIT + 1;
   }
   int got = backtrace(frames, (int)want);
   size_t first = (size_t)skip + 1; /* our own frame is never reported */
   size_t n = 0;
   for (size_t i = first; i < (size_t)got && n < maximum; ++i) {
      addresses[n++] = (uintptr_t)frames[i];
   }
   /* The list ends with a zero only if there is room for it; a full array has none, so readers
      must rely on the count. */
   if (n < maximum) {
      addresses[n] = 0;
   }
   *count = n;
}

/* State handed through the unwinder to UnwindStep, which is called once for each frame. */
typedef struct {
   int skip;
   int frameNumber;
   size_t maximum;
   size_t stored;
   uintptr_t *addresses;
   uintptr_t lowestCfa;
} UnwindWalk;

static _Unwind_Reason_Code UnwindStep(struct _Unwind_Context *context, void *arg) {
   UnwindWalk *walk = arg;
   if (++walk->frameNumber > BACKTRACE_WALK_LIMIT) {
      return _URC_END_OF_STACK;
   }
   uintptr_t cfa = (uintptr_t)_Unwind_GetCFA(context);
   /* Frames are numbered from 1, and those below lowestCfa count as well, so a skip of 3 leaves
      out numbers 1 and 2 whatever they are. */
   if (walk->frameNumber >= walk->skip && cfa >= walk->lowestCfa) {
      walk->addresses[walk->stored++] = (uintptr_t)_Unwind_GetIP(context);
      if (walk->stored == walk->maximum) {
         return _URC_END_OF_STACK;
      }
   }
   return _URC_NO_REASON;
}

void Util_BacktraceUnwind(int skip, size_t maximum, uintptr_t *addresses, size_t *count) {
   UnwindWalk walk = {skip, 0, maximum, 0, addresses, 0};
   /* Frames of the unwinder itself lie below our locals; they are not the caller's. */
   walk.lowestCfa = (uintptr_t)&walk;
   /* UnwindStep stores an address before it compares with the maximum, so a maximum of 0 must not
      start the walk. */
   if (maximum > 0) {
      _Unwind_Backtrace(UnwindStep, &walk);
   }
   if (walk.stored < maximum) {
      addresses[walk.stored] = 0;
   }
   *count = walk.stored;
}

/* On failure the outputs stay untouched, so callers set defaults first. On success the symbol name
   can still be null, when no symbol matches the address. The strings belong to the loader and must
   not be freed. */
bool Util_AddressInfo(const void *address, const char **fileName, uintptr_t *loadAddress, const char **symbolName,
                      uintptr_t *symbolAddress) {
   Dl_info info;
   if (dladdr(address, &info) == 0) {
      return false;
   }
   *fileName = info.dli_fname;
   *loadAddress = (uintptr_t)info.dli_fbase;
   if (symbolName != NULL) {
      *symbolName = info.dli_sname;
   }
   if (symbolAddress != NULL) {
      *symbolAddress = (uintptr_t)info.dli_saddr;
   }
   return true;
}

static uint8_t contextHead[CONTEXT_HEAD_BYTES - 1];
static int contextHeadReady;

/* Writes the low bytes first: 0x1234 in two bytes becomes 0x34, 0x12. */
static void PutLe(uint8_t *p, uint32_t v, int bytes) {
   for (int i = 0; i < bytes; ++i) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

static void PrepareContextHead(void) {
   /* Pairs with the release store at the end, so a thread that sees the mark also sees all the
      head bytes. */
   if (__atomic_load_n(&contextHeadReady, __ATOMIC_ACQUIRE)) {
      return;
   }
#if defined(__aarch64__)
   const uint32_t processor = 4;
#else
   const uint32_t processor = 2;
#endif
   uint8_t head[CONTEXT_HEAD_BYTES - 1];
   head[0] = 0xCC;
   head[1] = 0xAA;
   head[2] = 0xBB;
   head[3] = 1;
   /* With processor 2 the sum is 1 + 16 + 64 + 512 = 593, or 0x251, stored as 0x51, 0x02. */
   PutLe(head + 4, 1u | processor << 3 | 1u << 6 | 1u << 9, 2);
   PutLe(head + 6, ProductInfo_GetProduct(), 4);
   PutLe(head + 10, ProductInfo_GetBuildNumber(), 4);
   /* Racing threads write the same bytes; the mark is set after them. */
   for (size_t i = 0; i < sizeof head; ++i) {
      __atomic_store_n(&contextHead[i], head[i], __ATOMIC_RELAXED);
   }
   __atomic_store_n(&contextHeadReady, 1, __ATOMIC_RELEASE);
}

/* The record is the fixed head, the frame count, the label with its terminator, and then one entry
   per frame: a module index byte, the offset in that module and, at a module's first use, its file
   name. */
bool Util_BacktraceContext(size_t frameCount, const uintptr_t *addresses, char *buffer, size_t size,
                           const char *label) {
   if (size < CONTEXT_MIN_BUFFER) {
      return false;
   }
   PrepareContextHead();
   uint8_t record[CONTEXT_MAX_BYTES];
   size_t len = 0;
   for (size_t i = 0; i < sizeof contextHead; ++i) {
      record[len++] = __atomic_load_n(&contextHead[i], __ATOMIC_RELAXED);
   }
   size_t frames = frameCount > CONTEXT_MAX_FRAMES ? CONTEXT_MAX_FRAMES : frameCount;
   record[len++] = (uint8_t)frames;
   if (label == NULL) {
      label = "";
   }
   /* Cuts a long label so that its terminator still fits: 640 - 15 - 1 leaves at most 624
      characters. */
   size_t labelLen = strnlen(label, CONTEXT_MAX_BYTES - len - 1);
   memcpy(record + len, label, labelLen);
   len += labelLen;
   record[len++] = '\0';

   uintptr_t modules[CONTEXT_MAX_MODULES];
   size_t moduleCount = 0;
   for (size_t f = 0; f < frames; ++f) {
      const char *file = NULL;
      uintptr_t base = 0;
      /* An address in no known module is filed under base 0 with an empty name, so its offset is
         the address itself. */
      if (!Util_AddressInfo((const void *)addresses[f], &file, &base, NULL, NULL)) {
         file = "";
         base = 0;
      }
      uintptr_t offset = addresses[f] - base;
      size_t index = 0;
      /* Modules are told apart by load address; the position in this table is the index written to
         the record. */
      while (index < moduleCount && modules[index] != base) {
         ++index;
      }
      bool isNew = index == moduleCount;
      if (isNew && moduleCount == CONTEXT_MAX_MODULES) {
         break; /* the index byte holds 7 bits */
      }
      /* Offsets up to 0xFFFFFF take three bytes. A larger one, such as 0x1234567, takes four and
         sets the top bit of the index byte. */
      bool wide = offset > 0xFFFFFF;
      const char *name = file != NULL ? file : "";
      const char *slash = strrchr(name, '/');
      if (slash != NULL) {
         name = slash + 1;
      }
      /* A new module "libc.so" with a wide offset needs 1 + 4 + 8 = 13 bytes. Testing the whole
         entry before writing keeps a half-written one out of the record. */
      size_t need = 1 + (wide ? 4 : 3) + (isNew ? strlen(name) + 1 : 0);
      if (len + need > CONTEXT_MAX_BYTES) {
         break;
      }
      if (isNew) {
         modules[moduleCount++] = base;
      }
      record[len++] = (uint8_t)(index | (wide ? 0x80 : 0));
      PutLe(record + len, (uint32_t)offset, wide ? 4 : 3);
      len += wide ? 4 : 3;
      if (isNew) {
         size_t n = strlen(name) + 1;
         memcpy(record + len, name, n);
         len += n;
      }
   }

   static const char kOpen[] = "[context]";
   static const char kClose[] = "[/context]";
   memcpy(buffer, kOpen, sizeof kOpen - 1);
   size_t encoded = 0;
   /* The 20 bytes held back are the opening tag (9), the closing tag (10) and the final
      terminator. If encoding fails, the tags are still written with nothing between them. */
   if (!Base64_Encode(record, len, buffer + sizeof kOpen - 1, size - 20, &encoded)) {
      encoded = 0;
   }
   /* Starts where the encoded text ends, over its terminator, and brings a terminator of its own. */
   memcpy(buffer + sizeof kOpen - 1 + encoded, kClose, sizeof kClose);
   return true;
}

/* ---- backtraces written line by line (crash reports) ---- */

#if defined(__aarch64__)

#define FP_WALK_MAX_RECORDS 256
#define FP_WALK_MAX_SPAN 32768

/* A frame record of the procedure-call standard: the caller's frame pointer, then the return address. */
typedef struct FrameRecord {
   struct FrameRecord *next;
   uintptr_t returnAddress;
} FrameRecord;

static void FramePointerWalk(Util_LineFunction out, void *data, bool symbols) {
   const FrameRecord *start = __builtin_frame_address(0);
   const FrameRecord *record = start;
   for (int i = 0; i < FP_WALK_MAX_RECORDS && record != NULL; ++i) {
      /* Checked before the record is read: a link that leads below the start or more than 32768
         bytes above it is not followed. The limit on the number of records also ends a chain that
         loops inside this range. */
      if ((uintptr_t)record < (uintptr_t)start || (uintptr_t)record > (uintptr_t)start + FP_WALK_MAX_SPAN) {
         break;
      }
      uintptr_t frameWord = (uintptr_t)record->next;
      uintptr_t ra = record->returnAddress;
      const char *file = NULL;
      const char *symbol = NULL;
      uintptr_t base = 0;
      if (!symbols) {
         out(data, "Backtrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)frameWord, (unsigned long)ra);
      } else if (Util_AddressInfo((const void *)ra, &file, &base, &symbol, NULL)) {
         out(data, "SymBacktrace[%d] %#08lx eip %#08lx in function %s in object %s loaded at %#08lx\n", i,
             (unsigned long)frameWord, (unsigned long)ra, symbol != NULL ? symbol : "", file != NULL ? file : "",
             (unsigned long)base);
      } else {
         out(data, "SymBacktrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)frameWord, (unsigned long)ra);
      }
      record = record->next;
   }
}

void Util_BacktraceToLines(int bugNr, Util_LineFunction lineFunction, void *data) {
   if (bugNr == 0) {
      lineFunction(data, "Backtrace:\n");
   } else {
      lineFunction(data, "Backtrace for bugNr=%d\n", bugNr);
   }
   /* The raw addresses go out first, so they are already written before any symbol lookup begins. */
   FramePointerWalk(lineFunction, data, false);
   FramePointerWalk(lineFunction, data, true);
}

#else

#define LINES_WALK_MAX_FRAMES 500
#define LINES_WALK_MAX_SKIPPED 10

/* DWARF register numbers of the x86-64 callee-saved registers, which every frame's unwind state holds. */
enum { kDwarfRbx = 3, kDwarfRbp = 6, kDwarfR12 = 12, kDwarfR13 = 13, kDwarfR14 = 14, kDwarfR15 = 15 };

/* State of one pass. minimum is the lowest frame address still accepted and rises with each
   printed frame; seen counts every callback, printed or skipped, against the frame limit. */
typedef struct {
   Util_LineFunction out;
   void *data;
   bool symbols;
   uintptr_t minimum;
   unsigned printed;
   unsigned skipped;
   unsigned seen;
} LinesWalk;

static _Unwind_Reason_Code LinesStep(struct _Unwind_Context *context, void *arg) {
   LinesWalk *walk = arg;
   if (++walk->seen > LINES_WALK_MAX_FRAMES) {
      return _URC_END_OF_STACK;
   }
   uintptr_t cfa = (uintptr_t)_Unwind_GetCFA(context);
   if (cfa < walk->minimum) {
      /* The unwinder's own frames lie below the walk's start; anything below later is a broken chain. */
      if (walk->printed == 0 && walk->skipped < LINES_WALK_MAX_SKIPPED) {
         walk->skipped++;
         return _URC_NO_REASON;
      }
      return _URC_END_OF_STACK;
   }
   /* The stack grows down, so each caller must lie higher. After a frame at 0x7000 the next needs
      at least 0x7008, and one that repeats an address ends the walk. */
   walk->minimum = cfa + 8;
   uintptr_t ip = (uintptr_t)_Unwind_GetIP(context);
   unsigned index = walk->printed++;
   if (!walk->symbols) {
      walk->out(walk->data,
                "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx r13=%016lx r14=%016lx "
                "r15=%016lx\n",
                index, (unsigned long)cfa, (unsigned long)ip, (unsigned long)_Unwind_GetGR(context, kDwarfRbx),
                (unsigned long)_Unwind_GetGR(context, kDwarfRbp), (unsigned long)_Unwind_GetGR(context, kDwarfR12),
                (unsigned long)_Unwind_GetGR(context, kDwarfR13), (unsigned long)_Unwind_GetGR(context, kDwarfR14),
                (unsigned long)_Unwind_GetGR(context, kDwarfR15));
      return _URC_NO_REASON;
   }
   /* A return address can lie just past the end of its function when the call was the last
      instruction, and would then resolve to the next symbol. The lookup therefore uses the
      function's start where the unwinder knows it. */
   void *function = _Unwind_FindEnclosingFunction((void *)ip);
   const char *file = NULL;
   const char *symbol = NULL;
   uintptr_t base = 0;
   if (Util_AddressInfo(function != NULL ? function : (void *)ip, &file, &base, &symbol, NULL)) {
      walk->out(walk->data, "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s loaded at %016lx\n", index,
                (unsigned long)cfa, (unsigned long)ip, symbol != NULL ? symbol : "", file != NULL ? file : "",
                (unsigned long)base);
   } else {
      walk->out(walk->data, "SymBacktrace[%u] %016lx rip=%016lx \n", index, (unsigned long)cfa, (unsigned long)ip);
   }
   return _URC_NO_REASON;
}

void Util_BacktraceToLines(int bugNr, Util_LineFunction lineFunction, void *data) {
   if (bugNr == 0) {
      lineFunction(data, "Backtrace:\n");
   } else {
      lineFunction(data, "Backtrace for bugNr=%d\n", bugNr);
   }
   for (int pass = 0; pass < 2; ++pass) {
      /* Each pass has its own state, so numbering starts again at 0 and a raw line and its symbol
         line carry the same index. */
      LinesWalk walk = {lineFunction, data, pass == 1, 0, 0, 0, 0};
      walk.minimum = (uintptr_t)&walk;
      _Unwind_Backtrace(LinesStep, &walk);
   }
}

#endif
