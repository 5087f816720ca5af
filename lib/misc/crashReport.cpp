/*
 * Writes a text report about a crash to a file in the dump directory: signal details, registers,
 * the top of the stack and a backtrace. CrashReport_SetInfo must have stored the program name and
 * directory first, or no report is made. Lines are formatted in the report's own buffer and go at
 * once to the file and to one of two static in-memory copies, so what came before a further fault
 * is kept. A flag shared by all calls recognizes a report started while another is under way, and
 * such a nested report leaves out the backtrace.
 */
#include "lib/misc/crashReport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "lib/misc/productInfo.h"
#include "lib/misc/utilBacktrace.h"
#include "lib/string/str.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kStackLines = 8;

// Both are empty until CrashReport_SetInfo runs, and CrashReport_Write gives up while either is.
char g_programName[32];
char g_dumpDirectory[4097];

std::atomic<bool> g_reportInProgress{false};
// The used count only grows in this code, so a later report for the same copy is appended until
// the area is full.
CrashReportCopy g_firstCopy;
CrashReportCopy g_followUpCopy;

void LineSink(void *data, const char *format, ...) {
   va_list args;
   va_start(args, format);
   CrashReport_Vprintf(static_cast<CrashReport *>(data), format, args);
   va_end(args);
}

void WriteSignalDetails(CrashReport *report, const siginfo_t *info) {
   CrashReport_Printf(report, "Signal %d received, si_code %d, si_errno %d\n", info->si_signo, info->si_code,
                      info->si_errno);
   // The code is looked at before the signal number because it tells which siginfo_t fields are
   // filled: a SIGSEGV sent by kill has SI_USER and a sender, not a fault address.
   switch (info->si_code) {
   case SI_USER:
   case SI_TKILL:
      CrashReport_Printf(report, "   From pid %d, uid %d\n", (int)info->si_pid, (int)info->si_uid);
      return;
   case SI_ASYNCIO:
      CrashReport_Printf(report, "   I/O at %p completed\n", info->si_ptr);
      return;
   case SI_MESGQ:
   case SI_QUEUE:
      CrashReport_Printf(report, "   From pid %d, uid %d, data %p\n", (int)info->si_pid, (int)info->si_uid,
                         info->si_ptr);
      return;
   case SI_TIMER:
      CrashReport_Printf(report, "   From timer %d, overrun %d, data %p\n", info->si_timerid, info->si_overrun,
                         info->si_ptr);
      return;
   default:
      break;
   }
   switch (info->si_signo) {
   case SIGILL:
   case SIGBUS:
   case SIGFPE:
   case SIGSEGV:
      CrashReport_Printf(report, "   Bad access at %p\n", info->si_addr);
      break;
   case SIGCHLD:
      CrashReport_Printf(report, "   From pid %d, uid %d, status %x\n", (int)info->si_pid, (int)info->si_uid,
                         (unsigned)info->si_status);
      CrashReport_Printf(report, "   Time consumed u/s %ld/%ld\n", (long)info->si_utime, (long)info->si_stime);
      break;
   case SIGPOLL:
      CrashReport_Printf(report, "   Poll event %x ready on fd %d\n", (unsigned)info->si_band, info->si_fd);
      break;
   default: {
      uint32_t words[3];
      uint64_t wide[2];
      memcpy(words, info, sizeof words);
      // Skips the three ints and 4 bytes of padding, so wide starts at offset 16, where the
      // signal-specific part of siginfo_t begins on 64-bit Linux.
      memcpy(wide, reinterpret_cast<const char *>(info) + sizeof words + 4, sizeof wide);
      CrashReport_Printf(report, "   [ %x, %x, %x, %lx, %lx ]\n", words[0], words[1], words[2], (unsigned long)wide[0],
                         (unsigned long)wide[1]);
      break;
   }
   }
}

