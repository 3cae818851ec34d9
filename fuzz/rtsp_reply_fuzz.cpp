#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/loopback_peer.h"
#include "fuzz/rtsp_session.h"
#include "fuzz/secret_watch.h"

// A whole RTSP session opened against a server whose replies are the fuzz
// input: after the first byte (fuzz/rtsp_session.h), every byte the server
// sends on the control connection (the tunnel's GET half), read by openRTSP
// as it reads a real server. The exchange never waits: the peer closes its
// side once the bytes are out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LoopbackPeer* peer = new LoopbackPeer();
  static SecretWatch* watch = new SecretWatch({fuzzrtsp::kPassword});
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  watch->Begin(data, size);
  peer->Arm(data + 1, size - 1);
  CRtsp client;
  INT status = 0;
  const INT r = fuzzrtsp::Open(client, peer->Port(), flags, &status);
  if (r == 1) {
    // What the connect reads after an open.
    if (client.m_nVideoTrack < -1 || client.m_nAudioTrack < -1 ||
        (client.m_nVideoTrack < 0 && client.m_nAudioTrack < 0) ||
        memchr(client.m_chVideoCodec, 0, sizeof client.m_chVideoCodec) == nullptr ||
        memchr(client.m_chAudioCodec, 0, sizeof client.m_chAudioCodec) == nullptr)
      abort();
    if (fuzzrtsp::AfterOpen(client, flags) != 1) abort();
  } else if (r != 0 || status < 0 || status > 999) {
    abort();
  }
  client.closeRTSP();
  peer->Finish();
  // The tunnel's requests go out on its other connection, in Base64.
  if (!(flags & fuzzrtsp::kTunnel) && !fuzzrtsp::RequestsWellFormed(peer->Received())) {
    fprintf(stderr, "a request the client sent is malformed:\n%s\n", peer->Received().c_str());
    abort();
  }
  return 0;
}
