// The streaming family's request sorting, reply results and the
// Content-Length of streamed parts, without a peer.
#include <gtest/gtest.h>

#include <string>

#include "device/zul436_live_reader.h"
#include "device/zul436_request.h"

namespace {

// The expected kind is the number of the matching row, counted from 0, and rows are tried in
// order. The flag comes into play after the rows: Preset.cgi with osgFlag 1 stays 5 and does not
// become 13.
TEST(RequestKind, TableRowsMatchTheUrlBeginningWithCaseIgnored) {
  struct Case {
    const char* url;
    BYTE osgFlag;
    BYTE kind;
  } cases[] = {
      {"/CGI-BIN/GUEST/video.cgi?media=h264", 0, 0},
      {"/cgi-bin/user/Serial.cgi?x=1", 0, 1},
      {"/cgi-bin/supervisor/Firmware.cgi?action=upgrade", 0, 2},
      {"/cgi-bin/supervisor/System.cgi?action=download", 0, 3},
      {"/cgi-bin/supervisor/NetworkBk.cgi", 0, 4},
      {"/cgi-bin/supervisor/Preset.cgi?action=goto&id=2", 0, 5},
      {"/cgi-bin/supervisor/Cruise.cgi", 0, 6},
      {"/cgi-bin/guest/Login.cgi", 0, 7},
      {"/cgi-bin/supervisor/Audio.cgi?type=u-law", 0, 8},
      {"/cgi-bin/guest/SmartMonitor.cgi", 0, 9},
      {"/ddns_authenticate_img_final.php?id=1", 0, 10},
      {"/cgi-bin/ddns_bokril_final.cgi", 0, 11},
      {"/maps?x=1", 0, 12},
      {"/osg/a.jpg", 0, 13},
      {"/cgi-bin/nobody/getversionex.cgi", 0, 14},
      {"backup_log.dat", 0, 15},
      // The first row wins also with the "/osg/" form flag.
      {"/cgi-bin/supervisor/Preset.cgi", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetRequestKind(c.url, c.osgFlag), c.kind);
  }
}

// The search for the two download names stops at the question mark. The two functions differ on
// the flag: "/cgi-bin/x.cgi" with osgFlag 1 is kind 13, yet IsFileDownloadUrl sees the url alone
// and says false. 255 means that nothing matched.
TEST(RequestKind, DownloadPathsAreFoundInThePathOnly) {
  struct Case {
    const char* url;
    BYTE osgFlag;
    BYTE kind;
    bool download;  // IsFileDownloadUrl
  } cases[] = {
      {"/abc/osg/x.jpg", 0, 13, true},
      {"/abc/osg/x.jpg?y=1", 0, 13, true},
      {"/log/backup_log.dat?z", 0, 15, true},
      {"/cgi-bin/x.cgi", 1, 13, false},
      {"/cgi-bin/x.cgi", 0, 255, false},
      // Before, a query naming these turned the reply buffer into a file name.
      {"/cgi-bin/x.cgi?f=/osg/", 0, 255, false},
      {"/cgi-bin/x.cgi?f=backup_log.dat", 0, 255, false},
      {"/cgi-bin/x.cgi?f=/osg/", 1, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetRequestKind(c.url, c.osgFlag), c.kind);
    EXPECT_EQ(IsFileDownloadUrl(c.url), c.download);
  }
}

TEST(RequestKind, DownloadRuleReadsFullUrlsOfHostRequests) {
  struct Case {
    const char* url;
    bool download;
  } cases[] = {
      {"http://10.0.0.5:8080/osg/a.jpg", true},
      {"http://10.0.0.5/data/backup_log.dat", true},
      {"HTTP://dev/osg/a.jpg?x=1", true},
      {"http://dev/cgi-bin/x.cgi?path=/osg/a.jpg", false},
      {"http://dev?/osg/", false},
      {"http://dev", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsFileDownloadUrl(c.url), c.download);
  }
  EXPECT_FALSE(IsFileDownloadUrl(nullptr));
}

// The order matters because "action=upgrade" is also the beginning of "action=upgrade_camera";
// tried first, it would turn the camera upgrade into 0. The position in the url does not count:
// with download before upgrade the result is still 0, since upgrade is tried earlier.
TEST(RequestKind, ActionsAreTriedUpgradeCameraFirst) {
  struct Case {
    const char* url;
    BYTE action;
  } cases[] = {
      {"/cgi-bin/supervisor/Firmware.cgi?action=upgrade_camera&x=1", 2},
      {"/cgi-bin/supervisor/Firmware.cgi?action=upgrade", 0},
      {"/cgi-bin/supervisor/System.cgi?action=download", 1},
      {"/x.cgi?action=download&action=upgrade", 0},
      {"/x.cgi?action=upgrade&b=action=upgrade_camera", 2},
      {"/x.cgi?action=get", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetRequestAction(c.url), c.action);
  }
}

// Three kinds replace what the caller passes, so NetworkBk called with 5, 5, 5 still gets 30, 30,
// 15. The other rows hand the caller's values through, and the uneven 3, 4, 5 would show two of
// them swapped.
TEST(RequestKind, TransferKindsTakeTheirOwnTimeouts) {
  struct Case {
    BYTE kind;
    WORD send, recv, connect;
    RequestTimeouts want;
  } cases[] = {
      {kReqFirmware, 15, 15, 15, {30, 30, 15}}, {kReqSystem, 15, 15, 15, {30, 30, 15}},
      {kReqNetworkBk, 5, 5, 5, {30, 30, 15}},   {kReqPreset, 15, 15, 15, {15, 15, 15}},
      {kReqVideo, 3, 4, 5, {3, 4, 5}},          {kReqNone, 1, 2, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const RequestTimeouts t = PickRequestTimeouts(c.kind, c.send, c.recv, c.connect);
    EXPECT_EQ(t.wSend, c.want.wSend);
    EXPECT_EQ(t.wRecv, c.want.wRecv);
    EXPECT_EQ(t.wConnect, c.want.wConnect);
  }
  // The kinds come from the urls the upgrade and host requests send.
  EXPECT_EQ(GetRequestKind("/cgi-bin/supervisor/Firmware.cgi?action=upgrade", 0), kReqFirmware);
  // The script's path sets the kind, whatever the action is, so a reboot also takes the long
  // time-outs.
  EXPECT_EQ(GetRequestKind("/cgi-bin/supervisor/System.cgi?action=reboot", 0), kReqSystem);
}

// A first line other than 0 is itself the result. A 0 becomes 1 if the second line begins with OK
// in either case, and otherwise stays 0, which is also the result for text that is no number. So
// "0\nOK\nx=1" gives 1, "-4" gives -4 and "abc\n" gives 0.
TEST(ReplyResultOfDevice, FirstLineDecides) {
  struct Case {
    std::string reply;
    INT result;
  } cases[] = {
      {"0\nOK\nx=1", 1},
      {"0\nok\n", 1},
      {"0\nOK", 1},
      {"0\nERR", 0},
      {"0", 0},  // no second line
      {"0\n", 0},
      {"", 0},
      {"-4", -4},
      {"-4\nERROR: x\n", -4},
      {"2\n", 2},
      {"abc\n", 0},
      {"-", 0},
      {"99999999999\n", 0},  // out of range is no number
      {"-2147483648\n", -2147483647 - 1},
      {"2147483648\n", 0},
      {std::string("\0\nOK\n", 5), 0},
  };
  // Pointer and size go in together, so the row that starts with a NUL arrives with its five
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ReplyResult(c.reply.data(), static_cast<DWORD>(c.reply.size())), c.result);
  }
  // Only the given length is read.
  EXPECT_EQ(ReplyResult("0\nOK\n", 2), 0);
}