// Reads the top of the stack of the faulting context; a bad stack pointer faults again, which the
// crash handler turns into a nested report. The words are raw memory, redzones of the address
// checker included, so the checker must not look at these reads.
__attribute__((no_sanitize("address"))) void WriteStack(CrashReport *report, uintptr_t sp) {
   // Eight lines of 16 bytes show 128 bytes from sp upwards. Each line is written before the next
   // is read, so a fault midway keeps the earlier ones.
   for (int line = 0; line < kStackLines; ++line) {
      const uint32_t *p = reinterpret_cast<const uint32_t *>(sp + 16 * line);
      CrashReport_Printf(report, "stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", (const void *)p, p[0], p[1], p[2], p[3]);
   }
}

void WriteMachineContext(CrashReport *report, const void *machineContext) {
   const ucontext_t *uc = static_cast<const ucontext_t *>(machineContext);
#if defined(__aarch64__)
   const mcontext_t &m = uc->uc_mcontext;
   CrashReport_Printf(report, "[pc] %16llx [psr] %16llx\n", (unsigned long long)m.pc, (unsigned long long)m.pstate);
   for (int r = 0; r < 28; r += 4) {
      CrashReport_Printf(report, "[%2d] %16llx [%2d] %16llx [%2d] %16llx [%2d] %16llx\n", r,
                         (unsigned long long)m.regs[r], r + 1, (unsigned long long)m.regs[r + 1], r + 2,
                         (unsigned long long)m.regs[r + 2], r + 3, (unsigned long long)m.regs[r + 3]);
   }
   CrashReport_Printf(report, "[%2d] %16llx [%2d] %16llx [%2d] %16llx\n", 28, (unsigned long long)m.regs[28], 29,
                      (unsigned long long)m.regs[29], 30, (unsigned long long)m.regs[30]);
   // Comes last because reading the stack may fault, and the registers are then already written.
   WriteStack(report, (uintptr_t)m.sp);
#else
   // The labels use 32-bit names, but the values are the full 64-bit registers.
   const greg_t *g = uc->uc_mcontext.gregs;
   CrashReport_Printf(report, "eip 0x%lx esp 0x%lx ebp 0x%lx\n", (unsigned long)g[REG_RIP], (unsigned long)g[REG_RSP],
                      (unsigned long)g[REG_RBP]);
   CrashReport_Printf(report, "eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
                      (unsigned long)g[REG_RAX], (unsigned long)g[REG_RBX], (unsigned long)g[REG_RCX],
                      (unsigned long)g[REG_RDX], (unsigned long)g[REG_RSI], (unsigned long)g[REG_RDI]);
   CrashReport_Printf(report, "r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx r15 0x%lx\n",
                      (unsigned long)g[REG_R8], (unsigned long)g[REG_R9], (unsigned long)g[REG_R10],
                      (unsigned long)g[REG_R11], (unsigned long)g[REG_R12], (unsigned long)g[REG_R13],
                      (unsigned long)g[REG_R14], (unsigned long)g[REG_R15]);
   WriteStack(report, (uintptr_t)g[REG_RSP]);
#endif
}

}  // namespace

void CrashReport_Write(CrashReport *report, const void *buf, size_t len) noexcept {
   CrashReportCopy *copy = report->copy;
   // The copy takes as much as fits: with 10 bytes of room, a 25-byte line leaves its first 10.
   if (copy != nullptr && copy->used < CRASH_REPORT_COPY_SIZE) {
      size_t room = CRASH_REPORT_COPY_SIZE - copy->used;
      size_t n = len < room ? len : room;
      memcpy(copy->area + copy->used, buf, n);
      copy->used += n;
   }
   if (report->failed) {
      return;
   }
   ssize_t written = ::write(report->fd, buf, len);
   // A short write counts as a failure too. From then on the file gets nothing more, but the copy
   // above is still filled.
   if (written < 0 || (size_t)written != len) {
      report->failed = 1;
   }
}

