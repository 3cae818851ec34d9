// The streaming request path and its companion against real HTTP peers:
// busybox httpd with Basic authorisation on every path, shell CGIs that
// read the form body and print their own Content-Length, a static file
// under /osg/, and tinyproxy in front of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/config_parse.h"
#include "device/media_config.h"
#include "tests/device/http_session.h"
#include "tests/device/zul436_session.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"

using testdev::ChildProcess;
using testdev::TempDir;
using zul436test::StreamSession;

namespace {

constexpr char kUser[] = "installer";
constexpr char kPassword[] = "bb-Cfg7pw";

// Each CGI answers only the form it expects on standard input.
constexpr char kMachineCgi[] =
    "#!/bin/sh\n"
    "read -r form\n"
    "if [ \"$form\" = \"action=get_capability\" ]; then\n"
    "body='0\n"
    "OK\n"
    "Product.Type=NVR\n"
    "Video.Input.Num=8\n"
    "Video.Format=H264,MJPEG\n"
    "Audio.Format=ADPCM\n"
    "'\n"
    "else body='-3\n"
    "ERROR: Unknown action.\n"
    "'; fi\n"
    "printf 'Content-Length: %d\\r\\n\\r\\n%s' \"${#body}\" \"$body\"\n";

// The comparison is exact, so the query has to reach standard input unescaped, with its ampersand
// and asterisk, or the answer is the -3 text. The closing quote on a line of its own makes the
// body end in a line feed. The ${#body} length counts characters, which equals the byte count that
// Content-Length needs as long as the text stays plain ASCII.
constexpr char kConfigCgi[] =
    "#!/bin/sh\n"
    "read -r form\n"
    "if [ \"$form\" = \"action=get&category=*\" ]; then\n"
    "body='0\n"
    "OK\n"
    "General.TurboStep=3\n"
    "General.SupervisorCoverUnlock=ON\n"
    "DVR.Misc.VideoSystem=NTSC\n"
    "DVR.Device.CH4.Protocol=P-P\n"
    "DVR.Camera.CH4.Title=Yard\n"
    "Video.I0.H264.Resolution=D1\n"
    "Camera.System.Title=Hall cam\n"
    "Properties.Options.InitScreenMode=2\n"
    "'\n"
    "else body='-3\n"
    "ERROR: Unknown action.\n"
    "'; fi\n"
    "printf 'Content-Length: %d\\r\\n\\r\\n%s' \"${#body}\" \"$body\"\n";

// A file that cannot be opened reads as an empty string, so callers notice it through the
// comparison that follows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Byte i is the low eight bits of i * 131 + 7: 7, 138, then 269 - 256 = 13. As 131 is odd, 256
// neighbouring bytes take 256 different values, NUL and line ends among them, so a copy that
// treated the clip as text would show.
std::string Clip(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Members are destroyed in reverse order, so the session ends before httpd and the trace outlives
// both. The session is held by pointer because it needs the port, which is known only once httpd
// has started.
class StreamPeers : public ::testing::Test {
 protected:
  // httpd needs the execute bit (0755) to run the two scripts. A failed ASSERT here skips the test
  // body but not TearDown, which therefore uses nothing of the session.
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_TRUE(dir.WriteFile("www/cgi-bin/nobody/Machine.cgi", kMachineCgi, 0755));
    ASSERT_TRUE(dir.WriteFile("www/cgi-bin/user/Config.cgi", kConfigCgi, 0755));
    ASSERT_TRUE(dir.WriteFile("www/osg/clip.bin", Clip(300000)));
    ASSERT_EQ(testdev::StartBusyboxHttpd(httpd, dir, kUser, kPassword, &httpdPort), "");
    session = std::make_unique<StreamSession>(httpdPort);
    session->SetCredentials(kUser, kPassword);
  }
  void TearDown() override {
    // A Basic header carries the pair as Base64, where a search for the plain password would miss
    // it, so both forms are looked for.
    httptest::ExpectNoSecrets(trace,
                              {kPassword, testdev::Base64(std::string(kUser) + ":" + kPassword)});
  }
  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(httpdPort) + path;
  }
  // The length works both ways: it goes in as the size of reply and comes back as the count of
  // bytes filled, which the tests hand on to the parser.
  INT Request(const std::string& url, std::vector<BYTE>* reply, DWORD* length) {
    *length = static_cast<DWORD>(reply->size());
    return session->Config()->Request(session->Holder(), 0, url.c_str(), reply->data(), length);
  }

