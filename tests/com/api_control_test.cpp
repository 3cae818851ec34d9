// The methods that work on running sessions and the services of the context:
// ZUL_AVControl, ZUL_ExtraControl, ZUL_Request, ZUL_ResizeImage, the upgrade
// and network-test methods and the eight that only answer success.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "com/request_text.h"
#include "device/net_test.h"
#include "device/upgrade_fw.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "platform/wave_in.h"
#include "tests/com/api_fakes.h"
#include "tests/platform/alsa_test_devices.h"
#include "tests/platform/winsock_peer.h"

namespace {

using Control = ApiTest;

// ---- ZUL_AVControl -------------------------------------------------------------------

TEST_F(Control, AVControlGoldenTable) {
  // Start state: audio off 5, video off 6, raw 1, so "unchanged" shows.
  struct Case {
    BYTE mode;
    BYTE bits;
    BYTE audioOff, videoOff, deliverRaw;
  } cases[] = {
      {0, 0x03, 0, 0, 1}, {0, 0x00, 0, 1, 1}, {0, 0x04, 5, 6, 0}, {0, 0x08, 5, 6, 1},
      {1, 0x03, 0, 0, 1}, {1, 0x00, 1, 1, 1}, {1, 0x04, 5, 6, 0}, {1, 0x08, 5, 6, 1},
      {2, 0x03, 0, 0, 1}, {2, 0x00, 1, 0, 1}, {2, 0x04, 5, 6, 0}, {2, 0x08, 5, 6, 1},
      {1, 0x01, 0, 1, 1}, {1, 0x06, 5, 0, 0}, {1, 0x09, 0, 6, 1},
  };
  Initial();
  CFakeSession* session = Engine()->StartSession(5);
  ASSERT_NE(session, nullptr);
  MediaDataRec* rec = session->Rec();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " bits " << int(c.bits));
    rec->bStreamMode = c.mode;
    rec->bAudioOff = 5;
    rec->bVideoOff = 6;
    rec->bDeliverRaw = 1;
    EXPECT_EQ(m_obj->ZUL_AVControl(5, c.bits), 1);
    EXPECT_EQ(rec->bAudioOff, c.audioOff);
    EXPECT_EQ(rec->bVideoOff, c.videoOff);
    EXPECT_EQ(rec->bDeliverRaw, c.deliverRaw);
  }
  EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0) << "released";
  ReleaseListLock();
}

TEST_F(Control, AVControlFailures) {
  EXPECT_EQ(m_obj->ZUL_AVControl(1, 3), 0) << "no context";
  Initial();
  ASSERT_NE(Engine()->StartSession(1), nullptr);
  EXPECT_EQ(m_obj->ZUL_AVControl(2, 3), 0) << "no session on the channel";
  EXPECT_EQ(m_obj->ZUL_AVControl(0, 3), 0) << "channel 0";
  EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0) << "released";
  ReleaseListLock();

  HoldListLock();
  m_trace.Clear();
  EXPECT_EQ(m_obj->ZUL_AVControl(1, 3), 0);
  EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", " ZUL: Lock list error. \n")) << m_trace.Text();
  EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_TIMEOUT) << "still held";
  ReleaseListLock();

  SetEvent(Engine()->StopEvent);
  m_trace.Clear();
  EXPECT_EQ(m_obj->ZUL_AVControl(1, 3), 0);
  EXPECT_EQ(m_trace.Text().find("Lock list error"), std::string::npos) << "a stop is silent";
}

// ---- ZUL_ExtraControl -------------------------------------------------------------------

