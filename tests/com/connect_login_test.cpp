// The connect's checks, its login and the command-only families through
// ZUL_Login: every failure leaves the channel's slot empty with no handle or
// connection behind; the families 1 to 3 park without a stream.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "com/login_defaults.h"
#include "device/ctrl_file.h"
#include "device/media_rec_holder.h"
#include "live/channel_connect.h"
#include "live/wave_in_capture.h"
#include "platform/kernel.h"
#include "tests/com/connect_fixture.h"
#include "tests/platform/alsa_test_devices.h"

namespace {

using testdev::HttpAnswer;

// One failing connect. setUp gets the row's own device, a filled record and the engine, and spoils
// one or more of them.
struct FailCase {
  const char* what;
  std::function<void(testdev::TestDevice&, LoginProps&, CDVRLive*)> setUp;
  DWORD channel;
  INT code;
  bool deviceAsked;  // the login reached the device
};

TEST_F(ConnectTest, EachFailureLeavesNothingBehind) {
  const auto none = [](testdev::TestDevice&, LoginProps&, CDVRLive*) {};
  // Channel 1 appears in two rows, which works only because the first failure leaves its slot
  // empty.
  const std::vector<FailCase> cases = {
      {"channel 0", none, 0, kConnectRefused, false},
      {"channel 33", none, 33, kConnectRefused, false},
      {"IPv6 host without an interface",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive* e) {
         ZulSetRecordText(p.chHost, "::1");
         // Index -1 stands for no IPv6 interface. The status then picks the code: 0 gives the
         // plain refusal, while 5 in the next two rows gives kConnectIpv6AccessDenied. These
         // engine fields stay set for the later rows, which is harmless because those use
         // 127.0.0.1.
         e->m_Ipv6IfIndex = -1;
         e->m_lIpv6RegStatus = 0;
       },
       1, kConnectRefused, false},
      {"IPv6 caller URL after a refused adapter key",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive* e) {
         // chHost is still an IPv4 address here, so the row shows that the caller's own URL is
         // tested for IPv6 as well.
         ZulSetRecordText(p.chRtspURL, "rtsp://[::1]:554/live/h264");
         e->m_Ipv6IfIndex = -1;
         e->m_lIpv6RegStatus = 5;
       },
       1, kConnectIpv6AccessDenied, false},
      {"IPv6 host after a refused adapter key",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive* e) {
         ZulSetRecordText(p.chHost, "::1");
         e->m_Ipv6IfIndex = -1;
         e->m_lIpv6RegStatus = 5;
       },
       2, kConnectIpv6AccessDenied, false},
      {"a password byte above 127",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive*) {
         // The last letter is two UTF-8 bytes, C3 and A9, both above 127. The connect refuses
         // before it opens a connection.
         ZulSetRecordText(p.chPassword, "caf\xC3\xA9");
       },
       3, kConnectRefused, false},
      {"401",
       [](testdev::TestDevice& d, LoginProps&, CDVRLive*) { d.RequireBasic("someone", "else"); }, 4,
       -8, true},
      {"not a login reply",
       [](testdev::TestDevice& d, LoginProps&, CDVRLive*) {
         // Status 200 alone does not make a login: the body has to be a login reply.
         d.On("/Login.cgi", HttpAnswer(200).Banner().Body("<html>welcome</html>"));
       },
       5, kConnectNotLoginReply, true},
      {"an empty 200",
       [](testdev::TestDevice& d, LoginProps&, CDVRLive*) { d.On("/Login.cgi", HttpAnswer(200)); },
       6, kConnectNotLoginReply, true},
      {"disk being formatted",
       [](testdev::TestDevice& d, LoginProps&, CDVRLive*) {
         d.SetFact("Hdd-Status", "Formatting");
       },
       7, kConnectDiskBusy, true},
      {"event push to a class-1 device",
       [](testdev::TestDevice& d, LoginProps& p, CDVRLive*) {
         d.SetFact("Product-ID", "413");
         // The refusal depends on the device type, which only the login tells, so the device is
         // asked before the connect fails.
         p.nExConnectLevel = 1;
       },
       8, kConnectEventPushRefused, true},
      {"event push to a streaming device (no HTTP stream yet)",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive*) { p.nExConnectLevel = 1; }, 9,
       kConnectEventPushRefused, true},
      {"nothing listens",
       [](testdev::TestDevice&, LoginProps& p, CDVRLive*) {
         // Points the record away from the row's device, which therefore counts no connection.
         p.wWebPort = testdev::FreeLoopbackPort();
       },
       10, kConnectUnreachable, false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A device of its own for each row, so that changed facts and the connection count do not
    // carry over.
    testdev::TestDevice device;
    ASSERT_TRUE(device.Start());
    device.UseDefaultDevice();
    LoginProps p = Props();
    p.wWebPort = device.Port();
    // Runs after the port is set, so that a row can replace the port too.
    c.setUp(device, p, Engine());
    // Counted after all the preparation, so a difference after the login is due to the login
    // alone.
    const DWORD handles = PlatLiveHandleCount();
    EXPECT_EQ(Login(c.channel, &p), 0);
    EXPECT_EQ(p.bReturnError, c.code);
    EXPECT_EQ(device.Connections() > 0, c.deviceAsked);
    EXPECT_EQ(Parked(c.channel), nullptr);
    EXPECT_EQ(PlatLiveHandleCount(), handles);
    EXPECT_TRUE(device.WaitClosed(device.Connections(), 5000));
    EXPECT_NE(m_trace.Text().find("openRTSP: return step5."), std::string::npos);
    // Emptied so that the next row has to write its own step5 line.
    m_trace.Clear();
    device.Stop();
  }
  // Every row replaced the fixture's port, so its device must not have been contacted at all.
  EXPECT_EQ(m_device.Connections(), 0);
}

