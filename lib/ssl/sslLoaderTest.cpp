#include "lib/ssl/sslLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "lib/log/log.h"

namespace {

// Runs before any SSL_Init of this process: the death test re-executes the binary for itself.
TEST(SSLWrapperDeathTest, CallBeforeInitStopsNamingTheFunction) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         if (!SSL_IsInitialized()) ERR_get_error();
      },
      "SSL wrapper: invoked uninitialized function ERR_get_error!");
}

void LogToStderr(int, char *line) { fputs(line, stderr); }

// The lock's dump, which a held lock gives when it is destroyed, shows its name and rank.
TEST(SSLLoaderDeathTest, StateLockIsTheNamedRankedLock) {
   EXPECT_DEATH(
      {
         Log_InitWithCustom(nullptr, LogToStderr, 150);
         MXUserExclLock *lock = SSL_GetStateLock();
         EXPECT_EQ(lock, SSL_GetStateLock());
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      "\tname sslStateLock\n\trank 0xF0007085\n");
}

// A thread of the pool may still be in a TLS call while the process exits. The exit handlers run
// in reverse order of registration, so the one registered before the library's first use runs
// after any the library registers: the thread then draws random bytes once more.
struct ExitingProcess {
   std::mutex mutex;
   std::condition_variable changed;
   int step = 0;
   int drawn = -1;
   std::thread worker;

   void Await(int wanted) {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait_for(hold, std::chrono::seconds(60), [&] { return step >= wanted; });
   }
   void Reach(int reached) {
      std::lock_guard<std::mutex> hold(mutex);
      step = reached;
      changed.notify_all();
   }
};

ExitingProcess &Exiting() {
   static ExitingProcess *process = new ExitingProcess();
   return *process;
}

int DrawRandomBytes() {
   // Straight through the table: the program itself has no wrapper for it.
   unsigned char bytes[16];
   return reinterpret_cast<int (*)(unsigned char *, int)>(RAND_bytesFn)(bytes, sizeof bytes);
}

void ExitWhileAThreadUsesTheLibrary() {
   std::atexit([] {
      ExitingProcess &p = Exiting();
      p.Reach(2);
      p.Await(3);
      std::_Exit(p.drawn == 1 ? 0 : 1);
   });
   SSL_Init(nullptr);
   Exiting().worker = std::thread([] {
      ExitingProcess &p = Exiting();
      DrawRandomBytes();
      p.Reach(1);
      p.Await(2);
      p.drawn = DrawRandomBytes();
      p.Reach(3);
   });
   Exiting().Await(1);
   std::exit(0);
}

TEST(SSLLoaderDeathTest, AThreadStillRunningAtExitCanStillUseTheLibrary) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(ExitWhileAThreadUsesTheLibrary(), ::testing::ExitedWithCode(0), "");
}

class SSLLoaderTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSL_Init(nullptr); }
};

