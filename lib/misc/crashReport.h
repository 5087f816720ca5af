#pragma once

/*
 * Crash reports: a small text file in the crash-dump directory with the build number, the signal
 * details, the registers, the top of the stack and a backtrace. Everything here runs inside a
 * signal handler of a failing process: descriptors, static buffers and bounded formatting only, no
 * allocation, no lock, no exception.
 *
 * The two output routines and the whole-report writer share one name, so this header is C++ only.
 */

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define CRASH_REPORT_COPY_SIZE 4096
#define CRASH_REPORT_LINE_SIZE 4096

/* What a report keeps in memory: it stays readable in a core dump even when writing failed. */
typedef struct CrashReportCopy {
   uint64_t used;
   char area[CRASH_REPORT_COPY_SIZE];
} CrashReportCopy;

typedef struct CrashReport {
   int32_t fd;
   int32_t failed; /* a write came out short: the descriptor receives nothing more */
   CrashReportCopy *copy;
   char line[CRASH_REPORT_LINE_SIZE];
} CrashReport;

/* Appends raw bytes: copied as far as the copy has room, then one write() unless failed. */
void CrashReport_Write(CrashReport *report, const void *buf, size_t len) noexcept;
/* Appends one formatted line (cut at 4095 bytes); a newline is added unless the text ends in one. */
void CrashReport_Printf(CrashReport *report, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void CrashReport_Vprintf(CrashReport *report, const char *format, va_list args) noexcept;

/*
 * Writes the report of a fault to "<dump dir>/<program>-<pid>-<build>.txt"; does nothing unless the
 * crash information (program name and dump directory) was recorded. firstFault chooses the capture
 * area and truncates the file; a report started while another is in progress is written as a nested
 * report without a backtrace. info and machineContext (a ucontext_t) may be null.
 */
void CrashReport_Write(bool firstFault, const siginfo_t *info, const void *machineContext) noexcept;

/*
 * The program name (cut to 31 bytes) and dump directory (cut to 4096 bytes) that name crash reports
 * and core files; both empty until set. Kept here, below the runtime that sets them, so that the
 * report writer needs nothing above the C base library.
 */
void CrashReport_SetInfo(const char *programName, const char *dumpDirectory) noexcept;
const char *CrashReport_GetProgramName() noexcept;
const char *CrashReport_GetDumpDirectory() noexcept;

/* The capture area of first (true) or follow-up (false) reports, for tests and core-dump readers. */
const CrashReportCopy *CrashReport_GetCopy(bool firstFault) noexcept;
