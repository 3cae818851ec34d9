// GStreamer's RTSP server answering a path with a Matroska H.264 file (its
// --file option, which the side-by-side benchmark serves its streams with):
// every frame of the file arrives, paced, at an outside client and at a
// type-22 login through the test device at the template path.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/com/host_rig.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

// Only what the command writes to stdout comes back. Its exit status is dropped, so callers judge
// by the text, and a failed popen looks the same as a silent command.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class FileMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    // 50 frames, 2 s at 25 fps: small, and long enough to see the pace.
    file = std::string(dir.Path()) + "/clip.mkv";
    Shell(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
        "-frames:v 50 -c:v libx264 -g 25 -pix_fmt yuv420p '" +
        file + "'");
    // ls prints the path only when the file exists and its complaint is discarded, so empty output
    // means no clip. A fatal failure here keeps the test body from running.
    ASSERT_FALSE(Shell("ls '" + file + "' 2>/dev/null").empty()) << "ffmpeg made no clip";
  }

  testdev::TempDir dir;
  std::string file;
};

TEST_F(FileMount, EveryFrameOfTheFileArrivesAtItsPace) {
  GstRtspServer server;
  ASSERT_TRUE(server.Start({"--file", "/bench/clip=" + file})) << server.Output();
  const long long start = NowMs();
  // Counting packets makes ffprobe read the stream to its end, so the call returns only after the
  // whole file was played; timeout bounds a stream that never ends.
  const std::string probe = Shell(
      "timeout 30 ffprobe -v error -rtsp_transport tcp -count_packets -show_entries "
      "stream=codec_name,width,height,nb_read_packets -of default=nw=1 '" +
      server.Url("/bench/clip") + "'");
  const long long took = NowMs() - start;
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=176"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=144"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_packets=50"), std::string::npos) << probe;
  // The first and last frame lie 49 x 40 = 1960 ms apart; the lower bound leaves slack for
  // buffering at either end.
  EXPECT_GE(took, 1500) << "50 frames at 25 fps take 2 s";
  EXPECT_EQ(server.Count("DESCRIBE"), 1);
}

TEST_F(FileMount, ATypeTwentyTwoLoginReachesTheFileAtTheTemplatePath) {
  HostRig rig;
  ASSERT_EQ(rig.StartComponent(), "");
  ASSERT_EQ(rig.StartPeers({"--file", "/live/h264=" + file}), "");
  ASSERT_EQ(rig.Initial(), 1);
  LoginProps p = rig.Props();
  p.bStreamFormat = 2;
  p.bStreamMode = 0;
  ASSERT_EQ(rig.Login(1, &p), 1) << int(p.bReturnError);
  ASSERT_EQ(rig.Zul()->ZUL_Run(1), 1);
  // The request log is read only once a PLAY has arrived, so the loop below cannot look too early.
  ASSERT_TRUE(rig.server.WaitFor("PLAY", 1, 10000));
  bool templatePath = false;
  for (const std::string& line : rig.server.Requests()) {
    if (line.rfind("REQ PLAY ", 0) == 0 && line.find("/live/h264") != std::string::npos)
      templatePath = true;
  }
  EXPECT_TRUE(templatePath);
  EXPECT_EQ(rig.Zul()->ZUL_Stop(1), 1);
  EXPECT_EQ(rig.Zul()->ZUL_Exit(), 1);
}

TEST_F(FileMount, AMalformedOrMissingFileIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::string arg;
    const char* output;
  };
  // The first three break the form itself: no equals sign, no leading slash, nothing after the
  // equals sign. The last is well formed and fails only on the file, hence its different message.
  const Case cases[] = {
      {"no path", "clip.mkv", "expected PATH=FILE"},
      {"a path without its slash", "live/h264=" + file, "expected PATH=FILE"},
      {"no file", "/live/h264=", "expected PATH=FILE"},
      {"a file that is not there", "/live/h264=" + file + ".gone", "ERROR file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GstRtspServer server;
    EXPECT_FALSE(server.Start({"--file", c.arg}));
    EXPECT_NE(server.Output().find(c.output), std::string::npos) << server.Output();
  }
}

}  // namespace