  TraceCapture trace;
  TempDir dir;
  ChildProcess httpd;
  uint16_t httpdPort = 0;
  std::unique_ptr<StreamSession> session;
};

TEST_F(StreamPeers, WholeConfigurationIsReadIntoItsRecord) {
  const char* path = "/cgi-bin/user/Config.cgi?action=get&category=*";
  std::vector<BYTE> reply(25000);
  DWORD len = 0;
  ASSERT_EQ(Request(Url(path), &reply, &len), 1);
  ConfigAllRec all{};
  ASSERT_EQ(session->Config()->PasringConfigCgiToRec(
                path, reinterpret_cast<const char*>(reply.data()), len, &all),
            1);
  EXPECT_EQ(all.general.nTurboStep, 3);
  EXPECT_EQ(all.general.nSupervisorCoverUnlock, 1u);
  EXPECT_EQ(all.dvr.bVideoSystem, 0);
  // The keys count channels from 1 and the arrays from 0, so CH4 lands at index 3.
  EXPECT_EQ(all.dvr.device[3].bProtocol, 3);
  EXPECT_STREQ(all.dvr.chTitle[3], "Yard");
  EXPECT_EQ(all.dvr.nDisplayCovert, 1u);
  EXPECT_EQ(all.video.nH264Resolution, 11);
  EXPECT_STREQ(all.camera.chCameraTitle, "Hall cam");
  EXPECT_EQ(all.properties.nInitScreenMode, 2);
}

TEST_F(StreamPeers, WrongPasswordGivesMinus3) {
  session->SetCredentials(kUser, "wrong");
  std::vector<BYTE> reply(4096);
  DWORD len = 0;
  EXPECT_EQ(Request(Url("/cgi-bin/user/Config.cgi?action=get&category=*"), &reply, &len), -3);
  EXPECT_EQ(len, 0u);
  // Slot 18 itself hands back the composed reply.
  len = 0;
  EXPECT_EQ(session->Send("/cgi-bin/user/Config.cgi?action=get&category=*", reply.data(),
                          static_cast<DWORD>(reply.size()), &len),
            -3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), len),
            "-3\nERROR: Unknown action.\n");
}

TEST_F(StreamPeers, OsgFileIsDownloaded) {
  const std::string target = dir.Path() + "/clip.copy";
  DWORD len = 0;
  ASSERT_EQ(session->Config()->RequestDownload(session->Holder(), Url("/osg/clip.bin").c_str(),
                                               target.c_str(), &len),
            1);
  EXPECT_EQ(len, 300000u);
  EXPECT_TRUE(ReadFile(target) == Clip(300000));
}

TEST_F(StreamPeers, MachineCapabilityThroughTinyproxy) {
  uint16_t proxyPort = 0;
  ChildProcess proxy;
  ASSERT_EQ(testdev::StartTinyproxy(proxy, dir, &proxyPort), "");

  MediaDataRec* rec = session->Rec();
  rec->proxy.bEnable = 1;
  rec->proxy.wPort = proxyPort;
  snprintf(rec->proxy.chHost, sizeof rec->proxy.chHost, "%s", "127.0.0.1");
  const char* path = "/cgi-bin/nobody/Machine.cgi?action=get_capability";
  std::vector<BYTE> reply(4096);
  DWORD len = 0;
  ASSERT_EQ(Request(Url(path), &reply, &len), 1);
  MachineCapsRec caps{};
  ASSERT_EQ(session->Config()->PasringConfigCgiToRec(
                path, reinterpret_cast<const char*>(reply.data()), len, &caps),
            1);
  EXPECT_STREQ(caps.chProductType, "NVR");
  EXPECT_EQ(caps.nVideoInputNum, 8);
  EXPECT_STREQ(caps.chVideoFormat, "H264,MJPEG");
  EXPECT_EQ(caps.nAudioFormat, 0);
  // The CGI prints no audio input count. The record then holds -1, which cannot be taken for a
  // reported 0.
  EXPECT_EQ(caps.nAudioInputNum, -1);
  // The proxy is stopped before its files are read; an earlier read could miss lines it had not
  // written yet.
  proxy.Stop();
  // The answer came through the proxy, not around it.
  const std::string log = ReadFile(dir.Path() + "/proxy.log") + ReadFile(dir.Path() + "/proxy.out");
  // The message may stand in either file, so both are searched as one text.
  EXPECT_NE(log.find("Established connection"), std::string::npos) << log;
}

}  // namespace