TEST_F(Control, ExtraControlOptionsByType) {
  struct Case {
    LONG type;
    LONG value;
    HRESULT expected;
    std::function<DWORD(const MediaDataRec&)> field;
    DWORD want;
  } cases[] = {
      {0, 0x1FE, 1, [](const MediaDataRec& r) { return DWORD(r.bExtraOption0); }, 0xFE},
      {1, 0x2FD, 1, [](const MediaDataRec& r) { return DWORD(r.bExtraOption1); }, 0xFD},
      {2, 0x12345678, 1, [](const MediaDataRec& r) { return r.dwExtraOption; }, 0x12345678},
      {2, -1, 1, [](const MediaDataRec& r) { return r.dwExtraOption; }, 0xFFFFFFFF},
      {5, 0x3FC, 1, [](const MediaDataRec& r) { return DWORD(r.bDecodeFlag); }, 0xFC},
      {6, 0x4FB, 1, [](const MediaDataRec& r) { return DWORD(r.bExtraOption6); }, 0xFB},
      {9, 0x7F, 0, [](const MediaDataRec& r) { return DWORD(r.bExtraOption0); }, 0xFE},
      {-1, 0x7F, 0, [](const MediaDataRec& r) { return DWORD(r.bExtraOption0); }, 0xFE},
  };
  Initial();
  CFakeSession* other = Engine()->StartSession(1);
  CFakeSession* target = Engine()->StartSession(2);
  ASSERT_TRUE(other && target);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    EXPECT_EQ(m_obj->ZUL_ExtraControl(2, c.type, c.value, 77, 88), c.expected);
    EXPECT_EQ(c.field(*target->Rec()), c.want);
    EXPECT_EQ(c.field(*other->Rec()), 0u) << "another channel's session";
  }
  EXPECT_EQ(m_obj->ZUL_ExtraControl(3, 0, 1, 0, 0), 1) << "no session: nothing, 1";
  EXPECT_EQ(m_obj->ZUL_ExtraControl(0, 0, 1, 0, 0), 1) << "channel 0 finds none";
  EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0) << "released";
  ReleaseListLock();
  HoldListLock();
  m_trace.Clear();
  EXPECT_EQ(m_obj->ZUL_ExtraControl(2, 0, 1, 0, 0), 0);
  EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", " ZUL: Lock list error. \n"));
  ReleaseListLock();
}

TEST_F(Control, ExtraControlTalkMaskLeavesOutTheClearBits) {
  Initial();
  std::vector<CFakeSession*> sessions;
  for (DWORD ch : {1u, 2u, 3u, 4u, 5u, 40u}) sessions.push_back(Engine()->StartSession(ch));
  for (CFakeSession* s : sessions) {
    ASSERT_NE(s, nullptr);
    s->Rec()->bTalkOn = s->m_dwListIndex == 4 ? 0 : 1;  // channel 4 does not talk
    s->Rec()->bIsDisAudioOutFlag = 7;
  }
  struct Case {
    DWORD mask;
    BYTE filler[6];  // channels 1, 2, 3, 4, 5, 40
  } cases[] = {
      {0x0005, {0, 1, 0, 7, 1, 1}},
      {0xFFFFFFFF, {0, 0, 0, 7, 0, 1}},  // index 40 is beyond the 32-bit mask
      {0x00000000, {1, 1, 1, 7, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << std::hex << c.mask);
    EXPECT_EQ(m_obj->ZUL_ExtraControl(9, 4, static_cast<LONG>(c.mask), 0, 0), 1)
        << "every session is visited whatever the channel";
    for (size_t i = 0; i < sessions.size(); ++i) {
      EXPECT_EQ(sessions[i]->Rec()->bIsDisAudioOutFlag, c.filler[i])
          << "channel " << sessions[i]->m_dwListIndex;
    }
  }
}

// The talk path records from a real ALSA device that needs no sound card.
class TalkDevice {
 public:
  TalkDevice() { m_devices.Use("zul_sweep"); }

 private:
  AlsaTestDevices m_devices;
};

TEST_F(Control, ExtraControlTalkOnOpensTheUploadAndStartsTheCaptureOnce) {
  TalkDevice device;
  Initial();
  CFakeSession* a = Engine()->StartSession(1);
  CFakeSession* b = Engine()->StartSession(2);
  ASSERT_TRUE(a && b);
  a->Rec()->bIsDisAudioOutFlag = 1;
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0), 1);
  EXPECT_EQ(a->m_nOpenCalls, 1);
  EXPECT_EQ(a->Rec()->bTalkOn, 1);
  EXPECT_EQ(a->Rec()->bIsDisAudioOutFlag, 0) << "sound, not filler";
  CWaveInCapture* capture = Engine()->m_pWaveInCapture;
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->IsRunning());

  a->Rec()->bIsDisAudioOutFlag = 1;
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 0x301, 0, 0), 1) << "the same low byte";
  EXPECT_EQ(a->m_nOpenCalls, 1) << "the second call changes nothing";
  EXPECT_EQ(a->Rec()->bIsDisAudioOutFlag, 1);

  EXPECT_EQ(m_obj->ZUL_ExtraControl(2, 3, 1, 0, 0), 1);
  EXPECT_EQ(b->m_nOpenCalls, 1);
  EXPECT_EQ(Engine()->m_pWaveInCapture, capture) << "one capture object, shared";

  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 0, 0, 0), 1) << "talk off";
  EXPECT_EQ(a->Rec()->bTalkOn, 0);
  EXPECT_EQ(a->m_nOpenCalls, 1);
  EXPECT_EQ(m_trace.Text().find("capture start failed"), std::string::npos) << m_trace.Text();
}

