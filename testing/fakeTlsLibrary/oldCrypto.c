/* A stand-in crypto library that reports a version older than 3.0, for the loader's search tests. */
unsigned long OpenSSL_version_num(void) { return 0x1000215FUL; }
