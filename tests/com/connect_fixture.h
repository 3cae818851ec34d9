// The connect as a host drives it: the component's object through its
// vtable, a test device on loopback for the login and the CGI facts, and
// what the connect left behind (the parked session, its record, the
// engine's capture object) read from the engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/izul_com.h"
#include "com/zul.h"
#include "device/live_reader.h"
#include "live/dvr_live.h"
#include "tests/com/com_test_util.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/peers/test_device.h"
#include "tests/support/trace_capture.h"
#include "zul_com.h"

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Pa55-w0rd";

// A test device whose relay passes RTSP on to a scripted peer; the peer
// answers UDP SETUPs (it speaks no HTTP tunnel).
struct ScriptedRig {
  RtspScriptedPeer peer;
  testdev::TestDevice device;
  // Starts the device with the default device's login and the relay.
  bool Start();
  // The relayed request URIs of a method, in order.
  std::vector<std::string> Uris(const std::string& method) const;
  // The path of the first OPTIONS after "rtsp://host:port".
  std::string Path() const;
  // Bodies of the SET_PARAMETERs sent after PLAY (the options), and of the
  // one before it (the setup text, "" for none).
  std::vector<std::string> Options() const;
  std::string SetupText() const;
};

class ConnectTest : public ::testing::Test {
 protected:
  // A fresh context: the next connect is the first of its channels.
  void Reinit();
  // ZUL_Login of channel 1 at the rig over UDP.
  INT LoginAt(ScriptedRig& rig, LoginProps* props, DWORD channel = 1);

  void SetUp() override;
  void TearDown() override;

  // ZUL_LoginInit's record for the test device: 127.0.0.1, its port, the
  // test credentials.
  LoginProps Props();
  // ZUL_Login through the vtable; the record's bReturnError holds the log
  // number 7 on the way in.
  INT Login(DWORD channel, LoginProps* props);

  CDVRLive* Engine();
  LiveReader* Parked(DWORD channel);
  MediaDataRec* ParkedRec(DWORD channel);

  // Nothing of the channel stays: the slot is empty, and the handles and
  // the device's connections are as before.
  void ExpectNothingLeft(DWORD channel, DWORD handlesBefore);

  // No trace holds the password.
  void ExpectNoSecretInTrace();

  testdev::TestDevice m_device;
  IIZUL_COM* m_obj = nullptr;
  TraceCapture m_trace;
};
