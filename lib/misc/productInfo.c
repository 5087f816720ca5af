#include "lib/misc/productInfo.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "lib/misc/utilMem.h"
#include "lib/string/str.h"

struct ProductInfo {
   uint32_t product;
   char *name;
   char *version;
   uint32_t buildNumber;
   char *extra[4];
};

static _Atomic(struct ProductInfo *) installed;
static _Atomic(char *) buildString;

void ProductInfo_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber, const char *extra1,
                     const char *extra2, const char *extra3, const char *extra4) {
   if (atomic_load(&installed) != NULL) {
      return;
   }
   struct ProductInfo *info = Util_SafeCalloc(1, sizeof *info);
   info->product = product;
   info->name = Util_SafeStrdup(name);
   info->version = Util_SafeStrdup(version);
   info->buildNumber = buildNumber;
   info->extra[0] = Util_SafeStrdup(extra1);
   info->extra[1] = Util_SafeStrdup(extra2);
   info->extra[2] = Util_SafeStrdup(extra3);
   info->extra[3] = Util_SafeStrdup(extra4);
   struct ProductInfo *expected = NULL;
   if (!atomic_compare_exchange_strong(&installed, &expected, info)) {
      free(info->name);
      free(info->version);
      for (int i = 0; i < 4; i++) {
         free(info->extra[i]);
      }
      free(info);
   }
}

const char *ProductInfo_GetName(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info && info->name ? info->name : PRODUCT_INFO_DEFAULT_NAME;
}

const char *ProductInfo_GetVersion(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info && info->version ? info->version : PRODUCT_INFO_DEFAULT_VERSION;
}

uint32_t ProductInfo_GetBuildNumber(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info ? info->buildNumber : RAVIK_BUILD_NUMBER;
}

const char *ProductInfo_GetBuildNumberString(void) {
   char *text = atomic_load(&buildString);
   if (text != NULL) {
      return text;
   }
   uint32_t number = ProductInfo_GetBuildNumber();
   text = number == 0 ? Str_SafeAsprintf(NULL, "build-%05u", 0u) : Str_SafeAsprintf(NULL, "build-%u", number);
   char *expected = NULL;
   if (!atomic_compare_exchange_strong(&buildString, &expected, text)) {
      free(text);
      return expected;
   }
   return text;
}

const char *ProductInfo_GetCompilationOption(void) { return "Release"; }

uint32_t ProductInfo_GetProduct(void) {
   struct ProductInfo *info = atomic_load(&installed);
   return info ? info->product : 0;
}

bool ProductInfo_IsProduct(uint32_t mask) { return (ProductInfo_GetProduct() & mask) != 0; }
