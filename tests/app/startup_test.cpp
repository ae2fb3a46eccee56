// Start-up and shutdown: the settings made silently on a first start, a
// missing AES provider ending the program before the window, and the
// parallel decryptor bound only when the multithread option asks for it.
// Built twice: beside libDrumlin.so, and (VANU_NO_LIBRARY_BESIDE) in a
// folder without it.
#include <gtest/gtest.h>

#include "app/messages.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/job_state.h"
#include "pipeline/parallel_decryptor.h"
#include "platform/base/testhooks.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;
using Texts = std::vector<std::string>;

class StartUpTest : public testing::Test {
 protected:
  void SetUp() override { RegisterStringTable(MessageTable()); }
  void TearDown() override {
    testhooks::DisarmAll();
    ShutDown();
  }
  test::ScratchConfig config_;
  BoxRecorder boxes_;
};

#ifndef VANU_NO_LIBRARY_BESIDE

TEST_F(StartUpTest, FirstStartCreatesTheSettingsSilentlyAndShutDownReleasesEverything) {
  ASSERT_FALSE(std::filesystem::exists(config_.file()));
  ASSERT_EQ(StartUp(), 1);
  EXPECT_TRUE(boxes_.texts().empty());
  EXPECT_TRUE(std::filesystem::exists(config_.file()));
  EXPECT_NE(g_job.aesProvider, 0u);
  EXPECT_NE(g_job.baseProvider, 0u);
  ShutDown();
  EXPECT_EQ(g_job.aesProvider, 0u);
  EXPECT_EQ(g_job.baseProvider, 0u);
  EXPECT_EQ(g_job.ioBuffers[0], nullptr);
  EXPECT_EQ(testhooks::LiveCryptObjects(), 0);
}

TEST_F(StartUpTest, AMissingAesProviderIsReportedThenMessage133) {
  testhooks::ArmFailure("CryptAcquireContext", 1, 0x80090019, /*repeat=*/true);
  EXPECT_EQ(StartUp(), 0);
  const Texts texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("136 : CryptAcquireContext() FAIL 80090019", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "VanuVanu Initialize Fail!");
}

TEST_F(StartUpTest, TheParallelDecryptorIsBoundOnlyWhenMultithreadIsOn) {
  BindParallelDecryptor(kDefPasswd);
  EXPECT_EQ(ParallelDecryptor.decrypt, nullptr);
  BindParallelDecryptor(kDefPasswd | kDefMultithread);
  EXPECT_NE(ParallelDecryptor.decrypt, nullptr);
  EXPECT_NE(ParallelDecryptor.setKey, nullptr);
  EXPECT_TRUE(boxes_.texts().empty());
  BindParallelDecryptor(kDefPasswd);  // a later start with the option off
  EXPECT_EQ(ParallelDecryptor.decrypt, nullptr);
}

#else

TEST_F(StartUpTest, MultithreadWithoutTheLibraryReportsThen175AndGoesOn) {
  BindParallelDecryptor(kDefMultithread);
  const Texts texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("DLL not found."), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "Mutithread Option is enabl, but Mutithread is invalid.");
  EXPECT_EQ(ParallelDecryptor.decrypt, nullptr);
  EXPECT_EQ(ParallelDecryptor.setKey, nullptr);
  EXPECT_EQ(ParallelDecryptor.free, nullptr);
}

#endif

}  // namespace
}  // namespace vanu
