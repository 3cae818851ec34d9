#include <cstring>
#include <memory>
#include <string>

#include "device/login.h"
#include "fuzz/device_session.h"
#include "fuzz/secret_watch.h"

// A login whose reply is the fuzz input, through LiveReader::Login: the
// exchange, ParserReq1Data, the device type and the source defaults. The
// first byte chooses the device the session believes it talks to and what
// the host preset:
//   bits 0-1: type unknown (learnt at login), a class-2 type, a class-3 type,
//             or unknown with the host's codec preset
//   bit 2:    the banner ("0\nOK\n" dialect)
//   bit 3:    audio asked for (bStreamMode 1)
//   bit 4:    no password (the login then forgets the credentials)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WORD kTypes[] = {0xFFFE, 2, 3, 0xFFFE};
  static SecretWatch* watch = new SecretWatch({kFuzzPassword, kFuzzToken});
  static PeerSession* session = new PeerSession(new LiveReader());
  LoopbackPeer* peer = DevicePeer();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const WORD type = kTypes[flags & 3];

  MediaDataRec* rec = session->Reset(type);
  SetCredentials(rec, (flags & 16) == 0);
  rec->bStreamMode = (flags & 8) ? 1 : 0;
  rec->bStreamFormat = (flags & 3) == 3 ? 2 : 0xFF;

  watch->Begin(data, size);
  const std::string answer = FrameReply(data + 1, size - 1, type == 3, (flags & 4) != 0);
  peer->Arm(answer.data(), answer.size());
  const INT r = session->Reader().Login(session->Holder());
  peer->Finish();
  if (!IsExchangeResult(r) && r != -27) abort();
  RequireClosed(rec);
  if (r == 1) {
    // The identifier goes back to the device in URLs and cookies.
    for (char c : rec->chSessionID) {
      if (c == '\0') break;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    }
    if (rec->nImageSupportCH == -1 || rec->nAudioSupportCH == -1) abort();
    if (rec->bStreamMode > 1) abort();
  }
  if ((flags & 16) && r == 1 && rec->chUsername[0] != '\0') abort();
  return 0;
}
