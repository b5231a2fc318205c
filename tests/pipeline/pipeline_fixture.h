// Shared pieces of the pipeline's tests: a private root with its own
// QX770.INI, the band semaphore's state, and prints as the job side hands
// them over.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "CPrintInfo.h"
#include "CommonUtility.h"
#include "SdkImageSequenceWorker.h"
#include "nsdk_names.h"
#include "temp_root.h"

namespace qx770::test {

// The current count of a printer's band semaphore; -1 when it does not exist.
inline int BandSemCount(unsigned int printerNo) {
  sem_t* s = sem_open(nsdk::names::BandSemaphoreName(printerNo).c_str(), 0);
  if (s == SEM_FAILED) return -1;
  int v = -1;
  sem_getvalue(s, &v);
  sem_close(s);
  return v;
}

// The mode bits of a printer's band semaphore; -1 when it does not exist.
inline int BandSemMode(unsigned int printerNo) {
  const std::string name = nsdk::names::BandSemaphoreName(printerNo);
  struct stat st {};
  if (stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// A borderless 4R print as a client asks for it: a 300-dpi image of
// 1800 x 1200 pixels on a 152 x 102 mm sheet, not turned, no-fit, one cut.
inline CPrintInfo FourR(std::uint32_t printID = 1) {
  CPrintInfo p{};
  p.hPrinter = 1;
  p.orderId = 0x10000001;
  p.printID = printID;
  p.imageSourceType = 2;
  p.sheetWidth = 1520;
  p.sheetFeed = 1020;
  p.sheetWidthPixel = 1800;
  p.sheetFeedPixel = 1200;
  p.imageWidthPixel = 1800;
  p.imageFeedPixel = 1200;
  p.dpi = 300;
  p.copyCount = 1;
  p.imageAngle = 1;
  p.imageQuality = 1;
  p.cutNumber = 1;
  p.resoConvMethod = 1;
  return p;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<TempRoot>(); }
  void TearDown() override {
    for (unsigned int p = 1; p <= 16; ++p) sem_unlink(nsdk::names::BandSemaphoreName(p).c_str());
  }
  void WriteIni(const std::string& text) { root_->WriteInstallFile("QX770.INI", text); }

  std::unique_ptr<TempRoot> root_;
};

// The sequence worker's geometry on its own: printer 1, kerare 1.7 mm, the
// 152 mm roll loaded, no print of the job yet.
class GeometryTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    info_.printerNo = 1;
    info_.kerare = 17;
    info_.printPaper.paperWidth = 1520;
    info_.commonUtility = &ini_;
    worker_.Initialize(&info_);
  }
  // The geometry of the job's next print.
  std::uint32_t Read(CPrintInfo p) {
    print_ = p;
    return worker_.ReadImageDitail(&print_);
  }
  const InnerBand& band() const { return worker_.m_innerBand; }

  CommonUtility ini_;
  ImageProcessInfo info_;
  SdkImageSequenceWorker worker_;
  CPrintInfo print_{};
};

}  // namespace qx770::test