// Talk off and on again before the receive pass closed the upload: the old
// connection was left open under the new one.
TEST_F(Control, ExtraControlTalkOnAgainClosesTheUploadStillOpen) {
  TalkDevice device;
  Initial();
  CFakeSession* s = Engine()->StartSession(1);
  ASSERT_NE(s, nullptr);
  peer::Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0), 1);
  s->Rec()->hAudioOutSocket = static_cast<SOCKET>(client.Release());
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 0, 0, 0), 1) << "talk off";
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0), 1) << "and on before a receive pass";
  EXPECT_EQ(s->m_nOpenCalls, 2);
  EXPECT_EQ(s->Rec()->hAudioOutSocket, 0u) << "the fake opens no socket";
  pollfd p{server.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(server.Get(), &byte, 1, 0), 0) << "the old upload was closed";
}

TEST_F(Control, ExtraControlTalkFailures) {
  TalkDevice device;
  Initial();
  CFakeSession* s = Engine()->StartSession(1);
  ASSERT_NE(s, nullptr);
  s->m_nOpenResult = -24;
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0), 0) << "the upload did not open";
  EXPECT_EQ(s->Rec()->bTalkOn, 0);
  EXPECT_EQ(Engine()->m_pWaveInCapture, nullptr);

  s->m_nOpenResult = 1;
  s->Rec()->bIsDisAudioOutFlag = 1;
  PlatWaveInSetFaults(PLAT_WAVEIN_FAIL_START);
  m_trace.Clear();
  EXPECT_EQ(m_obj->ZUL_ExtraControl(1, 3, 1, 0, 0), 1) << "the upload is open";
  EXPECT_EQ(s->Rec()->bTalkOn, 1);
  EXPECT_EQ(s->Rec()->bIsDisAudioOutFlag, 0);
  ASSERT_NE(Engine()->m_pWaveInCapture, nullptr);
  EXPECT_FALSE(Engine()->m_pWaveInCapture->IsRunning());
  EXPECT_TRUE(
      HasTraceLine(m_trace.Text(), "??#", " ZUL CH1: ZUL_ExtraControl, capture start failed. \n"))
      << m_trace.Text();
  PlatWaveInSetFaults(0);
}

// ---- ZUL_Request ---------------------------------------------------------------------

// Records what reaches the two request paths.
struct RequestLog {
  int ex1Calls = 0;
  MediaRecHolder* ex1Holder = nullptr;
  INT ex1Result = 1;
  int newCalls = 0;
  bool newLockFree = false;
  INT newResult = 1;
  BYTE newChannel = 0;
  std::string credentials;
};
RequestLog g_log;

class Request : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    g_log = RequestLog();
    ZulApiSeams().requestEX1 = [](CZUL*, MediaRecHolder* holder, const char* cred, RequestProps*,
                                  BYTE*, DWORD*) {
      ++g_log.ex1Calls;
      g_log.ex1Holder = holder;
      g_log.credentials = cred ? cred : "";
      return g_log.ex1Result;
    };
    ZulApiSeams().request = [](CZUL* zul, BYTE ch, const char* cred, RequestProps*, BYTE*, DWORD*) {
      ++g_log.newCalls;
      g_log.newChannel = ch;
      g_log.credentials = cred ? cred : "";
      HANDLE lock = zul->m_pDVRLive->m_hLockListEvent;
      g_log.newLockFree = WaitForSingleObject(lock, 0) == WAIT_OBJECT_0;
      if (g_log.newLockFree) SetEvent(lock);
      return g_log.newResult;
    };
  }
  HRESULT Send(BYTE ch, const std::string& text, RequestProps* props = nullptr,
               DWORD* replyLength = nullptr, const char* credentials = "admin:hunter2") {
    RequestProps local{};
    if (props == nullptr) props = &local;
    props->pchParam1 = const_cast<char*>(text.c_str());
    return m_obj->ZUL_Request(
        ch, reinterpret_cast<intptr_t>(credentials), reinterpret_cast<intptr_t>(props),
        reinterpret_cast<intptr_t>(m_reply), reinterpret_cast<intptr_t>(replyLength));
  }
  BYTE m_reply[64] = {};
};

