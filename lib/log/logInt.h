#pragma once

/* The line header the facility hands to its outputs with every line (and stores in its ring). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogLineHeader {
   uint8_t level;
   uint8_t continuation; /* 0 for the first line of a message, 1 for the others */
   char letter;
   char threadName[32];
   char dateTime[32]; /* local "%04d-%02d-%02dT%02d:%02d:%02d" */
   char millis[8]; /* ".%03d" */
   char zone[8]; /* "%+03d:%02d", or "Z" at UTC */
} LogLineHeader;

/* The zone field for an offset from UTC in seconds (east positive). */
void LogFormatZone(long offsetSeconds, char *zone, size_t size);

#ifdef __cplusplus
}
#endif