TEST_F(ConnectTest, DiskNeedingCleaningHandsTheDetailAndTheUserLevel) {
  // The word before the space selects the error, and the text after it is handed to the host:
  // Disk2-Bad ends up in chHddCleanInfo.
  m_device.SetFact("Hdd-Status", "NeedClean Disk2-Bad");
  m_device.SetFact("User-Level", "GUEST");
  LoginProps p = Props();
  // Starts at 0 so that the 3 for a guest can only come from the login, although the connect
  // fails.
  p.bUserLevel = 0;
  const DWORD handles = PlatLiveHandleCount();
  EXPECT_EQ(Login(1, &p), 0);
  EXPECT_EQ(p.bReturnError, kConnectDiskNeedsCleaning);
  EXPECT_EQ(ZulRecordText(p.chHddCleanInfo), "Disk2-Bad");
  EXPECT_EQ(p.bUserLevel, 3);
  EXPECT_EQ(p.wWebServer, 18) << "the login's device type";
  ExpectNothingLeft(1, handles);
}

TEST_F(ConnectTest, AParkedChannelRefusesASecondLoginAndKeepsItsSession) {
  m_device.SetFact("Product-ID", "413");  // class 1: parked without a stream
  LoginProps p = Props();
  ASSERT_EQ(Login(2, &p), 1) << p.bReturnError;
  // Kept to compare the pointer later. The refused login must neither replace the session nor
  // touch its record.
  LiveReader* parked = Parked(2);
  ASSERT_NE(parked, nullptr);
  const DWORD handles = PlatLiveHandleCount();
  LoginProps again = Props();
  EXPECT_EQ(Login(2, &again), 0);
  EXPECT_EQ(again.bReturnError, kConnectRefused);
  EXPECT_EQ(Parked(2), parked);
  EXPECT_EQ(ParkedRec(2)->dwChannel, 2u);
  EXPECT_EQ(PlatLiveHandleCount(), handles);
  EXPECT_NE(m_trace.Text().find("CDVRLive::Add, Get error."), std::string::npos);
  EXPECT_EQ(p.bReturnError, 7) << "success leaves the log number";
}