TEST_F(Request, ChannelZeroFindsTheSessionByHostAndPort) {
  Initial();
  CFakeSession* on81 = Engine()->StartSession(1, 30, "h", 81);
  CFakeSession* on80 = Engine()->StartSession(2, 30, "h", 80);
  CFakeSession* other = Engine()->StartSession(3, 30, "H", 80);
  ASSERT_TRUE(on81 && on80 && other);
  struct Case {
    const char* text;
    MediaRecHolder* match;  // null: a new connection
  } cases[] = {
      {"http://h:81/cgi-bin/x.cgi", on81->GetHolder()},
      {"http://h/cgi-bin/x.cgi", on80->GetHolder()},
      {"http://h:80/", on80->GetHolder()},
      {"http://h", on80->GetHolder()},
      {"http://H/x", other->GetHolder()},
      {"http://h:82/x", nullptr},
      {"http://hh/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    g_log = RequestLog();
    EXPECT_EQ(Send(0, c.text), 1);
    EXPECT_EQ(g_log.ex1Calls, c.match ? 1 : 0);
    EXPECT_EQ(g_log.ex1Holder, c.match);
    EXPECT_EQ(g_log.newCalls, c.match ? 0 : 1);
    if (!c.match) {
      EXPECT_TRUE(g_log.newLockFree) << "after the list lock was released";
    }
  }
}

TEST_F(Request, TextsThatDoNotReadAsAUrlFailWhileSessionsRun) {
  Initial();
  ASSERT_NE(Engine()->StartSession(1, 30, "h", 80), nullptr);
  const std::string longHost = "http://" + std::string(300, 'a') + ":80/x";
  const std::string fieldHost = "http://" + std::string(127, 'a') + "/x";
  struct Case {
    std::string text;
    bool error;
  } cases[] = {
      {longHost, true},    {"ftp://h/x", true}, {"/cgi-bin/x.cgi", true},
      {"http:///x", true}, {fieldHost, false},  // fills the field exactly: read, matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    g_log = RequestLog();
    m_trace.Clear();
    DWORD length = 64;
    EXPECT_EQ(Send(0, c.text, nullptr, &length), c.error ? 0 : 1);
    EXPECT_EQ(g_log.ex1Calls, 0);
    EXPECT_EQ(g_log.newCalls, c.error ? 0 : 1) << "no new connection after a bad text";
    EXPECT_EQ(HasTraceLine(m_trace.Text(), "???#", " ZUL CH0: ZUL_Request error. \n"), c.error);
    if (c.error) {
      EXPECT_EQ(length, 0u);
    }
  }
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  Initial();
  g_log = RequestLog();
  EXPECT_EQ(Send(0, "ftp://h/x"), 1) << "no session: the text goes to a new connection";
  EXPECT_EQ(g_log.newCalls, 1);
  EXPECT_TRUE(g_log.newLockFree);
}

TEST_F(Request, DeviceClassChoosesThePath) {
  struct Case {
    const char* what;
    WORD devType;
    INT ex1Result;
    INT newResult;
    HRESULT expected;
    int ex1Calls, newCalls;
    bool lengthZero;
  } cases[] = {
      {"class 0 handled", 30, 1, 9, 1, 1, 0, false},
      {"class 4 handled", 39, 1, 9, 1, 1, 0, false},
      {"class 0 not handled", 30, 2, 1, 1, 1, 1, false},
      {"class 4 not handled, new connection fails", 39, 2, -24, -24, 1, 1, false},
      {"class 0 fails with a code", 30, -5, 1, -5, 1, 0, false},
      {"class 2", 2, 1, 9, 1, 0, 0, true},
      {"class 1", 1, 1, 9, 0, 0, 0, true},
      {"class 3", 3, 1, 9, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Initial();
    ASSERT_NE(Engine()->StartSession(4, c.devType), nullptr);
    g_log = RequestLog();
    g_log.ex1Result = c.ex1Result;
    g_log.newResult = c.newResult;
    DWORD length = sizeof m_reply;
    EXPECT_EQ(Send(4, "http://h/cgi-bin/x.cgi", nullptr, &length), c.expected);
    EXPECT_EQ(g_log.ex1Calls, c.ex1Calls);
    EXPECT_EQ(g_log.newCalls, c.newCalls);
    if (c.newCalls) {
      EXPECT_TRUE(g_log.newLockFree);
    }
    if (c.newCalls) {
      EXPECT_EQ(g_log.newChannel, 4);
    }
    EXPECT_EQ(length, c.lengthZero ? 0u : sizeof m_reply);
    EXPECT_EQ(WaitForSingleObject(Engine()->m_hLockListEvent, 0), WAIT_OBJECT_0) << "released";
    ReleaseListLock();
    ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  }
  // Class 2 without a reply-length address: nothing is written anywhere.
  Initial();
  ASSERT_NE(Engine()->StartSession(4, 2), nullptr);
  EXPECT_EQ(Send(4, "http://h/x", nullptr, nullptr), 1);
}

TEST_F(Request, ProxyOfTheRequestReplacesTheSessionsCopy) {
  Initial();
  CFakeSession* s = Engine()->StartSession(1);
  CFakeSession* other = Engine()->StartSession(2);
  ASSERT_TRUE(s && other);
  memset(&s->Rec()->proxy, 0x33, sizeof s->Rec()->proxy);
  memset(&other->Rec()->proxy, 0x44, sizeof other->Rec()->proxy);
  RequestProps props{};
  props.proxy.bEnable = 1;
  props.proxy.wPort = 3128;
  strcpy(props.proxy.chHost, "proxy.local");
  EXPECT_EQ(Send(1, "http://h/x", &props), 1);
  EXPECT_EQ(memcmp(&s->Rec()->proxy, &props.proxy, sizeof props.proxy), 0);
  props.proxy.bEnable = 0;
  EXPECT_EQ(Send(1, "http://h/x", &props), 1);
  const _tagZUL_PROXY cleared{};
  EXPECT_EQ(memcmp(&s->Rec()->proxy, &cleared, sizeof cleared), 0);
  const std::vector<BYTE> untouched(sizeof other->Rec()->proxy, 0x44);
  EXPECT_EQ(memcmp(&other->Rec()->proxy, untouched.data(), untouched.size()), 0);
}

TEST_F(Request, RefusalsTouchNothing) {
  DWORD length = 64;
  RequestProps props{};
  EXPECT_EQ(Send(1, "http://h/x", &props, &length), 0) << "no context";
  Initial();
  EXPECT_EQ(m_obj->ZUL_Request(1, 0, 0, 0, reinterpret_cast<intptr_t>(&length)), 0);
  props.pchParam1 = nullptr;
  EXPECT_EQ(m_obj->ZUL_Request(1, 0, reinterpret_cast<intptr_t>(&props), 0,
                               reinterpret_cast<intptr_t>(&length)),
            0)
      << "no request text";
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(g_log.newCalls + g_log.ex1Calls, 0);
  HoldListLock();
  m_trace.Clear();
  EXPECT_EQ(Send(1, "http://h/x"), 0);
  EXPECT_TRUE(HasTraceLine(m_trace.Text(), "???#", " ZUL: Lock list error. \n"));
  ReleaseListLock();
  EXPECT_EQ(g_log.newCalls, 0);
}

// Masking by a list of secret words once let through a URL with credentials
// inside a query, session keys, cookies and "Password =x": the trace now
// carries no value at all, whatever its name.
TEST_F(Request, TraceShowsPathAndParameterNamesButNoValue) {
  Initial();
  ASSERT_NE(Engine()->StartSession(1), nullptr);
  struct Case {
    std::string text;
    std::string traced;
    std::vector<std::string> values;  // none of them may reach the trace
  } cases[] = {
      {"http://h/cgi-bin/Config.cgi?action=set&Url=rtsp://admin:s1cret@cam:554/live&ch=2",
       "http://h/cgi-bin/Config.cgi?action&Url&ch",
       {"set", "admin", "s1cret", "cam", "554", "live", "=2"}},
      {"http://h/cgi-bin/Machine.cgi?SessionID=4F2A99C1&action=query",
       "http://h/cgi-bin/Machine.cgi?SessionID&action",
       {"4F2A99C1", "query"}},
      {"http://h/x.cgi?a=1\r\nCookie: SessionID=77AB; token=t0ken99",
       "http://h/x.cgi?a&SessionID",
       {"77AB", "token", "t0ken99"}},
      {"OPTION:SET_PARAMETER Password =hunter3 User= bob",
       "OPTION:SET_PARAMETER?Password",
       {"hunter3", "bob"}},
      {"http://admin:pw%40x@h:81/cgi-bin/Serial.cgi?pwd=se=cret&Passwd=s2 cret",
       "http://h:81/cgi-bin/Serial.cgi?pwd&Passwd",
       {"admin", "pw%40x", "se", "cret", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    m_trace.Clear();
    EXPECT_EQ(Send(1, c.text), 1);
    const std::string out = m_trace.Text();
    EXPECT_NE(out.find("pchParam1=" + c.traced + ". \n"), std::string::npos) << out;
    for (const auto& value : c.values) EXPECT_EQ(out.find(value), std::string::npos) << value;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << "the credentials are never traced";
  }
  EXPECT_EQ(g_log.credentials, "admin:hunter2") << "handed on whole";
}

TEST(RequestText, TraceTextTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://h/x.cgi?a=1&b=2", "http://h/x.cgi?a&b"},
      {"http://h/x.cgi", "http://h/x.cgi"},
      {"http://h:8080/x.cgi?flag&b=2", "http://h:8080/x.cgi?b"},
      {"http://h/x.cgi?pwd=", "http://h/x.cgi?pwd"},
      {"http://h/x.cgi?PWD=a;APIKEY=b c_Pass=d&e=f", "http://h/x.cgi?PWD&e"},
      {"http://admin:pw@h/x", "http://h/x"},
      {"http://ad@min:p&w=d @h/x?k=v", "http://h/x?k"},
      {"http://admin:secret@h", "http://h"},
      {"NAT:admin:secret@h:81/x.cgi?a=b", "NAT:h:81/x.cgi?a"},
      {"http://h/x?mail=a@b", "http://h/x?mail"},
      {"http://h/x;jsessionid=ABC", "http://h/x;jsessionid"},
      {"http://h:80/OPTION:SET_PARAMETER&video_ch: 1 2 3 4", "http://h:80/OPTION:SET_PARAMETER"},
      {"OPTION:SET_PARAMETER CacheTime=5", "OPTION:SET_PARAMETER?CacheTime"},
      {"Authorization: Basic YWRtaW46cHc=", "Authorization:"},
      {"http://h/x?a=1\r\nAuthorization: Basic YWRtaW46cHc=", "http://h/x?a"},
      {"http://h/x?a b=1", "http://h/x"},
      {"x=1\ny=2", "x?y"},
      {"", ""},
      {"http://h/" + std::string(120, 'x') + "?pwd=secret&name=a",
       ("http://h/" + std::string(120, 'x') + "?pwd&name").substr(0, 127)},
      {std::string(200, 'y'), std::string(127, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(ZulRequestTraceText(c.in.c_str()), c.out) << c.in;
  EXPECT_EQ(ZulRequestTraceText(nullptr), "");
}

TEST(RequestText, UrlHostPortTable) {
  struct Case {
    std::string text;
    int items;
    const char* host;
    INT port;
  } cases[] = {
      {"http://h:81/x", 2, "h", 81},
      {"http://h/x", 1, "h", 80},
      {"http://h", 1, "h", 80},
      {"http://h:/x", 1, "h", 80},
      {"http://h: 8080/x", 2, "h", 8080},
      {"http://h:99999999999/x", 2, "h", -1},
      {"http://" + std::string(127, 'a'), 1, nullptr, 80},
      {"http://" + std::string(128, 'a'), 0, "", 80},
      {"http://:81/x", 0, "", 80},
      {"https://h/x", 0, "", 80},
      {"NAT:h:81/x", 0, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    char host[kZulUrlHostChars + 1] = {};
    INT port = 80;
    EXPECT_EQ(ZulParseUrlHostPort(c.text.c_str(), host, &port), c.items);
    EXPECT_EQ(std::string(host), c.host ? c.host : std::string(c.items ? 127 : 0, 'a'));
    EXPECT_EQ(port, c.port);
  }
}

// ---- ZUL_ResizeImage -------------------------------------------------------------------

struct ResizeCall {
  int calls = 0;
  std::vector<intptr_t> args;
  INT result = 1;
};
ResizeCall g_resize;

TEST_F(Control, ResizeImageRefusesMissingBuffersAndSmallSizes) {
  g_resize = ResizeCall();
  ZulApiSeams().resizeImage = [](BYTE c, BYTE l, intptr_t in, SHORT w, SHORT h, intptr_t out,
                                 SHORT sw, SHORT sh, LONG ss, LONG ds) {
    ++g_resize.calls;
    g_resize.args = {c, l, in, w, h, out, sw, sh, ss, ds};
    return g_resize.result;
  };
  BYTE in[16], out[16];
  const intptr_t i = reinterpret_cast<intptr_t>(in), o = reinterpret_cast<intptr_t>(out);
  const SHORT kMin = static_cast<SHORT>(0x8000);
  struct Case {
    intptr_t in, out;
    SHORT w, h, sw, sh;
  } refused[] = {
      {0, o, 2, 2, 2, 2},    {i, 0, 2, 2, 2, 2},    {i, o, 0, 2, 2, 2},    {i, o, 2, 0, 2, 2},
      {i, o, 2, 2, 0, 2},    {i, o, 2, 2, 2, 0},    {i, o, kMin, 2, 2, 2}, {i, o, 2, kMin, 2, 2},
      {i, o, 2, 2, kMin, 2}, {i, o, 2, 2, 2, kMin}, {i, o, -1, 2, 2, 2},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(m_obj->ZUL_ResizeImage(1, 1, c.in, c.w, c.h, c.out, c.sw, c.sh, 0, 0), 0);
  }
  EXPECT_EQ(g_resize.calls, 0) << "the front end is not called";
  for (INT result : {1, 0}) {
    g_resize.result = result;
    EXPECT_EQ(m_obj->ZUL_ResizeImage(2, 3, i, 1, 2, o, 3, 4, -5, 6), result) << "no context needed";
  }
  EXPECT_EQ(g_resize.calls, 2);
  EXPECT_EQ(g_resize.args, (std::vector<intptr_t>{2, 3, i, 1, 2, o, 3, 4, -5, 6}));
}

// ---- Upgrade and network test ---------------------------------------------------------------

std::vector<std::string> g_events;

class CFakeUpgrade : public CUpgradeFw {
 public:
  explicit CFakeUpgrade(CZUL* owner) : CUpgradeFw(owner) { g_events.push_back("new"); }
  ~CFakeUpgrade() override { g_events.push_back("delete"); }
  BOOL Run(FwProps* props) override {
    g_events.push_back(std::string("run ") + props->chHost);
    return 1;
  }
  BOOL Stop() override {
    g_events.push_back("stop");
    return 1;
  }
};

TEST_F(Control, UpgradeRunReplacesTheJobAndStopNeedsOne) {
  g_events.clear();
  ZulApiSeams().newUpgradeFw = [](CZUL* owner) -> CUpgradeFw* { return new CFakeUpgrade(owner); };
  FwProps fw{};
  strcpy(fw.chHost, "dev");
  EXPECT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)), 0) << "no context";
  EXPECT_EQ(m_obj->ZUL_UpgradeFwStop(), 0) << "no context";
  Initial();
  EXPECT_EQ(m_obj->ZUL_UpgradeFwStop(), 0) << "no job";
  EXPECT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)), 1);
  EXPECT_EQ(m_obj->ZUL_UpgradeFwRun(0), 0) << "no record";
  EXPECT_EQ(m_obj->ZUL_UpgradeFwRun(reinterpret_cast<intptr_t>(&fw)), 1);
  EXPECT_EQ(m_obj->ZUL_UpgradeFwStop(), 1);
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{"new", "run dev", "delete", "new", "run dev",
                                                "stop", "delete"}))
      << "the previous job goes first; a null record touches nothing";
}

