// RTSP client of the sibling library, allocated by the component per session.
//
// openRTSP runs the whole exchange (OPTIONS, DESCRIBE, SETUP of the first
// video and first audio track, an optional SET_PARAMETER, PLAY) within its
// time-out and leaves the media flowing: interleaved on the RTSP connection
// (transport 0), over UDP port pairs, over a multicast group, or through an
// HTTP tunnel. The engine's receive thread then reads the sockets that
// notifyRTSP names. The object has no thread of its own; every method but
// openRTSP runs under the engine's list lock, so none of them blocks for long,
// and every method is harmless on an object that was never opened.
#pragma once

#include <memory>

#include "platform/win_types.h"
#include "platform/winsock.h"
#include "zul_com.h"

// What notifyRTSP hands the receive thread.
struct _tagNOTIFY_RTSP_PROPERTIES {
  ws2::fd_set* pReadSet;  // the thread's read set; every socket below is added
  SOCKET hRtcpSocket;     // multicast: an RTCP socket the thread reads and drops
  // Interleaved or tunnelled: S1 = S3 = the media connection. UDP: S1 = the
  // one track's RTP socket, or S1 = audio and S2 = video with both tracks.
  SOCKET hSocket1;
  SOCKET hSocket2;
  SOCKET hSocket3;
};

class CRtsp {
 public:
  CRtsp();
  ~CRtsp();
  CRtsp(const CRtsp&) = delete;
  CRtsp& operator=(const CRtsp&) = delete;

  // Opens the session: 1, or 0 with the server's RTSP status in
  // nResponseCode (0 when no status came). Credentials are the arguments,
  // else the URL's user-info. bTransStrmType 0 streams interleaved, any
  // other value over UDP; bMulticast 1 asks for multicast. The tunnel flag
  // takes effect with transport 0 and goes through the proxy record when it
  // is enabled with a host and a port. nIpv6ScopeId is -1 unless the URL is
  // an IPv6 URL. bRtspOption, bRtspSwitch and pszPropertiesOption are
  // accepted and not used.
  INT openRTSP(INT nChannel, const char* pszUser, const char* pszPassword, const char* pszUrl,
               INT nPort, INT bTunnelOverHttp, INT bTransStrmType, const char* pszSetupText,
               INT nIsNATConn, INT& nResponseCode, const _tagZUL_PROXY* pProxy, INT bMulticast,
               INT nTimeoutSec, INT bRtspOption, INT nIpv6ScopeId, UINT bRtspSwitch,
               const char* pszPropertiesOption);

  // Sends one option text ("OPTION:SET_PARAMETER&name=value", optionally
  // after "http://host:port/") as a SET_PARAMETER on the open session: 1, 0
  // when it is refused, cannot be sent, or is no option text.
  INT setparamRTSP(const char* pszText);

  // UDP keep-alive, called on every pass of the receive loop: sends receiver
  // reports and the session keep-alive when due, drops what the server sent
  // on the control connection and the RTCP sockets. Never blocks.
  INT postRTCP();

  // Names the media sockets (the same on every pass) and adds them to the
  // read set; on interleaved sessions also sends the keep-alive when due.
  // Never blocks. 1, or 0 when nothing is open (the fields are then 0).
  INT notifyRTSP(_tagNOTIFY_RTSP_PROPERTIES* pProps);

  // Sends TEARDOWN without awaiting the reply and closes every socket. May
  // run any number of times.
  INT closeRTSP();

  // Read by the connect after a successful open.
  INT m_nVideoTrack;        // index of the first m=video line, -1 none
  INT m_nAudioTrack;        // index of the first m=audio line, -1 none
  char m_chVideoCodec[32];  // rtpmap encoding name ("H264", "H265", "JPEG")
  char m_chAudioCodec[32];  // ("PCMU", "AMR")

 private:
  struct Session;
  std::unique_ptr<Session> m_pSession;
};
