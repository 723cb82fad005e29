// Paths companions name for playback and recording may point at anything; only regular files are
// opened, and a FIFO with nobody at the other end never holds the caller.
#include "media/media_file_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "media/mp3_decoder.h"
#include "media/pcm_convert.h"

namespace voiced {
namespace {

class MediaFileOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/media-open-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/voice.raw") << "0123456789";
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    for (const char* f : {"/voice.raw", "/fifo", "/new.raw"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(MediaFileOpen, OnlyRegularFilesAreOpenedAndNothingWaits) {
  const struct {
    const char* name;
    bool readable;  // open_media_for_read / open_media_stream_for_read succeed
    bool writable;  // open_media_for_write succeeds
  } cases[] = {
      {"/voice.raw", true, true},
      {"/fifo", false, false},  // blocking opens would wait here for ever
      {"", false, false},       // the directory itself
      {"/missing/x.raw", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + c.name;
    EXPECT_EQ(open_media_for_read(path).get() >= 0, c.readable);
    EXPECT_EQ(open_media_stream_for_read(path) != nullptr, c.readable);
    EXPECT_EQ(open_media_for_write(path) != nullptr, c.writable);
  }
  // Writing truncated the regular file; a new one is created.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/voice.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(open_media_for_write(dir_ + "/new.raw"), nullptr);
  EXPECT_EQ(::access((dir_ + "/new.raw").c_str(), F_OK), 0);
  // The FIFO was left as it was.
  ASSERT_EQ(::stat((dir_ + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(MediaFileOpen, AnMp3ItemNamingAFifoIsAMissingItem) {
  MulawFeedback feedback;
  EXPECT_EQ(Mp3_OpenFile((dir_ + "/fifo").c_str(), feedback), nullptr);
}

}  // namespace
}  // namespace voiced
