// The sample host's streaming mode as a separate process against the test
// device (a type-22 camera relaying RTSP to GStreamer's server) and the
// server itself: status lines, the contact sheet, the upgrade's progress,
// and no password or URL user-info in anything it prints.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/peers/test_device.h"
#include "tests/siblings/rtsp_test_env.h"

namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Str3am-Pw.9";

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// Per channel, what its "total" line says (pictures -1 when not shown).
struct Total {
  long frames = 0, pictures = -1;
};

std::map<int, Total> Totals(const std::string& out) {
  std::map<int, Total> totals;
  const std::regex line(R"(ch (\d+) total: frames (\d+) key \d+ audio \d+( pictures (\d+))?)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    Total t;
    t.frames = std::stol((*it)[2]);
    if ((*it)[4].matched) t.pictures = std::stol((*it)[4]);
    totals[std::stoi((*it)[1])] = t;
  }
  return totals;
}

class HostStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    m_dir.reset(new testdev::TempDir());
    m_store = m_dir->Path() + "/registry.txt";
    const std::string reg = Bin("host/zul_regsvr") + " --store '" + m_store + "' " +
                            Bin("libzul_com.so") + " > /dev/null";
    ASSERT_EQ(system(reg.c_str()), 0);
  }
  void TearDown() override { unsetenv("ZUL_HOST_PASSWORD"); }

  // The server, and the device relaying to it as a type-22 camera that asks
  // for the test credentials.
  void StartPeers() {
    ASSERT_TRUE(m_gst.Start({"--limit", "300"})) << m_gst.Output();
    m_device.UseDefaultDevice();
    m_device.SetFact("Product-ID", "154");
    m_device.SetFact("Stream-Format", "");
    m_device.RequireBasic(kUser, kPassword);
    m_device.OnUpload("/cgi-bin/supervisor/Firmware.cgi", testdev::UploadScript());
    m_device.SetUpstream(static_cast<uint16_t>(m_gst.Port()), testdev::RelayMode::kRtspServer);
    ASSERT_TRUE(m_device.Start());
  }
  std::string Device() const { return "127.0.0.1:" + std::to_string(m_device.Port()); }

  static std::string Bin(const char* name) {
    return std::string("'") + ZUL_BINARY_DIR + "/" + name + "'";
  }

  // The host in the temporary directory as its working directory; the
  // password only through the environment it inherits.
  ProcessRun Host(const std::string& args, const char* password = kPassword) {
    if (password != nullptr) {
      setenv("ZUL_HOST_PASSWORD", password, 1);
    } else {
      unsetenv("ZUL_HOST_PASSWORD");
    }
    const ProcessRun r = RunInShell("cd '" + m_dir->Path() + "' && " + Bin("host/zul_host") +
                                        " -v --store registry.txt stream " + args,
                                    m_dir->Path());
    unsetenv("ZUL_HOST_PASSWORD");
    return r;
  }

  static void ExpectNoSecret(const ProcessRun& r) {
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "the component's trace";
  }

  std::unique_ptr<testdev::TempDir> m_dir;
  std::string m_store;
  GstRtspServer m_gst;
  testdev::TestDevice m_device;
};