// The command-only families park at once: nothing to open, their device
// list from their family record.
TEST_F(ConnectTest, CommandOnlyFamiliesParkWithoutAStream) {
  struct Case {
    const char* productId;  // null: type 3 without a login
    WORD type;
    BYTE cls;
  };
  // In these cases the type number equals the class. A product ID makes the connect learn its type
  // by a login, while the null case gives type 3 in the record and needs no connection.
  const Case cases[] = {{"413", 1, 1}, {"412E", 2, 2}, {nullptr, 3, 3}};
  DWORD channel = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LoginProps p = Props();
    m_device.SetFact("Stream-Format", "");  // the host's choice stands
    if (c.productId != nullptr) {
      m_device.SetFact("Product-ID", c.productId);
    } else {
      p.wWebServer = 3;
    }
    // Odd values which show what happens to each field. Type 1 hands 0x5A and 99 back and turns
    // the 77 into one host device. Type 2 clears both the 99 and the 77 to 0. Type 3 turns the 77
    // into 1.
    p.bFamilyOption = 0x5A;
    p.bStreamFormat = 0xFF;
    p.dwFamilyValue = 99;
    p.dwHostDevCount = 77;
    // The cases share one device, so only the difference counts.
    const int before = m_device.Connections();
    ASSERT_EQ(Login(channel, &p), 1) << p.bReturnError;
    EXPECT_EQ(m_device.Connections() - before, c.productId != nullptr ? 1 : 0)
        << "the login alone, no CGI request";
    MediaDataRec* rec = ParkedRec(channel);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->bTransportProtocol, 0);
    EXPECT_EQ(rec->bColorFormat, 1);
    EXPECT_EQ(p.wWebServer, c.type);
    EXPECT_EQ(p.bColorFormat, 1);
    EXPECT_EQ(p.bReturnError, 7);
    CtrlDeviceList list{};
    ASSERT_TRUE(static_cast<CIZUL_COM*>(m_obj)->m_pZul->m_pCtrlFile->GetDeviceList(channel, &list));
    switch (c.cls) {
      case 1:
        // The same 0xFF ends as 0 in class 1 but as 1 in the other two classes.
        EXPECT_EQ(p.bStreamFormat, 0) << "no codec chosen: MPEG-4";
        EXPECT_EQ(rec->bAudioType, 3);
        EXPECT_EQ(p.bFamilyOption, 0x5A) << "handed through the family record";
        EXPECT_EQ(p.dwHostDevCount, 1u);
        EXPECT_EQ(list.dwHostCount, 1u);
        EXPECT_EQ(p.dwFamilyValue, 99u);
        break;
      case 2:
        EXPECT_EQ(p.bStreamFormat, 1);
        // Type 2, PAL, resolution code 2: 352 x 288.
        EXPECT_EQ(p.wVideoWidth, 352);
        EXPECT_EQ(p.wVideoHeight, 288);
        EXPECT_EQ(p.dwFamilyValue, 0u);
        EXPECT_EQ(p.dwHostDevCount, 0u) << "the family record's empty lists";
        break;
      default:
        EXPECT_EQ(p.bStreamFormat, 1);
        // One host entry and one attached entry, there and in the table.
        EXPECT_EQ(p.dwHostDevCount, 1u);
        EXPECT_EQ(p.dwAttachedDevCount, 1u);
        EXPECT_EQ(list.dwHostCount, 1u);
        EXPECT_EQ(list.dwAttachedCount, 1u);
        break;
    }
    // Earlier sessions stay parked, so each case needs a channel of its own.
    ++channel;
  }
  // Parked sessions go to the list with ZUL_Run and leave it with ZUL_Stop.
  EXPECT_EQ(m_obj->ZUL_Run(1), 1);
  EXPECT_EQ(Parked(1), nullptr);
}

TEST_F(ConnectTest, GuestLoginGetsVideoOnly) {
  m_device.SetFact("User-Level", "GUEST");
  m_device.SetFact("Product-ID", "413");
  LoginProps p = Props();
  // Asks for sound as well as video. The login's user level overrules this, and the host reads 0
  // back.
  p.bStreamMode = 1;
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError;
  EXPECT_EQ(p.bStreamMode, 0);
  EXPECT_EQ(p.bUserLevel, 3);
}

TEST_F(ConnectTest, BrokenDiskListGoesToTheHostAlsoWhenALaterStepFails) {
  m_device.SetFact("BrokenHddList", "HDD1,HDD3");
  m_device.SetFact("Product-ID", "413");
  LoginProps p = Props();
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError;
  ASSERT_NE(p.pBrokenHddList, nullptr);
  EXPECT_STREQ(p.pBrokenHddList, "HDD1,HDD3");
  // The list has one owner after the connect. A pointer left in the session's record would lead to
  // a second free of the same block.
  EXPECT_EQ(ParkedRec(1)->pBrokenHddList, nullptr) << "the session's copy is freed";
  // The host has to free the list itself, from the process heap.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p.pBrokenHddList));

  // Event push to the streaming device fails after the login.
  m_device.SetFact("Product-ID", "436");
  LoginProps q = Props();
  q.nExConnectLevel = 1;
  EXPECT_EQ(Login(2, &q), 0);
  EXPECT_EQ(q.bReturnError, kConnectEventPushRefused);
  // A failed connect hands the list over too, so a host must look at this pointer and free it
  // whatever ZUL_Login returned.
  ASSERT_NE(q.pBrokenHddList, nullptr) << "kept by the host";
  EXPECT_STREQ(q.pBrokenHddList, "HDD1,HDD3");
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, q.pBrokenHddList));
}

