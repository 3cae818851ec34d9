// The RTSP client's handling of device text: URLs, replies, transports,
// session descriptions, option texts and authorisation answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "siblings/rtsp_auth.h"
#include "siblings/rtsp_message.h"
#include "siblings/rtsp_sdp.h"
#include "siblings/rtsp_url.h"

using namespace rtsp;

namespace {

struct UrlCase {
  const char* url;
  bool ok;
  const char* host;
  int port;
  const char* path;
  const char* user;
  const char* password;
  const char* requestUri;
};

TEST(RtspUrl, SplitsAndKeepsUserInfoOutOfTheRequestUri) {
  const UrlCase cases[] = {
      {"rtsp://10.0.0.5/live/h264", true, "10.0.0.5", 0, "/live/h264", "", "",
       "rtsp://10.0.0.5/live/h264"},
      {"RTSP://cam:8554/a?b=c", true, "cam", 8554, "/a?b=c", "", "", "RTSP://cam:8554/a?b=c"},
      {"rtsp://admin:se%40cret@10.0.0.5:554/x", true, "10.0.0.5", 554, "/x", "admin", "se@cret",
       "rtsp://10.0.0.5:554/x"},
      // The last '@' of the authority ends the user-info.
      {"rtsp://u:p@ss@h/x", true, "h", 0, "/x", "u", "p@ss", "rtsp://h/x"},
      {"rtsp://user@h", true, "h", 0, "/", "user", "", "rtsp://h"},
      {"rtsp://[::1]:8554/live", true, "::1", 8554, "/live", "", "", "rtsp://[::1]:8554/live"},
      {"rtsp://a:b@[fe80::1]/v", true, "fe80::1", 0, "/v", "a", "b", "rtsp://[fe80::1]/v"},
      // An '@' in the path is no user-info.
      {"rtsp://h/p@q", true, "h", 0, "/p@q", "", "", "rtsp://h/p@q"},
      {"http://h/x", false, "", 0, "", "", "", ""},
      {"rtsp:///x", false, "", 0, "", "", "", ""},
      {"rtsp://h:0/x", false, "", 0, "", "", "", ""},
      {"rtsp://h:70000/x", false, "", 0, "", "", "", ""},
      {"rtsp://h:12a/x", false, "", 0, "", "", "", ""},
      {"rtsp://[::1/x", false, "", 0, "", "", "", ""},
      {"rtsp://h/x\r\nInjected: 1", false, "", 0, "", "", "", ""},
      {"rtsp://h/x\n", false, "", 0, "", "", "", ""},
      {"rtsp://h/\x01x", false, "", 0, "", "", "", ""},
      {"rtsp://h/x\x7f", false, "", 0, "", "", "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    RtspUrl u;
    ASSERT_EQ(ParseRtspUrl(c.url, &u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.requestUri, c.requestUri);
  }
  RtspUrl u;
  EXPECT_FALSE(ParseRtspUrl(nullptr, &u));
}

TEST(RtspUrl, ResolvesControlAttributes) {
  const struct {
    const char* base;
    const char* control;
    const char* want;
  } cases[] = {
      {"rtsp://h/live/", "stream=0", "rtsp://h/live/stream=0"},
      {"rtsp://h/live", "trackID=1", "rtsp://h/live/trackID=1"},
      {"rtsp://h/live/", "*", "rtsp://h/live/"},
      {"rtsp://h/live", "", "rtsp://h/live"},
      {"rtsp://h/live", "rtsp://other:554/x/track1", "rtsp://other:554/x/track1"},
      {"rtsp://h/live", "RTSP://u:p@other/x", "RTSP://other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(ResolveControl(c.base, c.control), c.want);
  }
  EXPECT_EQ(StripUserInfo("rtsp://a:b@h:1/x"), "rtsp://h:1/x");
  EXPECT_EQ(StripUserInfo("rtsp://h/x@y"), "rtsp://h/x@y");
}

TEST(RtspMessage, ParsesReplyHeaders) {
  const std::string text =
      "RTSP/1.0 200 OK\r\nCSeq: 7\r\nsession:  abc;timeout=30 \r\nPublic: OPTIONS,\r\n"
      " GET_PARAMETER\r\nContent-Length: 3\r\n\r\n";
  RtspMessage m;
  size_t len = 0;
  ASSERT_TRUE(ParseHeaderBlock(text.data(), text.size(), &m, &len));
  EXPECT_TRUE(m.isReply);
  EXPECT_FALSE(m.isHttp);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.CSeq(), 7);
  ASSERT_NE(m.Find("SESSION"), nullptr);
  EXPECT_EQ(*m.Find("Session"), "abc;timeout=30");
  EXPECT_EQ(*m.Find("Public"), "OPTIONS, GET_PARAMETER");
  EXPECT_EQ(len, 3u);
}

TEST(RtspMessage, RefusesMalformedOrOversizedHeaders) {
  const char* bad[] = {
      "RTSP/1.0 20 OK\r\n\r\n",
      "RTSP/1.0 abc OK\r\n\r\n",
      "RTSP/x 200 OK\r\n\r\n",
      "garbage\r\n\r\n",
      "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    RtspMessage m;
    size_t len = 0;
    EXPECT_FALSE(ParseHeaderBlock(t, std::strlen(t), &m, &len));
  }
  std::string many = "RTSP/1.0 200 OK\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines + 1; ++i) many += "X-A: 1\r\n";
  many += "\r\n";
  RtspMessage m;
  size_t len = 0;
  EXPECT_FALSE(ParseHeaderBlock(many.data(), many.size(), &m, &len));
  const std::string limit = "RTSP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n";
  EXPECT_TRUE(ParseHeaderBlock(limit.data(), limit.size(), &m, &len));
}

// Feeds the stream in chunks of every size: the units come out the same.
TEST(RtspMessage, AssemblesUnitsFromAnyChunks) {
  const std::string frame1 = std::string("$\x00\x00\x03", 4) + "abc";
  const std::string reply1 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\nbody";
  const std::string frame2 = std::string("$\x02\x00\x00", 4);
  const std::string reply2 = "\r\nRTSP/1.0 451 Parameter Not Understood\nCSeq: 2\n\n";
  const std::string stream = frame1 + reply1 + frame2 + reply2;
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    MessageAssembler a;
    std::vector<int> seen;  // status, or -1 for a frame
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      a.Append(stream.data() + pos, std::min(chunk, stream.size() - pos));
      for (;;) {
        RtspMessage m;
        const auto r = a.Take(&m);
        ASSERT_NE(r, MessageAssembler::kBad);
        if (r == MessageAssembler::kNeedMore) break;
        if (r == MessageAssembler::kFrame) seen.push_back(-1);
        if (r == MessageAssembler::kMessage) {
          seen.push_back(m.status);
          if (m.status == 200) {
            EXPECT_EQ(m.body, "body");
          }
        }
      }
    }
    EXPECT_EQ(seen, (std::vector<int>{-1, 200, -1, 451}));
    EXPECT_EQ(a.Held(), 0u);
  }
}

TEST(RtspMessage, TellsHowManyBytesAUnitLacks) {
  const struct {
    std::string held;
    size_t need;
  } cases[] = {
      {std::string("$", 1), 3},
      {std::string("$\x00\x01\x00", 4), 256},
      {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nab", 8},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0},  // end of the header not known yet
  };
  for (const auto& c : cases) {
    MessageAssembler a;
    a.Append(c.held.data(), c.held.size());
    RtspMessage m;
    EXPECT_EQ(a.Take(&m), MessageAssembler::kNeedMore);
    EXPECT_EQ(a.NeedHint(), c.need);
  }
}

TEST(RtspMessage, HeaderBlockBeyondTheLimitCannotBeFollowed) {
  MessageAssembler a;
  const std::string head = "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  a.Append(head.data(), head.size());
  RtspMessage m;
  EXPECT_EQ(a.Take(&m), MessageAssembler::kBad);
}

TEST(RtspMessage, PeekedBytesUpToTheBlankLine) {
  const struct {
    std::string held;
    std::string peeked;
    size_t want;
  } cases[] = {
      {"", "RTSP/1.0 200 OK\r\n\r\n$\x00", 19},
      {"RTSP/1.0 200 OK\r\n\r", "\n$$$", 1},
      {"RTSP/1.0 200 OK\r\n", "\r\nRTP", 2},
      {"RTSP/1.0 200 OK\n", "\nx", 1},
      {"", "RTSP/1.0 200", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderBytesWanted(c.held, c.peeked.data(), c.peeked.size()), c.want) << c.held;
  }
}

TEST(RtspMessage, ReadsTransportReplies) {
  const struct {
    const char* value;
    bool valid, tcp, multicast;
    int il0, il1, cp0, sp0, sp1, port0, port1;
    const char* destination;
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=6CA965CC;mode=\"PLAY\"", true, true, false, 0, 1,
       -1, -1, -1, -1, -1, ""},
      {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971", true, false, false, -1, -1,
       5000, 6970, 6971, -1, -1, ""},
      {"RTP/AVP/UDP;unicast;client_port=5000;server_port=7000", true, false, false, -1, -1, 5000,
       7000, -1, -1, -1, ""},
      {"RTP/AVP;multicast;destination=224.3.0.1;ttl=1;port=5000-5001", true, false, true, -1, -1,
       -1, -1, -1, 5000, 5001, "224.3.0.1"},
      {"RTP/AVP;multicast;destination=\"224.3.0.2\";port=5002", true, false, true, -1, -1, -1, -1,
       -1, 5002, -1, "224.3.0.2"},
      {"RAW/RAW/UDP;unicast", false, false, false, -1, -1, -1, -1, -1, -1, -1, ""},
      {"RTP/AVP;interleaved=99999", true, false, false, -1, -1, -1, -1, -1, -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const TransportSpec t = ParseTransport(c.value);
    EXPECT_EQ(t.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(t.tcp, c.tcp);
    EXPECT_EQ(t.multicast, c.multicast);
    EXPECT_EQ(t.interleaved[0], c.il0);
    EXPECT_EQ(t.interleaved[1], c.il1);
    EXPECT_EQ(t.clientPort[0], c.cp0);
    EXPECT_EQ(t.serverPort[0], c.sp0);
    EXPECT_EQ(t.serverPort[1], c.sp1);
    EXPECT_EQ(t.port[0], c.port0);
    EXPECT_EQ(t.port[1], c.port1);
    EXPECT_EQ(t.destination, c.destination);
  }
}

TEST(RtspMessage, ReadsSessionAndPublic) {
  const struct {
    const char* value;
    bool ok;
    const char* id;
    int timeout;
  } cases[] = {
      {"ssmfsTbygqjM4XOx", true, "ssmfsTbygqjM4XOx", 0},
      {"12345678;timeout=30", true, "12345678", 30},
      {" abc ; timeout=45", true, "abc", 45},
      {"", false, "", 0},
      {"a b", false, "", 0},
      {"a\rb", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string id;
    int timeout = -1;
    EXPECT_EQ(ParseSession(c.value, &id, &timeout), c.ok);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(timeout, c.timeout);
  }
  const std::string pub = "OPTIONS, DESCRIBE, ANNOUNCE, GET_PARAMETER, PAUSE";
  EXPECT_TRUE(PublicHasMethod(pub, "GET_PARAMETER"));
  EXPECT_TRUE(PublicHasMethod(pub, "options"));
  EXPECT_FALSE(PublicHasMethod(pub, "GET"));
  EXPECT_FALSE(PublicHasMethod("OPTIONS, DESCRIBE", "GET_PARAMETER"));
}

TEST(RtspMessage, OptionTextsBecomeParameterBodies) {
  const struct {
    const char* text;
    bool ok;
    const char* body;
  } cases[] = {
      {"OPTION:SET_PARAMETER&video_ch=1 2 3 4", true, "video_ch: 1 2 3 4\r\n"},
      {"OPTION:SET_PARAMETER&video_ch=5", true, "video_ch: 5\r\n"},
      {"http://10.1.1.1:80/OPTION:SET_PARAMETER&video_ch: 3\r\naudio_ch: 3", true,
       "video_ch: 3\r\naudio_ch: 3\r\n"},
      // The no-blank request form passes as it is.
      {"http://h:80/OPTION:SET_PARAMETER&video_ch:1 2 3 4", true, "video_ch:1 2 3 4\r\n"},
      {"OPTION:SET_PARAMETER&FrameRateCtrl=ON", true, "FrameRateCtrl: ON\r\n"},
      {"http://h:1/OPTION:SET_PARAMETER&video_ch: 2\r\nvideo_source: MOBILE", true,
       "video_ch: 2\r\nvideo_source: MOBILE\r\n"},
      // A value holding ':' keeps it; the first separator decides the form.
      {"OPTION:SET_PARAMETER&url=a:b", true, "url: a:b\r\n"},
      {"OPTION:SET_PARAMETER&a=1\r\n\r\nb=2\r\n", true, "a: 1\r\nb: 2\r\n"},
      {"OPTION:SET_PARAMETER&", false, ""},
      {"SET_PARAMETER&video_ch=1", false, ""},
      {"http://h:80OPTION:SET_PARAMETER&video_ch=1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string body;
    EXPECT_EQ(OptionTextToBody(c.text, &body), c.ok);
    if (c.ok) {
      EXPECT_EQ(body, c.body);
    }
  }
  std::string body;
  EXPECT_FALSE(OptionTextToBody(nullptr, &body));
}

TEST(RtspSdp, FindsTheFirstVideoAndAudioMedia) {
  const struct {
    const char* sdp;
    const char* session;
    int vIndex, vPt;
    const char* vCodec;
    const char* vControl;
    int aIndex, aPt;
    const char* aCodec;
    const char* aControl;
  } cases[] = {
      {"v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=control:stream=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 "
       "PCMU/8000\r\na=control:stream=1\r\n",
       "*", 0, 96, "H264", "stream=0", 1, 0, "PCMU", "stream=1"},
      // Static types without rtpmap; audio first.
      {"v=0\nm=audio 0 RTP/AVP 0\na=control:a\nm=video 0 RTP/AVP 26\na=control:v\n", "", 1, 26,
       "JPEG", "v", 0, 0, "PCMU", "a"},
      // Only the first video counts; an application track takes an index.
      {"v=0\r\nm=application 0 RTP/AVP 107\r\nm=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
       "", 1, 98, "H265", "", -1, -1, "", ""},
      // rtpmap of another format is not this media's.
      {"v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:96 PCMA/8000\r\na=rtpmap:97 AMR/8000/1\r\n", "", -1,
       -1, "", "", 0, 97, "AMR", ""},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\n", "", 0, 96, "", "", -1, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp);
    SdpInfo info;
    ASSERT_TRUE(ParseSdp(c.sdp, &info));
    EXPECT_EQ(info.sessionControl, c.session);
    EXPECT_EQ(info.video.index, c.vIndex);
    EXPECT_EQ(info.video.payloadType, c.vPt);
    EXPECT_EQ(info.video.codec, c.vCodec);
    EXPECT_EQ(info.video.control, c.vControl);
    EXPECT_EQ(info.audio.index, c.aIndex);
    EXPECT_EQ(info.audio.payloadType, c.aPt);
    EXPECT_EQ(info.audio.codec, c.aCodec);
    EXPECT_EQ(info.audio.control, c.aControl);
  }
  SdpInfo info;
  EXPECT_FALSE(ParseSdp("<html>not found</html>", &info));
  const std::string longName =
      "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 " + std::string(200, 'X') + "/90000\n";
  ASSERT_TRUE(ParseSdp(longName, &info));
  EXPECT_EQ(info.video.codec.size(), 31u);
}

TEST(RtspAuth, Base64OfBytes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x80", 3), "AP+A"},
      {"admin:secret", "YWRtaW46c2VjcmV0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Bytes(c.in.data(), c.in.size()), c.out);
}

TEST(RtspAuth, ChoosesDigestOverBasicAndBasicOnlyAlone) {
  const struct {
    std::vector<std::string> values;
    bool credentials;
    bool accepted;
    const char* scheme;  // prefix of the answer
  } cases[] = {
      {{"Basic realm=\"r\""}, true, true, "Basic "},
      {{"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, true, true, "Digest "},
      {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5"}, true, true, "Digest "},
      {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}, true, true, "Digest "},
      // A Digest this client cannot answer is never met with Basic.
      {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"r\""},
       true,
       false,
       ""},
      {{"Digest realm=\"r\""}, true, false, ""},
      {{"Digest realm=\"r\rX: 1\", nonce=\"n\""}, true, false, ""},
      {{"Basic realm=\"r\""}, false, false, ""},
      {{"Bearer x"}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0]);
    Authenticator a;
    if (c.credentials) a.SetCredentials("admin", "secret");
    EXPECT_EQ(a.Accept(ParseChallenges(c.values)), c.accepted);
    EXPECT_EQ(a.Active(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(a.Answer("DESCRIBE", "rtsp://h/x").rfind(c.scheme, 0), 0u);
    }
  }
}

TEST(RtspAuth, DigestAnswersMatchTheReferenceVectors) {
  // RFC 2617 section 3.5, with and without qop.
  Authenticator withQop;
  withQop.SetCredentials("Mufasa", "Circle Of Life");
  withQop.SetClientNonce("0a4f113b");
  ASSERT_TRUE(
      withQop.Accept(ParseChallenges({"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""})));
  const std::string a = withQop.Answer("GET", "/dir/index.html");
  EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
  EXPECT_NE(a.find("nc=00000001"), std::string::npos);
  EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
  EXPECT_NE(withQop.Answer("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);

  Authenticator noQop;
  noQop.SetCredentials("Mufasa", "Circle Of Life");
  ASSERT_TRUE(noQop.Accept(ParseChallenges(
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""})));
  const std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  const std::string ha2 = Md5Hex("DESCRIBE:rtsp://h/x");
  const std::string want = Md5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2);
  const std::string b = noQop.Answer("DESCRIBE", "rtsp://h/x");
  EXPECT_NE(b.find("response=\"" + want + "\""), std::string::npos) << b;
  EXPECT_EQ(b.find("qop"), std::string::npos);
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(RtspAuth, RefusedCredentialsAreNotSentAgainForTheSameChallenge) {
  Authenticator a;
  a.SetCredentials("admin", "wrong");
  const Challenge digest = ParseChallenges({"Digest realm=\"r\", nonce=\"n1\""});
  ASSERT_TRUE(a.Accept(digest));
  a.Answer("DESCRIBE", "rtsp://h/x");
  EXPECT_FALSE(a.Accept(digest));
  EXPECT_TRUE(a.Accept(ParseChallenges({"Digest realm=\"r\", nonce=\"n1\", stale=true"})));
  a.Answer("DESCRIBE", "rtsp://h/x");
  EXPECT_TRUE(a.Accept(ParseChallenges({"Digest realm=\"r\", nonce=\"n2\""})));

  Authenticator basic;
  basic.SetCredentials("admin", "wrong");
  ASSERT_TRUE(basic.Accept(ParseChallenges({"Basic realm=\"r\""})));
  basic.Answer("DESCRIBE", "rtsp://h/x");
  EXPECT_FALSE(basic.Accept(ParseChallenges({"Basic realm=\"r\""})));
}

TEST(RtspAuth, DigestUserNamesStayQuoted) {
  Authenticator a;
  a.SetCredentials("a\"b\\c", "p");
  ASSERT_TRUE(a.Accept(ParseChallenges({"Digest realm=\"r\", nonce=\"n\""})));
  EXPECT_EQ(a.Answer("PLAY", "rtsp://h/").rfind("Digest username=\"a\\\"b\\\\c\"", 0), 0u);
  Authenticator lf;
  lf.SetCredentials("a\r\nX: 1", "p");
  EXPECT_FALSE(lf.Accept(ParseChallenges({"Digest realm=\"r\", nonce=\"n\""})));
}

TEST(RtspMessage, ReceiverReportLayout) {
  const std::string rr = BuildReceiverReport(0x11223344u, "zul-rtsp");
  // RR: 8 bytes; SDES: 4 header + 4 SSRC + 2 + 8 name + 1 end, padded to 20.
  ASSERT_EQ(rr.size(), 8u + 20u);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rr.data());
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 201);
  EXPECT_EQ((p[2] << 8) | p[3], 1);
  EXPECT_EQ(p[4], 0x11);
  EXPECT_EQ(p[7], 0x44);
  EXPECT_EQ(p[8], 0x81);
  EXPECT_EQ(p[9], 202);
  EXPECT_EQ((p[10] << 8) | p[11], 4);  // words after the header
  EXPECT_EQ(p[16], 1);                 // CNAME
  EXPECT_EQ(p[17], 8);
  EXPECT_EQ(rr.substr(18, 8), "zul-rtsp");
  EXPECT_EQ(p[26], 0);  // end of items
  EXPECT_EQ(rr.size() % 4, 0u);
}

}  // namespace