void CrashReport_Vprintf(CrashReport *report, const char *format, va_list args) noexcept {
   // One byte is kept back so that an added newline and its NUL always fit.
   size_t limit = sizeof report->line - 1;
   int n = Str_Vsnprintf(report->line, limit, format, args);
   size_t length = n >= 0 ? (size_t)n : strlen(report->line);
   // The length test keeps an empty text from reading before the buffer; it comes out as a bare
   // newline.
   if (length != 0 && report->line[length - 1] == '\n') {
      CrashReport_Write(report, report->line, length);
      return;
   }
   report->line[length] = '\n';
   report->line[length + 1] = '\0';
   CrashReport_Write(report, report->line, length + 1);
}

void CrashReport_Printf(CrashReport *report, const char *format, ...) noexcept {
   va_list args;
   va_start(args, format);
   CrashReport_Vprintf(report, format, args);
   va_end(args);
}

void CrashReport_Write(bool firstFault, const siginfo_t *info, const void *machineContext) noexcept {
   const char *program = g_programName;
   const char *directory = g_dumpDirectory;
   if (program[0] == '\0' || directory[0] == '\0') {
      return;
   }
   char path[kPathSize];
   uint32_t build = ProductInfo_GetBuildNumber();
   // For example /tmp/app-1234-77.txt for pid 1234 and build 77. Later faults of the same process
   // get the same name, and only a first fault truncates the file, so follow-up reports are
   // appended to it.
   if (Str_Snprintf(path, sizeof path, "%s/%s-%u-%u%s", directory, program, (unsigned)getpid(), build, ".txt") < 0) {
      return;
   }
   // Reads and raises the flag in one step. Only the call that found it down may lower it again;
   // otherwise a nested report would clear it while the outer one is still running.
   bool nested = g_reportInProgress.exchange(true);

   CrashReport report;
   report.failed = 0;
   report.copy = firstFault ? &g_firstCopy : &g_followUpCopy;
   // A link planted at the report's name is not followed.
   int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (firstFault ? O_TRUNC : 0);
   do {
      report.fd = ::open(path, flags, 0600);
   } while (report.fd < 0 && errno == EINTR);
   if (report.fd < 0) {
      if (!nested) {
         g_reportInProgress.store(false);
      }
      return;
   }

   CrashReport_Printf(&report, "Crash Report build=%u\n", build);
   if (nested) {
      CrashReport_Printf(&report, "Died with following fault while generating stack trace:\n");
   } else if (!firstFault) {
      CrashReport_Printf(&report, "Died while handling preceeding fault:\n");
   }
   if (info != nullptr) {
      WriteSignalDetails(&report, info);
   } else {
      static const char kNoSignal[] = "Non-signal termination";
      CrashReport_Write(&report, kNoSignal, sizeof kNoSignal - 1);
   }
   if (machineContext != nullptr) {
      WriteMachineContext(&report, machineContext);
   }
   // A nested fault may have come from the backtrace itself, so walking the stack again could
   // fault the same way.
   if (!nested) {
      Util_BacktraceToLines(0, LineSink, &report);
   }
   CrashReport_Printf(&report, "Crash Report complete\n");
   ::close(report.fd);
   if (!nested) {
      g_reportInProgress.store(false);
   }
}

// Points at static storage that lasts as long as the process; the caller must not free it.
const CrashReportCopy *CrashReport_GetCopy(bool firstFault) noexcept {
   return firstFault ? &g_firstCopy : &g_followUpCopy;
}

// Longer values are cut to fit, the program name to 31 bytes and the directory to 4096.
void CrashReport_SetInfo(const char *programName, const char *dumpDirectory) noexcept {
   snprintf(g_programName, sizeof g_programName, "%s", programName);
   snprintf(g_dumpDirectory, sizeof g_dumpDirectory, "%s", dumpDirectory);
}

const char *CrashReport_GetProgramName() noexcept { return g_programName; }

const char *CrashReport_GetDumpDirectory() noexcept { return g_dumpDirectory; }