TEST_F(ConnectTest, NatHostLogsInAtTheAddressAfterThePrefix) {
  m_device.SetFact("Product-ID", "413");
  LoginProps p = Props();
  ZulSetRecordText(p.chHost, "NAT:127.0.0.1");
  // Without an interface an IPv6 host would be refused, so the success below shows that the test
  // was skipped.
  Engine()->m_Ipv6IfIndex = -1;  // no IPv6 test for a NAT host
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError;
  // The session works with the address alone and remembers the prefix as nIsNATConn.
  EXPECT_EQ(ZulRecordText(ParkedRec(1)->chHost), "127.0.0.1");
  EXPECT_EQ(ParkedRec(1)->nIsNATConn, 1);
  EXPECT_EQ(ZulRecordText(p.chHost), "NAT:127.0.0.1") << "the host's record keeps its text";
}

TEST_F(ConnectTest, TwoTalkingChannelsShareOneCaptureObject) {
  AlsaTestDevices alsa;
  alsa.Use("zul_sweep");
  m_device.SetFact("Product-ID", "413");
  LoginProps p = Props();
  p.dwTalkOn = 1;
  p.dwTalkUnmuted = 1;
  ASSERT_EQ(Login(1, &p), 1) << p.bReturnError;
  // The engine holds one capture object, created by the first login that wants to talk.
  CWaveInCapture* capture = Engine()->m_pWaveInCapture;
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->IsRunning());
  EXPECT_EQ(p.dwTalkOn, 1u);
  EXPECT_EQ(p.dwTalkUnmuted, 1u);
  LoginProps q = Props();
  // dwTalkUnmuted is left as ZUL_LoginInit set it, which gives a channel that talks but is muted.
  q.dwTalkOn = 1;
  ASSERT_EQ(Login(2, &q), 1) << q.bReturnError;
  EXPECT_EQ(Engine()->m_pWaveInCapture, capture);
  EXPECT_EQ(q.dwTalkUnmuted, 0u) << "muted as asked";
}

TEST_F(ConnectTest, CaptureObjectNeedsTheListLock) {
  m_device.SetFact("Product-ID", "413");
  // A context whose engine waits 100 ms for the list lock (Run's wait).
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  // Set between exit and init, because the new engine takes its timings when it is created. They
  // are reset right after, so later contexts get the usual wait.
  DvrApiSeams().timings.dwListLockMs = 100;
  SyscbProps sys{};
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
  DvrResetApiSeams();
  // The test holds the lock throughout the login, so the connect's wait of 100 ms must run out.
  ASSERT_EQ(Engine()->WaitListLock(1000), DvrWait::kTaken);
  LoginProps p = Props();
  p.dwTalkOn = 1;
  const DWORD handles = PlatLiveHandleCount();
  EXPECT_EQ(Login(1, &p), 0);
  // Released before the checks, so that the engine can take the lock again when the context ends.
  Engine()->ReleaseListLock();
  EXPECT_EQ(p.bReturnError, kConnectRefused);
  // This failure comes at step4, whereas the failures in the table above trace step5.
  EXPECT_NE(m_trace.Text().find("openRTSP: return step4."), std::string::npos);
  EXPECT_EQ(Engine()->m_pWaveInCapture, nullptr);
  ExpectNothingLeft(1, handles);
}

}  // namespace

namespace {

// The same connect late-bound: ZUL_Login by Invoke, its four addresses in
// reverse order as IDispatch takes them.
TEST_F(ConnectTest, LoginByInvokeParksTheSession) {
  m_device.SetFact("Product-ID", "413");
  LoginProps p = Props();
  DWORD channel = 4;
  // The direct call would be channel, record, null, null, so the channel's address stands last
  // here.
  VARIANT args[4] = {VarAddr(nullptr), VarAddr(nullptr), VarAddr(&p), VarAddr(&channel)};
  DISPPARAMS params = {args, nullptr, 4, 0};
  VARIANT result;
  // A VARIANT has to be initialised before use, because its type field decides how its contents
  // are treated.
  VariantInit(&result);
  EXPECT_EQ(m_obj->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), 1);
  // The type reached the caller's own record, so the address went through Invoke unchanged.
  EXPECT_EQ(p.wWebServer, 1);
  ASSERT_NE(Parked(4), nullptr);
  EXPECT_EQ(ParkedRec(4)->dwChannel, 4u);
  EXPECT_EQ(m_obj->ZUL_Run(4), 1);
}

}  // namespace
