#pragma once

/*
 * The process-wide stop: assertion failures, broken invariants and unrecoverable errors anywhere in
 * the program, the C base library included, end here. Exported under the C name "Panic".
 */

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn, format(printf, 1, 2), visibility("default"))) void Panic(const char *fmt, ...);

#ifdef __cplusplus
}
#endif