struct NetTestLog {
  std::vector<std::string> events;
  INT result = 1;
};
NetTestLog g_net;

class CFakeNetTest : public CNetTest {
 public:
  CFakeNetTest(CZUL* owner, BYTE mode) : CNetTest(owner, mode) {
    g_net.events.push_back("new " + std::to_string(mode));
  }
  ~CFakeNetTest() override { g_net.events.push_back("delete " + std::to_string(m_bMode)); }
  BOOL SetSyscbProps(const SyscbProps* props) override {
    g_net.events.push_back("syscb " + std::to_string(props->dwUser));
    return CNetTest::SetSyscbProps(props);
  }
  INT NetTestRun(const char* text) override {
    g_net.events.push_back(std::string("run ") + text);
    return g_net.result;
  }
};

TEST_F(Control, NetTestSlotsStartThenStop) {
  g_net = NetTestLog();
  ZulApiSeams().newNetTest = [](CZUL* owner, BYTE mode) -> CNetTest* {
    return new CFakeNetTest(owner, mode);
  };
  EXPECT_EQ(m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>("mode=receive")), 0) << "no context";
  SyscbProps sys{};
  sys.dwUser = 42;
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  EXPECT_EQ(m_obj->ZUL_NetTestRun(0), 0);
  struct Step {
    const char* text;
    INT runResult;
    HRESULT expected;
    std::vector<std::string> events;
  } steps[] = {
      {"http://h/NetTest.cgi?mode=receive",
       1,
       1,
       {"new 1", "syscb 42", "run http://h/NetTest.cgi?mode=receive"}},
      {"http://h/NetTest.cgi?mode=transmit&size=9",
       1,
       1,
       {"new 0", "syscb 42", "run http://h/NetTest.cgi?mode=transmit&size=9"}},
      {"mode=loop", 1, 1, {"new 2", "syscb 42", "run mode=loop"}},
      {"mode=receive", 1, 1, {"delete 1"}},
      {"MODE=TRANSMIT", 1, 1, {"delete 2"}},  // containment is case-sensitive
      {"mode=receive", -3, -3, {"new 1", "syscb 42", "run mode=receive", "delete 1"}},
      {"mode=receive", 0, 0, {"new 1", "syscb 42", "run mode=receive", "delete 1"}},
      {"mode=receive", 1, 1, {"new 1", "syscb 42", "run mode=receive"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    g_net.events.clear();
    g_net.result = s.runResult;
    EXPECT_EQ(m_obj->ZUL_NetTestRun(reinterpret_cast<intptr_t>(s.text)), s.expected);
    EXPECT_EQ(g_net.events, s.events);
  }
  CZUL* zul = Impl()->m_pZul;
  EXPECT_NE(zul->m_pNetTest[0], nullptr);
  EXPECT_NE(zul->m_pNetTest[1], nullptr);
  EXPECT_EQ(zul->m_pNetTest[2], nullptr);
  g_net.events.clear();
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  EXPECT_EQ(g_net.events, (std::vector<std::string>{"delete 0", "delete 1"}));
}

// ---- The eight that only answer success -------------------------------------------------

TEST(NoOps, AnswerOneWithoutContextAndLeaveTheHostsBuffersAlone) {
  IIZUL_COM* obj = NewZulObject();
  std::vector<BYTE> canary(256, 0xA5);
  const std::vector<BYTE> before = canary;
  BYTE* p = canary.data();
  const intptr_t a = reinterpret_cast<intptr_t>(p);
  const LONG l = static_cast<LONG>(a);
  struct Case {
    const char* name;
    DISPID dispid;
    std::function<HRESULT()> vtable;
    std::vector<VARIANT> args;  // last parameter first
  } cases[] = {
      {"ZUL_SetDeviceCommand",
       9,
       [&] { return obj->ZUL_SetDeviceCommand(1, a); },
       {VarAddr(p), VarUI1(1)}},
      {"ZUL_SearchBroadcast",
       10,
       [&] { return obj->ZUL_SearchBroadcast(l, l, l, l); },
       {VarI4(l), VarI4(l), VarI4(l), VarI4(l)}},
      {"ZUL_RemoCtrlDev", 13, [&] { return obj->ZUL_RemoCtrlDev(1, a); }, {VarAddr(p), VarUI1(1)}},
      {"ZUL_GetSysCap",
       14,
       [&] { return obj->ZUL_GetSysCap(1, 2, 3, a); },
       {VarAddr(p), VarI4(3), VarI4(2), VarUI1(1)}},
      {"ZUL_SetSysCap",
       15,
       [&] { return obj->ZUL_SetSysCap(1, 2, 3, a); },
       {VarAddr(p), VarI4(3), VarI4(2), VarUI1(1)}},
      {"ZUL_Request_",
       19,
       [&] { return obj->ZUL_Request_(1, a, a, a, a); },
       {VarAddr(p), VarAddr(p), VarAddr(p), VarAddr(p), VarUI1(1)}},
      {"ZUL_ConvertYUVtoBGR",
       20,
       [&] { return obj->ZUL_ConvertYUVtoBGR(0, p, p + 64, 8, 8); },
       {VarI4(8), VarI4(8), VarUI1(0), VarUI1(0), VarUI1(0)}},
      {"ZUL_GetNATSyncInfo",
       21,
       [&] { return obj->ZUL_GetNATSyncInfo(a, 80, a); },
       {VarAddr(p), VarI4(80), VarAddr(p)}},
  };
  // The pointer-to-UI1 parameters of ZUL_ConvertYUVtoBGR go by reference.
  cases[6].args[2].vt = VT_BYREF | VT_UI1;
  cases[6].args[2].pbVal = p + 64;
  cases[6].args[3].vt = VT_BYREF | VT_UI1;
  cases[6].args[3].pbVal = p;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.vtable(), 1);
    DISPPARAMS params = {c.args.data(), nullptr, static_cast<UINT>(c.args.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(
        obj->Invoke(c.dispid, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), 1);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(canary, before);
  }
  obj->Release();
}

}  // namespace
