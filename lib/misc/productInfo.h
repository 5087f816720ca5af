#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first call fixes the identity; later calls change nothing. */
void ProductInfo_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber);
const char *ProductInfo_GetName(void);
const char *ProductInfo_GetVersion(void);
uint32_t ProductInfo_GetBuildNumber(void);
/* The product mask, 0 when not set. */
uint32_t ProductInfo_GetProduct(void);
const char *ProductInfo_GetCompilationOption(void);

#ifdef __cplusplus
}
#endif