class ContentLength : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reader.Init(), 1); }
  MediaDataRec* Rec() { return reader.GetHolder()->m_pMediaDataRec.get(); }
  ZUL436LiveReader reader;
};

// The limit holds for header and content together. "Content-Length: 819174" with its two line ends
// is 26 bytes, and 819174 + 26 = 819200 is still accepted. For 4294967295 the header is 30 bytes,
// and a 32-bit sum would wrap to 29 and look small, so the value has to be refused before it is
// added.
TEST_F(ContentLength, PartHeadersTable) {
  struct Case {
    const char* name;
    std::string text;
    INT result;
    DWORD value;
  } cases[] = {
      {"plain", "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n\r\nJPEG", 1, 1234},
      {"no blank", "Content-Length:77\r\n\r\n", 1, 77},
      {"blanks", "Content-Length:   77\r\n\r\n", 1, 77},
      {"case", "content-length: 5\r\n\r\nxxxxx", 1, 5},
      {"zero", "Content-Length: 0\r\n\r\n", 1, 0},
      {"no length", "Content-Type: image/jpeg\r\n\r\n", 0, 0},
      {"no blank line", "Content-Length: 12\r\n", 0, 0},
      {"length in the body", "Content-Type: x\r\n\r\nContent-Length: 5\r\n\r\n", 0, 0},
      {"no digits", "Content-Length: \r\n\r\n", 0, 0},
      {"not a number", "Content-Length: 12a\r\n\r\n", 0, 0},
      {"too large for the frame area", "Content-Length: 819200\r\n\r\n", 0, 0},
      {"wraps", "Content-Length: 4294967295\r\n\r\n", 0, 0},
      {"overflows", "Content-Length: 99999999999999999999999\r\n\r\n", 0, 0},
      {"largest that fits", "Content-Length: 819174\r\n\r\n", 1, 819174},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These starting values match no expected result, so a field that was left alone can be told
    // from one that was written.
    Rec()->wRtpHeaderLen = 99;
    Rec()->nPacketSize = 7;
    Rec()->dwContentLength = 8;
    EXPECT_EQ(reader.GetContentLength(c.text.data(), static_cast<DWORD>(c.text.size()),
                                      reader.GetHolder()),
              c.result);
    if (c.result == 1) {
      // The header length includes the blank line. In the "plain" row it is 5 + 26 + 22 + 2 = 55,
      // which makes the packet 1234 + 55 = 1289 bytes.
      const DWORD header = static_cast<DWORD>(c.text.find("\r\n\r\n") + 4);
      EXPECT_EQ(Rec()->wRtpHeaderLen, header);
      EXPECT_EQ(Rec()->dwContentLength, c.value);
      EXPECT_EQ(Rec()->nPacketSize, c.value + header);
    } else {
      // A failure clears the header length but leaves the other two fields as they were.
      EXPECT_EQ(Rec()->wRtpHeaderLen, 0);
      EXPECT_EQ(Rec()->nPacketSize, 7u);
      EXPECT_EQ(Rec()->dwContentLength, 8u);
    }
  }
}

TEST_F(ContentLength, ReadsOnlyTheGivenLength) {
  // Before, the text was scanned to a NUL it might not have.
  const char text[] = "Content-Length: 12\r\n\r\n";
  // 18 bytes end right behind the "12". The line ends that follow in memory lie outside the given
  // length, so the header counts as incomplete.
  EXPECT_EQ(reader.GetContentLength(text, 18, reader.GetHolder()), 0);
  EXPECT_EQ(reader.GetContentLength(nullptr, 0, reader.GetHolder()), 0);
  EXPECT_EQ(reader.GetContentLength(text, sizeof text - 1, nullptr), 0);
}

}  // namespace