TEST_F(SSLLoaderTest, BindsEveryEntryOnThisMachine) {
   ASSERT_TRUE(SSL_IsInitialized());
   int bound = 0, standIns = 0, gone = 0;
#define RAVIK_SSL_ENTRY(handle, slot, symbol) \
   EXPECT_NE(slot##Fn, nullptr) << #slot;     \
   bound++;
#define RAVIK_SSL_STANDIN(handle, slot, standin) \
   EXPECT_NE(slot##Fn, nullptr) << #slot;        \
   standIns++;
#define RAVIK_SSL_GONE(handle, slot)      \
   EXPECT_EQ(slot##Fn, nullptr) << #slot; \
   gone++;
#include "lib/ssl/sslFunctionTable.h"
#undef RAVIK_SSL_ENTRY
#undef RAVIK_SSL_STANDIN
#undef RAVIK_SSL_GONE
   // The older interface's 637 entries plus the 3.0 functions that had no slot.
   EXPECT_GE(bound + standIns + gone, 637);
   EXPECT_EQ(standIns, 11);
   EXPECT_EQ(gone, 10);
}

TEST_F(SSLLoaderTest, RenamedEntriesPointAtTheThreeZeroFunctions) {
   void *crypto = dlopen("libcrypto.so.3", RTLD_NOLOAD | RTLD_LAZY);
   void *ssl = dlopen("libssl.so.3", RTLD_NOLOAD | RTLD_LAZY);
   ASSERT_NE(crypto, nullptr);
   ASSERT_NE(ssl, nullptr);
   EXPECT_EQ(SSLeayFn, dlsym(crypto, "OpenSSL_version_num"));
   EXPECT_EQ(sk_numFn, dlsym(crypto, "OPENSSL_sk_num"));
   EXPECT_EQ(SSLv23_methodFn, dlsym(ssl, "TLS_method"));
   EXPECT_EQ(EVP_MD_CTX_createFn, dlsym(crypto, "EVP_MD_CTX_new"));
   EXPECT_EQ(SSL_get_peer_certificateFn, dlsym(ssl, "SSL_get1_peer_certificate"));
   EXPECT_EQ(X509_STORE_CTX_get_chainFn, dlsym(crypto, "X509_STORE_CTX_get0_chain"));
   EXPECT_EQ(SSL_CTX_newFn, dlsym(ssl, "SSL_CTX_new"));
   // Dropped locking entries are harmless: the library reports one lock and no callback.
   EXPECT_EQ(reinterpret_cast<int (*)()>(CRYPTO_num_locksFn)(), 1);
   EXPECT_EQ(reinterpret_cast<void *(*)()>(CRYPTO_get_locking_callbackFn)(), nullptr);
   dlclose(ssl);
   dlclose(crypto);
}

TEST_F(SSLLoaderTest, WrappersReachTheLibrary) {
   EXPECT_GE(OpenSSL_version_num(), 0x30000000UL);
   SSL_CTX *ctx = SSL_CTX_new(TLS_method());
   ASSERT_NE(ctx, nullptr);
   EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, "no-such-cipher"), 0);
   EXPECT_NE(ERR_peek_error(), 0u);
   SSLPrintErrors(115);
   EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is drained";
   SSL_CTX_free(ctx);
}

TEST_F(SSLLoaderTest, SecondInitChangesNothing) {
   void *before = SSL_CTX_newFn;
   SSL_Init("/nonexistent");
   EXPECT_TRUE(SSL_IsInitialized());
   EXPECT_EQ(SSL_CTX_newFn, before);
}

TEST_F(SSLLoaderTest, OpeningAPairNeedsBothLibraries) {
   void *crypto = nullptr, *ssl = nullptr;
   EXPECT_FALSE(SSLOpenLibraryPair("/nonexistent/libcrypto.so.3", "libssl.so.3", true, &crypto, &ssl));
   EXPECT_FALSE(SSLOpenLibraryPair("libcrypto.so.3", "/nonexistent/libssl.so.3", true, &crypto, &ssl));
   EXPECT_EQ(crypto, nullptr);
   EXPECT_EQ(ssl, nullptr);
   ASSERT_TRUE(SSLOpenLibraryPair("libcrypto.so.3", "libssl.so.3", true, &crypto, &ssl));
   EXPECT_NE(crypto, nullptr);
   EXPECT_NE(ssl, nullptr);
   dlclose(ssl);
   dlclose(crypto);
}

TEST_F(SSLLoaderTest, ATooOldPairIsClosedSoTheSearchGoesOn) {
   void *crypto = nullptr, *ssl = nullptr;
   EXPECT_FALSE(SSLOpenLibraryPair(RAVIK_TEST_OLD_CRYPTO, "libssl.so.3", true, &crypto, &ssl));
   EXPECT_EQ(crypto, nullptr);
   EXPECT_EQ(dlopen(RAVIK_TEST_OLD_CRYPTO, RTLD_NOLOAD | RTLD_LAZY), nullptr) << "closed again";
   // Without the version check any pair that opens is taken.
   ASSERT_TRUE(SSLOpenLibraryPair(RAVIK_TEST_OLD_CRYPTO, "libssl.so.3", false, &crypto, &ssl));
   dlclose(ssl);
   dlclose(crypto);
}

TEST_F(SSLLoaderTest, FipsCannotBeSwitchedOnWithoutTheFipsProvider) {
   struct stat st;
   if (stat("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so", &st) == 0 ||
       stat("/usr/lib/aarch64-linux-gnu/ossl-modules/fips.so", &st) == 0) {
      GTEST_SKIP() << "this machine has a FIPS provider";
   }
   EXPECT_FALSE(SSL_IsFIPSMode());
   EXPECT_DEATH(SSL_SetFIPSMode(), "SSL Error: FIPS_mode_set failed [0-9a-f]+\\.");
}

}  // namespace
