#include "lib/misc/productInfo.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

struct ProductInfo {
   uint32_t product;
   char *name;
   char *version;
   uint32_t buildNumber;
};

static _Atomic(struct ProductInfo *) installed;

void ProductInfo_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber) {
   struct ProductInfo *info = calloc(1, sizeof *info);
   if (info == NULL) {
      return;
   }
   info->product = product;
   info->name = name ? strdup(name) : NULL;
   info->version = version ? strdup(version) : NULL;
   info->buildNumber = buildNumber;
   struct ProductInfo *expected = NULL;
   if (!atomic_compare_exchange_strong(&installed, &expected, info)) {
      free(info->name);
      free(info->version);
      free(info);
   }
}

const char *ProductInfo_GetName(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info && info->name ? info->name : "Velmor Dovrel";
}

const char *ProductInfo_GetVersion(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info && info->version ? info->version : "1.0.0";
}

uint32_t ProductInfo_GetBuildNumber(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info ? info->buildNumber : 0;
}

uint32_t ProductInfo_GetProduct(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info ? info->product : 0;
}

const char *ProductInfo_GetCompilationOption(void) {
   return "Release";
}
