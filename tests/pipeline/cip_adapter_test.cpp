// The conversion adapter over the image framework: a print's image read as
// raw RGB lines through either storage (the framework's file storage or the
// mapped file), what it refuses before building a chain, a file shorter than
// its image, and the mapping given back once the image is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "SdkImageCIPIf.h"
#include "temp_root.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr std::uint32_t kWidth = 8, kHeight = 4, kLine = kWidth * 3;

enum class Storage { file, mapped };
const char* Name(Storage s) { return s == Storage::file ? "file storage" : "mapped file"; }

class CipAdapterTest : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    for (std::uint32_t i = 0; i < kLine * kHeight; ++i) image_.push_back(static_cast<unsigned char>(i * 7 + 3));
    path_ = root_.root() + "/image.rgb";
    Write(path_, image_.size());
  }
  void Write(const std::string& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), std::streamsize(bytes));
  }
  // The chain over `path` as the sequence worker asks for it (no turn, no
  // scaling), with a write area of `lineBytes`.
  std::uint32_t Ready(const std::string& path, std::uint32_t lineBytes = kLine) {
    return adapter_.ImageConvertReady(path.c_str(), lineBytes, kWidth, kHeight, kWidth, kHeight, 0, 0,
                                      kLine * kHeight, GetParam() == Storage::mapped);
  }
  // Whether the process maps `path` now.
  static bool Mapped(const std::string& path) {
    return ReadFile("/proc/self/maps").find(path + "\n") != std::string::npos;
  }

  TempRoot root_;
  std::vector<unsigned char> image_;
  std::string path_;
  SdkImageCIPIf adapter_;
};

TEST_P(CipAdapterTest, EveryLineOfTheImageComesOutOnceAndTheFileIsGivenBack) {
  ASSERT_EQ(Ready(path_), 0u) << Name(GetParam());
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    ASSERT_TRUE(adapter_.ImageConvertExecute()) << "line " << y;
    ASSERT_NE(adapter_.m_WriteArea, nullptr);
    EXPECT_EQ(std::memcmp(adapter_.m_WriteArea, image_.data() + y * kLine, kLine), 0) << "line " << y;
  }
  EXPECT_FALSE(adapter_.ImageConvertExecute());
  EXPECT_FALSE(adapter_.Failed());  // the image's end, not an error
  EXPECT_FALSE(Mapped(path_));
}

TEST_P(CipAdapterTest, AWriteAreaOtherThanOneOutputLineBuildsNothing) {
  for (std::uint32_t bytes : {kLine - 1, kLine + 1, kLine * 2}) {
    EXPECT_EQ(Ready(path_, bytes), 1u) << bytes << " bytes, " << Name(GetParam());
    EXPECT_EQ(adapter_.m_Engine, nullptr);
    EXPECT_EQ(adapter_.m_WriteArea, nullptr);
    EXPECT_FALSE(adapter_.ImageConvertExecute());
    EXPECT_FALSE(Mapped(path_));
  }
  // The adapter serves the next image as before.
  ASSERT_EQ(Ready(path_), 0u);
  EXPECT_TRUE(adapter_.ImageConvertExecute());
}

TEST_P(CipAdapterTest, AFileShorterThanItsImageIsAFailedImage) {
  Write(path_, kLine * 2 + 5);  // two lines and a piece
  ASSERT_EQ(Ready(path_), 0u);
  std::uint32_t lines = 0;
  while (lines <= kHeight && adapter_.ImageConvertExecute()) ++lines;
  EXPECT_LT(lines, kHeight);
  EXPECT_TRUE(adapter_.Failed()) << Name(GetParam());
  EXPECT_FALSE(Mapped(path_));
}

TEST_P(CipAdapterTest, WhatIsNoReadableRegularFileFailsWithoutWaiting) {
  const std::string fifo = root_.root() + "/fifo.rgb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = root_.root() + "/empty.rgb";
  Write(empty, 0);
  const std::string folder = root_.root() + "/folder.rgb";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"a FIFO without a writer", fifo},
                        {"an empty file", empty},
                        {"a folder", folder},
                        {"a missing file", root_.root() + "/missing.rgb"}};
  for (const Case& c : cases) {
    auto ready = std::async(std::launch::async, [&] { return Ready(c.path); });
    if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the FIFO for writing lets a blocked reader go on.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ready.wait();
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.what << " blocked the " << Name(GetParam());
      continue;
    }
    // Refused at once, or (the file storage with an empty file) a failed
    // image at the first line: never a finished one.
    if (ready.get() == 0) {
      EXPECT_FALSE(adapter_.ImageConvertExecute()) << c.what << ", " << Name(GetParam());
      EXPECT_TRUE(adapter_.Failed()) << c.what << ", " << Name(GetParam());
    } else {
      EXPECT_FALSE(adapter_.ImageConvertExecute()) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothStorages, CipAdapterTest, ::testing::Values(Storage::file, Storage::mapped),
                         [](const auto& info) { return info.param == Storage::file ? "FileStorage" : "MappedFile"; });

}  // namespace
}  // namespace qx770::test
