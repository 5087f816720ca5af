#pragma once

/* The product's identity: name, version and build number, fixed once at start-up by the core runtime
 * and read by banners, logs and backtraces. Until then the built-in values of this build answer. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRODUCT_INFO_DEFAULT_NAME "Velmor Ravik"
#define PRODUCT_INFO_DEFAULT_VERSION "7.0.0"
/* The build number is chosen when the program is built (-DRAVIK_BUILD_NUMBER=...). */
#ifndef RAVIK_BUILD_NUMBER
#define RAVIK_BUILD_NUMBER 0
#endif

/* The first call fixes the identity; later calls change nothing. Texts are copied; the four further
 * values may be null. */
void ProductInfo_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber, const char *extra1,
                     const char *extra2, const char *extra3, const char *extra4);
const char *ProductInfo_GetName(void);
const char *ProductInfo_GetVersion(void);
uint32_t ProductInfo_GetBuildNumber(void);
/* "build-%u" of the build number, "build-00000" for 0; made once and kept. */
const char *ProductInfo_GetBuildNumberString(void);
const char *ProductInfo_GetCompilationOption(void);
uint32_t ProductInfo_GetProduct(void);
bool ProductInfo_IsProduct(uint32_t mask);

#ifdef __cplusplus
}
#endif