TEST_F(HostStream, DeviceAndUrlChannelsPrintAStatusLineEverySecond) {
  StartPeers();
  const std::string url =
      "rtsp://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(m_gst.Port()) + "/h264";
  const ProcessRun r = Host(
      "--user admin --duration 3 --sheet sheet.png --snapshot-every 2 --require-pictures "
      "--plain-rtp 1 "
      "--codec h264 --mode av " +
      Device() + " --codec mjpeg --mode video --color i420 " + Device() + " --decode off '" + url +
      "' " + Device());
  ExpectNoSecret(r);
  const std::string bareUrl = "rtsp://127.0.0.1:" + std::to_string(m_gst.Port()) + "/h264";
  for (const std::string& line :
       {"ch 1 " + Device() + ": logged in, type 22", "ch 2 " + Device() + ": logged in, type 22",
        "ch 3 " + bareUrl + ": connected, H.264"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
  }
  EXPECT_EQ((r.out + r.err).find(std::string(kUser) + "@"), std::string::npos)
      << "the URL's user-info is not shown";
  for (int ch = 1; ch <= 4; ++ch) {
    for (int s = 1; s <= 3; ++s) {
      char head[32];
      snprintf(head, sizeof head, "%3ds ch %d: frames ", s, ch);
      EXPECT_NE(r.out.find(head), std::string::npos) << head << "\n" << r.out;
    }
  }
  // The whole line: pictures counted where they are decoded, "-" elsewhere.
  for (const char* line :
       {R"(  1s ch 1: frames \d+ \(\d+/s\) \d+ kbit/s key \d+ pictures \d+ audio \d+ event )",
        R"(  1s ch 3: frames \d+ \(\d+/s\) \d+ kbit/s key \d+ pictures - audio \d+ event )",
        R"(  1s ch 4: frames \d+ \(\d+/s\) \d+ kbit/s key \d+ pictures - audio \d+ event )"}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << line << "\n" << r.out;
  }

  const std::map<int, Total> totals = Totals(r.out);
  ASSERT_EQ(totals.size(), 4u) << r.out;
  EXPECT_EQ(totals.at(3).pictures, -1) << "a URL channel is not decoded";
  EXPECT_GT(totals.at(3).frames, 0) << "its compressed records count, decode on or off";
  EXPECT_EQ(totals.at(4).pictures, -1) << "nor is a channel with --decode off";
  const bool allPictures = totals.at(1).pictures > 0 && totals.at(2).pictures > 0;
  EXPECT_EQ(r.code, allPictures ? 0 : 3) << r.out;
  if (!allPictures) {
    EXPECT_NE(r.out.find("delivered no decoded picture"), std::string::npos) << r.out;
  }
  std::set<std::string> expected = {"registry.txt", "out.txt", "err.txt"};
  if (totals.at(1).pictures > 0 || totals.at(2).pictures > 0) {
    // Two tiles (the channels not decoded have none): one row of two.
    const std::regex sheet(R"(contact sheet \(end\): sheet.png, (\d+)x(\d+), 2 tiles)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, sheet)) << r.out;
    const CDecodedPng png = ReadPng(m_dir->Path() + "/sheet.png");
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, std::stoul(m[1]));
    EXPECT_EQ(png.height, std::stoul(m[2]));
    EXPECT_EQ(png.width, 2 * 320 + 3 * 4u) << "two 320 x 240 pictures side by side";
    expected.insert("sheet.png");
  } else {
    EXPECT_NE(r.out.find("contact sheet (end): not written, no decoded picture"),
              std::string::npos);
  }
  EXPECT_NE(r.out.find("contact sheet (at 2s): "), std::string::npos) << r.out;
  EXPECT_EQ(Listing(m_dir->Path()), expected) << "files only where the command line says";
}

TEST_F(HostStream, AWrongPasswordFailsTheLoginWithoutShowingIt) {
  StartPeers();
  const char* wrong = "Wr0ng-Secret";
  const ProcessRun r = Host("--user admin --duration 1 --plain-rtp 1 " + Device(), wrong);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("ch 1 " + Device() + ": login failed"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos);
  EXPECT_EQ(r.out.find("ch 1: frames"), std::string::npos) << "no status for a failed channel";
}

TEST_F(HostStream, UpgradeShowsAPlainLinePerStepWhenNotOnATerminal) {
  StartPeers();
  std::string firmware(600 * 1024, '\0');
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i * 131 + 7);
  ASSERT_TRUE(m_dir->WriteFile("fw.bin", firmware));
  const ProcessRun r = Host("--user admin --duration 0 --upgrade fw.bin --plain-rtp 1 " + Device());
  ExpectNoSecret(r);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("upgrade ch 1: fw.bin to " + Device()), std::string::npos) << r.out;
  const std::regex step(R"(upgrade ch 1: (\d+)%\n)");
  std::vector<int> values;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), step), end; it != end; ++it)
    values.push_back(std::stoi((*it)[1]));
  ASSERT_GE(values.size(), 2u) << r.out;
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << r.out;
  EXPECT_EQ(values.back(), 100);
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no bar drawn into a file";
  EXPECT_NE(r.out.find("upgrade ch 1: done\n"), std::string::npos) << r.out;
  const std::vector<testdev::Upload> uploads = m_device.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].size, firmware.size());
}

// On a terminal (util-linux's script gives the host one) the password is
// asked for without echo, and the upgrade draws its bar in place.
TEST_F(HostStream, OnATerminalThePromptDoesNotEchoAndTheUpgradeDrawsABar) {
  StartPeers();
  ASSERT_TRUE(m_dir->WriteFile("fw.bin", std::string(300 * 1024, 'f')));
  ASSERT_TRUE(m_dir->WriteFile("typed.txt", std::string(kPassword) + "\n", 0600));
  unsetenv("ZUL_HOST_PASSWORD");
  // Typed once the prompt has had time to switch the echo off.
  const std::string host =
      "cd '" + m_dir->Path() + "' && " + Bin("host/zul_host") +
      " --store registry.txt stream --user admin --duration 0 --upgrade fw.bin "
      "--plain-rtp 1 " +
      Device();
  const ProcessRun r = RunInShell(
      "(sleep 3; cat '" + m_dir->Path() + "/typed.txt') | script -qec \"" + host + "\" /dev/null",
      m_dir->Path());
  ExpectNoSecret(r);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("password for admin: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ch 1 " + Device() + ": logged in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rupgrade ch 1 ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rupgrade ch 1 [##############################] 100%"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("upgrade ch 1: 100%"), std::string::npos) << "no plain lines on a terminal";
}

TEST_F(HostStream, MisusesAreRefusedBeforeAnythingRuns) {
  struct Row {
    const char* args;
    const char* message;
  };
  const Row rows[] = {
      {"rtsp://admin:Str3am-Pw.9@127.0.0.1:554/live", "a URL must not carry a password"},
      {"--duration 1", "no channel given"},
      {"--codec vp9 127.0.0.1:80", "bad --codec value"},
      {"--sheet s.png --snapshot-every 0 127.0.0.1:80", "bad --snapshot-every value"},
      {"--snapshot-every 2 127.0.0.1:80", "--snapshot-every needs --sheet"},
      {"--transport http --plain-rtp 1 127.0.0.1:80", "the HTTP tunnel needs --plain-rtp 0"},
      {"::1:80", "not a device address:port"},
      {"127.0.0.1:70000", "not a device address:port"},
      {"--duration", "missing value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const ProcessRun r = Host(row.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    ExpectNoSecret(r);
    EXPECT_EQ(r.out, "") << "nothing was created";
  }
}

}  // namespace
