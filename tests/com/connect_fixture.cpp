/*
 * Gives each test an initialised component object and a device on loopback, and reads the results
 * straight from the engine. A test takes a record from Props, changes fields and passes it to
 * Login, or to LoginAt for a ScriptedRig whose device relays RTSP to the scripted peer. The rig's
 * readers work on the list of relayed requests, with PLAY as the line between setup text and
 * options. Reinit renews the context but keeps the object and the device.
 */
#include "tests/com/connect_fixture.h"

#include <cstring>

#include "com/login_defaults.h"
#include "platform/kernel.h"

void ConnectTest::SetUp() {
  ASSERT_TRUE(m_device.Start());
  m_device.UseDefaultDevice();
  m_obj = NewZulObject();
  ASSERT_NE(m_obj, nullptr);
  SyscbProps sys{};
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
}

void ConnectTest::TearDown() {
  // TearDown also runs when SetUp failed, so the object may be missing.
  if (m_obj != nullptr) {
    m_obj->ZUL_Exit();
    m_obj->Release();
    m_obj = nullptr;
  }
  m_device.Stop();
  // Comes last so that traces written while the engine shuts down are searched too.
  ExpectNoSecretInTrace();
}

LoginProps ConnectTest::Props() {
  LoginProps p;
  EXPECT_EQ(m_obj->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&p)), 1);
  ZulSetRecordText(p.chHost, "127.0.0.1");
  p.wWebPort = m_device.Port();
  ZulSetRecordText(p.chUsername, kUser);
  ZulSetRecordText(p.chPassword, kPassword);
  // A marker: a successful login leaves the 7 in place and a failed one replaces it with its code.
  p.bReturnError = 7;
  return p;
}

INT ConnectTest::Login(DWORD channel, LoginProps* props) {
  return m_obj->ZUL_Login(reinterpret_cast<intptr_t>(&channel), reinterpret_cast<intptr_t>(props),
                          0, 0);
}

CDVRLive* ConnectTest::Engine() {
  CZUL* zul = static_cast<CIZUL_COM*>(m_obj)->m_pZul;
  return zul != nullptr ? zul->m_pDVRLive : nullptr;
}

LiveReader* ConnectTest::Parked(DWORD channel) {
  CDVRLive* engine = Engine();
  // Channels count from 1 and slots from 0. The check keeps channel 0 from wrapping to a huge
  // index.
  if (engine == nullptr || channel < 1 || channel > kDvrChannelCount) return nullptr;
  return engine->m_pParkedSession[channel - 1];
}

MediaDataRec* ConnectTest::ParkedRec(DWORD channel) {
  LiveReader* s = Parked(channel);
  return s != nullptr && s->GetHolder() != nullptr ? s->GetHolder()->m_pMediaDataRec.get()
                                                   : nullptr;
}

void ConnectTest::ExpectNothingLeft(DWORD channel, DWORD handlesBefore) {
  EXPECT_EQ(Parked(channel), nullptr);
  EXPECT_EQ(PlatLiveHandleCount(), handlesBefore);
  // Every connection the login made is closed by now.
  EXPECT_TRUE(m_device.WaitClosed(m_device.Connections(), 5000))
      << m_device.ClosedConnections() << " of " << m_device.Connections() << " closed";
}

void ConnectTest::ExpectNoSecretInTrace() {
  EXPECT_EQ(m_trace.Text().find(kPassword), std::string::npos) << "a trace holds the password";
}

bool ScriptedRig::Start() {
  if (!peer.Listening() || !device.Start()) return false;
  device.UseDefaultDevice();
  device.SetUpstream(static_cast<uint16_t>(peer.Port()));
  peer.SetServerPorts({{40000, 40001}, {40002, 40003}});
  return true;
}

std::vector<std::string> ScriptedRig::Uris(const std::string& method) const {
  std::vector<std::string> uris;
  for (const testdev::RelayedRequest& r : device.Relayed()) {
    if (r.method == method) uris.push_back(r.uri);
  }
  return uris;
}

std::string ScriptedRig::Path() const {
  const std::vector<std::string> uris = Uris("OPTIONS");
  if (uris.empty()) return "";
  const std::string& uri = uris[0];
  const size_t slash = uri.find('/', uri.find("://") + 3);
  return slash == std::string::npos ? "" : uri.substr(slash);
}

std::vector<std::string> ScriptedRig::Options() const {
  std::vector<std::string> bodies;
  bool played = false;
  for (const testdev::RelayedRequest& r : device.Relayed()) {
    if (r.method == "PLAY") played = true;
    if (played && r.method == "SET_PARAMETER") bodies.push_back(r.body);
  }
  return bodies;
}

std::string ScriptedRig::SetupText() const {
  for (const testdev::RelayedRequest& r : device.Relayed()) {
    if (r.method == "PLAY") break;
    if (r.method == "SET_PARAMETER") return r.body;
  }
  return "";
}

void ConnectTest::Reinit() {
  ASSERT_EQ(m_obj->ZUL_Exit(), 1);
  SyscbProps sys{};
  ASSERT_EQ(m_obj->ZUL_Initial(reinterpret_cast<intptr_t>(&sys)), 1);
}

INT ConnectTest::LoginAt(ScriptedRig& rig, LoginProps* props, DWORD channel) {
  props->wWebPort = rig.device.Port();
  props->bTransStrmType = 1;
  return Login(channel, props);
}
