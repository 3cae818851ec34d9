// The host records of the public header at run time, the login defaults and
// their settings, and the object's identity, aggregation and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/izul_com.h"
#include "com/login_defaults.h"
#include "platform/kernel.h"
#include "support/trace.h"
#include "tests/com/com_test_util.h"
#include "tests/support/trace_capture.h"
#include "zul_com.h"

namespace {

// Checks the host records byte by byte, then the login defaults, then the COM object's identity
// and lifetime. The layout tests hold a 32-bit and a 64-bit expectation for each entry, and k64
// picks the one that matches the pointer size of this build. The login tests change settings
// shared by the whole process, so their fixture resets them before and after each test. The object
// tests go through the class factory and QueryInterface, and watch DllCanUnloadNow as the count of
// what is still held. That answer is also process-wide, so a test that leaks an object would upset
// later ones.
constexpr bool k64 = sizeof(void*) == 8;

// ---- Field positions ------------------------------------------------------------------

struct FieldCase {
  const char* name;
  // Size of the whole record in this build. The test allocates this many bytes, so a field written
  // anywhere inside the record stays within the buffer.
  size_t recordSize;
  // Offsets from the start of the record, one for each pointer size. They differ only for fields
  // that follow a pointer-sized field or the padding in front of one.
  size_t off32, off64;
  size_t width32, width64;
  // A plain function pointer is enough because the lambdas that fill it capture nothing.
  void (*fill)(void* rec);  // writes 0xA5 over the field through its name
};

// Builds one table row. The record and field names are turned into text for the failure message
// and also used as code, so a renamed field stops the build. FIELD is pasted after the arrow,
// which lets a nested member such as Zulllprops.nDevcmdSubChannelMode work too. The memset takes
// its length from the field itself, so the declared width is measured and not assumed.
#define F(REC, FIELD, O32, O64, W32, W64)                                                             \
  FieldCase {                                                                                         \
#REC "." #FIELD, sizeof(REC), O32, O64, W32, W64,                                                 \
        [](void*                                                                                      \
               r) { memset(&static_cast<REC*>(r)->FIELD, 0xA5,                                        \
                           sizeof static_cast<REC*>(r)->FIELD); } \
  }
// A field that neither moves nor widens.
#define S(REC, FIELD, O, W) F(REC, FIELD, O, O, W, W)
// Widths of a pointer-sized field on each ABI.
constexpr size_t P32 = 4, P64 = 8;

// The 64-bit offsets follow from alignment. In LoginProps, pBrokenHddList would start at 0x474,
// which is no multiple of 8, so it moves to 0x478. It is also 4 bytes wider, so proxy after it
// moves by 8, from 0x478 to 0x480. In FwProps, ProgressCallback stays at 14488, a multiple of 8,
// and only the fields behind it move: dwUser from 14492 to 14496. Bytes that no row covers, such
// as 0x0FF in LoginProps, are not checked here.
const FieldCase kFields[] = {
    S(_tagZUL_PROXY, bEnable, 0, 1),
    S(_tagZUL_PROXY, wPort, 4, 2),
    S(_tagZUL_PROXY, chHost, 8, 512),
    S(DeviceEntryRec, bDeviceCode, 0, 1),
    S(DeviceEntryRec, bID, 1, 1),
    S(DeviceEntryRec, dwRate, 4, 4),
    F(SyscbProps, Live_GetBitsImage, 0, 0, P32, P64),
    F(SyscbProps, Live_GetRawAudio, 4, 8, P32, P64),
    F(SyscbProps, Live_GetRawImage, 8, 16, P32, P64),
    F(SyscbProps, SysCallback, 12, 24, P32, P64),
    F(SyscbProps, dwUser, 16, 32, P32, P64),
    F(SyscbProps, dwFlags, 20, 40, 4, 4),
    F(CallbackBlock, dwUser, 16, 32, P32, P64),
    S(LoginProps, chUsername, 0x000, 32),
    S(LoginProps, chPassword, 0x020, 32),
    S(LoginProps, chHost, 0x040, 128),
    S(LoginProps, wWebPort, 0x0C0, 2),
    S(LoginProps, wWebServer, 0x0C2, 2),
    S(LoginProps, bTransStrmType, 0x0C4, 1),
    S(LoginProps, bStreamFormat, 0x0C5, 1),
    S(LoginProps, bStreamMode, 0x0C6, 1),
    S(LoginProps, bQualityCode, 0x0C7, 1),
    S(LoginProps, bResolutionCode, 0x0C8, 1),
    S(LoginProps, bColorFormat, 0x0C9, 1),
    S(LoginProps, bExtOption, 0x0CA, 1),
    S(LoginProps, bMobilePath, 0x0CB, 1),
    S(LoginProps, bReturnError, 0x0CC, 4),
    S(LoginProps, dwFrameRate, 0x0D0, 4),
    S(LoginProps, chResolution, 0x0D4, 32),
    S(LoginProps, dwFamilyValue, 0x0F4, 4),
    S(LoginProps, wVideoWidth, 0x0F8, 2),
    S(LoginProps, wVideoHeight, 0x0FA, 2),
    S(LoginProps, bUserLevel, 0x0FC, 1),
    S(LoginProps, bVideoSystem, 0x0FD, 1),
    S(LoginProps, bFamilyOption, 0x0FE, 1),
    S(LoginProps, bAudioChannel, 0x100, 1),
    S(LoginProps, bShortNameFlags, 0x101, 1),
    S(LoginProps, bDownloadMethod, 0x102, 1),
    S(LoginProps, bReqFrameRate, 0x103, 1),
    S(LoginProps, bMulticast, 0x104, 1),
    S(LoginProps, bFullScrSeqDuration, 0x105, 1),
    S(LoginProps, bQuadSeqDuration, 0x106, 1),
    S(LoginProps, bMulticastTimeout, 0x107, 1),
    S(LoginProps, bRtspOption, 0x108, 1),
    S(LoginProps, bSubChannelRequest, 0x109, 1),
    S(LoginProps, bRecordStreamSupport, 0x10A, 1),
    S(LoginProps, bVlossImageSupport, 0x10B, 1),
    S(LoginProps, bRtspSwitch, 0x10C, 1),
    S(LoginProps, bPlainRtp, 0x10D, 1),
    S(LoginProps, bSupportRateControlChange, 0x10E, 1),
    S(LoginProps, bFrameRateCtrl, 0x10F, 1),
    S(LoginProps, baMACAddress, 0x110, 6),
    S(LoginProps, chFirmwareVersion, 0x118, 32),
    S(LoginProps, dwHostDevCount, 0x138, 4),
    S(LoginProps, aHostDev, 0x13C, 16),
    S(LoginProps, dwAttachedDevCount, 0x14C, 4),
    S(LoginProps, aAttachedDev, 0x150, 128),
    S(LoginProps, chProductID, 0x1D0, 32),
    S(LoginProps, chProductName, 0x1F0, 32),
    S(LoginProps, chProductIDMinor, 0x210, 32),
    S(LoginProps, chDeviceTitle, 0x230, 64),
    S(LoginProps, nFrameInterval, 0x270, 4),
    S(LoginProps, dwTalkOn, 0x274, 4),
    S(LoginProps, dwTalkUnmuted, 0x278, 4),
    S(LoginProps, nImageSupportCH, 0x27C, 4),
    S(LoginProps, nAudioSupportCH, 0x280, 4),
    S(LoginProps, nAudioLocalSupportCH, 0x284, 4),
    S(LoginProps, chCapability, 0x288, 16),
    S(LoginProps, chPropertiesOption, 0x298, 128),
    S(LoginProps, chOEMName, 0x318, 32),
    S(LoginProps, nExConnectLevel, 0x338, 4),
    S(LoginProps, Zulllprops.nDevcmdSubChannelMode, 0x33C, 4),
    S(LoginProps, nSequenceMode, 0x340, 4),
    S(LoginProps, dwDecodeFlag, 0x344, 4),
    S(LoginProps, nDisplayCovert, 0x348, 4),
    S(LoginProps, nComposeFrame, 0x34C, 4),
    S(LoginProps, nMulticastRecvSize, 0x350, 4),
    S(LoginProps, chRtspURL, 0x354, 256),
    S(LoginProps, chHddCleanInfo, 0x454, 32),
    F(LoginProps, pBrokenHddList, 0x474, 0x478, P32, P64),
    F(LoginProps, proxy, 0x478, 0x480, 520, 520),
    F(LoginProps, chMulticastGroup, 0x680, 0x688, 128, 128),
    F(LoginProps, dwMulticastPort, 0x700, 0x708, 4, 4),
    F(RequestProps, pchParam1, 0, 0, P32, P64),
    F(RequestProps, bWriteFlag, 4, 8, 1, 1),
    F(RequestProps, bRecvTimeout, 5, 9, 1, 1),
    F(RequestProps, bChannel, 6, 10, 1, 1),
    F(RequestProps, bAudioFlag, 7, 11, 1, 1),
    F(RequestProps, bOsgRequest, 8, 12, 1, 1),
    F(RequestProps, bVideoSource, 9, 13, 1, 1),
    F(RequestProps, proxy, 12, 16, 520, 520),
    S(FwProps, bID, 0, 1),
    S(FwProps, bRestoreFlag, 1, 1),
    S(FwProps, wCameraMask, 2, 2),
    S(FwProps, chParam, 4, 1024),
    S(FwProps, chFilePath, 1028, 13000),
    S(FwProps, nFileCount, 14028, 4),
    S(FwProps, chTargetPath, 14032, 260),
    S(FwProps, chUsername, 14292, 32),
    S(FwProps, chPassword, 14324, 32),
    S(FwProps, chHost, 14356, 128),
    S(FwProps, wPort, 14484, 2),
    F(FwProps, ProgressCallback, 14488, 14488, P32, P64),
    F(FwProps, dwUser, 14492, 14496, P32, P64),
    F(FwProps, wDeviceType, 14496, 14504, 2, 2),
    F(FwProps, proxy, 14498, 14506, 520, 520),
    F(BitsInfoRec, pData, 8, 8, P32, P64),
    F(BitsInfoRec, dwDataLen, 12, 16, 4, 4),
    F(BitsInfoRec, chFamilyCode, 16, 20, 4, 4),
    F(BitsInfoRec, bVideoInfo, 20, 24, 1, 1),
    F(BitsInfoRec, bQualityCode, 22, 26, 1, 1),
    F(BitsInfoRec, bVloss, 23, 27, 1, 1),
    F(BitsInfoRec, bMotion, 24, 28, 1, 1),
    F(BitsInfoRec, bAlarm, 25, 29, 1, 1),
    F(BitsInfoRec, bMicrophone, 26, 30, 1, 1),
    F(BitsInfoRec, bCodec, 29, 33, 1, 1),
    F(BitsInfoRec, bStreamKind, 31, 35, 1, 1),
    F(BitsInfoRec, bResolutionCode, 34, 38, 1, 1),
    F(BitsInfoRec, bOneway, 38, 42, 1, 1),
    F(BitsInfoRec, bSChange, 39, 43, 1, 1),
    F(BitsInfoRec, bPir, 42, 46, 1, 1),
    F(BitsInfoRec, bVideoLastByte, 46, 50, 1, 1),
    F(BitsInfoRec, baChannel, 48, 52, 16, 16),
    F(BitsInfoRec, wVlossMask, 64, 68, 2, 2),
    F(BitsInfoRec, wMotionMask, 66, 70, 2, 2),
    F(BitsInfoRec, wAlarmMask, 68, 72, 2, 2),
    F(BitsInfoRec, wWidth, 72, 76, 2, 2),
    F(BitsInfoRec, wHeight, 74, 78, 2, 2),
    F(BitsInfoRec, wOnewayMask, 78, 82, 2, 2),
    F(BitsInfoRec, wSChangeMask, 80, 84, 2, 2),
    F(BitsInfoRec, wVFenceMask, 82, 86, 2, 2),
    F(BitsInfoRec, wSettingsOnMask, 88, 92, 2, 2),
    F(BitsInfoRec, stDeviceTime, 92, 96, 16, 16),
    F(BitsInfoRec, baItem0F03, 108, 112, 32, 32),
    F(BitsInfoRec, chUsername, 140, 144, 32, 32),
    F(BitsInfoRec, chIPConflict, 172, 176, 64, 64),
    F(BitsInfoRec, dwFrameTime, 240, 244, 4, 4),
    F(BitsInfoRec, dwFrameKind, 252, 256, 4, 4),
    F(BitsInfoRec, dwSubChannel, 264, 268, 4, 4),
    F(BitsInfoRec, nCutMode, 268, 272, 4, 4),
    F(BitsInfoRec, fFrameRate, 276, 280, 4, 4),
    F(BitsInfoRec, baItem0F12, 280, 284, 40, 40),
    F(RawAudioRec, pbAudioData, 0, 0, P32, P64),
    F(RawAudioRec, dwAudioLen, 4, 8, 4, 4),
    F(RawAudioRec, wFormatTag, 8, 12, 2, 2),
    F(RawAudioRec, nChannels, 10, 14, 2, 2),
    F(RawAudioRec, nSamplesPerSec, 12, 16, 4, 4),
    F(RawAudioRec, nAvgBytesPerSec, 16, 20, 4, 4),
    F(RawAudioRec, nBlockAlign, 20, 24, 2, 2),
    F(RawAudioRec, wBitsPerSample, 22, 26, 2, 2),
    F(RawAudioRec, cbSize, 24, 28, 2, 2),
    F(RawAudioRec, bSubChannel, 29, 33, 1, 1),
    F(RawAudioRec, dwAudioTimeStamp, 32, 36, 4, 4),
    F(RawImageRec, pImage, 0, 0, P32, P64),
    F(RawImageRec, dwWidth, 4, 8, 4, 4),
    F(RawImageRec, dwHeight, 8, 12, 4, 4),
    F(RawImageRec, fFrameRate, 12, 16, 4, 4),
    F(RawImageRec, fMeasuredFrameRate, 16, 20, 4, 4),
    F(RawImageRec, nDataRate, 20, 24, 4, 4),
    F(RawImageRec, bAlarm, 24, 28, 1, 1),
    F(RawImageRec, bMotion, 25, 29, 1, 1),
    F(RawImageRec, bMicrophone, 26, 30, 1, 1),
    F(RawImageRec, bResolutionCode, 29, 33, 1, 1),
    F(RawImageRec, bQualityCode, 30, 34, 1, 1),
    F(RawImageRec, bRecord, 33, 37, 1, 1),
    F(RawImageRec, bItem0F04Flag, 36, 40, 1, 1),
    F(RawImageRec, bVideoByte2, 39, 43, 1, 1),
    F(RawImageRec, bFlagsLow3, 41, 45, 1, 1),
    F(RawImageRec, bOneway, 43, 47, 1, 1),
    F(RawImageRec, bSChange, 44, 48, 1, 1),
    F(RawImageRec, bVFence, 45, 49, 1, 1),
    F(RawImageRec, bGChange, 50, 54, 1, 1),
    F(RawImageRec, bDefocus, 51, 55, 1, 1),
    F(RawImageRec, bAlarmOut, 53, 57, 1, 1),
    F(RawImageRec, bADetect, 54, 58, 1, 1),
    F(RawImageRec, bEventTextMode, 57, 61, 1, 1),
    F(RawImageRec, bNoticeFlag, 58, 62, 1, 1),
    F(RawImageRec, wItem0F15, 62, 66, 10, 10),
    F(RawImageRec, baChannel, 72, 76, 16, 16),
    F(RawImageRec, wMotionMask, 90, 94, 2, 2),
    F(RawImageRec, wMicrophoneMask, 92, 96, 2, 2),
    F(RawImageRec, wVCoverMask, 94, 98, 2, 2),
    F(RawImageRec, wRecordMask, 96, 100, 2, 2),
    F(RawImageRec, wVFenceMask, 106, 110, 2, 2),
    F(RawImageRec, wDenyChMask, 114, 118, 2, 2),
    F(RawImageRec, wItem0F16, 116, 120, 8, 8),
    F(RawImageRec, wADetectMask, 128, 132, 2, 2),
    F(RawImageRec, dwFrameKind, 132, 136, 4, 4),
    F(RawImageRec, dwAlarmOutMask, 140, 144, 4, 4),
    F(RawImageRec, stDeviceTime, 144, 148, 16, 16),
    F(RawImageRec, stNoticeTime, 160, 164, 16, 16),
    F(RawImageRec, chUpgradePercent, 176, 180, 64, 64),
    F(RawImageRec, chItem0F04, 240, 244, 256, 256),
    F(RawImageRec, chItem0F08, 496, 500, 256, 256),
    F(RawImageRec, baItem0F03, 752, 756, 32, 32),
    F(RawImageRec, chIPConflict, 784, 788, 64, 64),
    F(RawImageRec, chEventText, 848, 852, 2816, 2816),
    F(RawImageRec, dwSubChannel, 3664, 3668, 4, 4),
    F(RawImageRec, nCutMode, 3668, 3672, 4, 4),
    F(RawImageRec, dwNoticeValue, 3676, 3680, 4, 4),
    F(RawImageRec, baSubChannelTable, 3680, 3684, 1288, 1288),
    F(RawImageRec, baItem0F12, 4968, 4972, 40, 40),
    F(RawImageRec, bCompressed, 5008, 5012, 1, 1),
    F(RawImageRec, bCodec, 5009, 5013, 1, 1),
    F(RawImageRec, bColorSpace, 5010, 5014, 1, 1),
    F(RawImageRec, bDecodeFlags, 5011, 5015, 1, 1),
    F(RawImageRec, dwStreamLen, 5016, 5020, 4, 4),
};
#undef F
#undef S

// Finds each field by its effect: fill writes through the field's name into a zeroed buffer, and
// the scan reads back which bytes changed.
TEST(Records, EveryFieldLandsOnItsBytes) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.name);
    // The zeros matter: any byte that is not zero afterwards must come from fill.
    std::vector<unsigned char> rec(f.recordSize, 0);
    f.fill(rec.data());
    // Starting first at the size and last at 0 means an untouched buffer leaves first out of
    // range, which the assertion below catches before the width is computed.
    size_t first = rec.size(), last = 0;
    for (size_t i = 0; i < rec.size(); ++i) {
      if (rec[i] != 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    ASSERT_LT(first, rec.size());
    EXPECT_EQ(first, k64 ? f.off64 : f.off32);
    // Both ends are inclusive, hence the 1. DeviceEntryRec.dwRate changes bytes 4 to 7, and 7 - 4
    // + 1 gives its width of 4.
    EXPECT_EQ(last - first + 1, k64 ? f.width64 : f.width32);
  }
}

// The field test can't see padding at the end of a record; the sizes can. LoginProps ends its last
// listed field at 0x700 + 4 = 1796 on 32 bits. On 64 bits that field ends at 0x708 + 4 = 1804, and
// the 8-byte alignment of its pointer rounds the size up to 1808.
TEST(Records, SizesOfThisAbi) {
  struct Case {
    const char* name;
    size_t size, size32, size64;
  } cases[] = {
      {"proxy", sizeof(_tagZUL_PROXY), 520, 520},
      {"SyscbProps", sizeof(SyscbProps), 24, 48},
      {"CallbackBlock", sizeof(CallbackBlock), 20, 40},
      {"LoginProps", sizeof(LoginProps), 1796, 1808},
      {"RequestProps", sizeof(RequestProps), 532, 536},
      {"BitsInfoRec", sizeof(BitsInfoRec), 320, 328},
      {"RawAudioRec", sizeof(RawAudioRec), 48, 56},
      {"RawImageRec", sizeof(RawImageRec), 5020, 5024},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, k64 ? c.size64 : c.size32) << c.name;
  // This checks where the embedded proxy ends, not sizeof(FwProps), which would also count tail
  // padding: 14506 + 520 = 15026 on 64 bits and 14498 + 520 = 15018 on 32 bits.
  EXPECT_EQ(offsetof(FwProps, proxy) + sizeof(_tagZUL_PROXY), k64 ? 15026u : 15018u);
  EXPECT_EQ(sizeof(LoginProps) % alignof(LoginProps), 0u);
}

// ---- Login defaults ----------------------------------------------------------------------

// Zeros plus the defaults, built from raw offsets (the same on both ABIs).
std::vector<unsigned char> Golden(const char* credential, const char* host) {
  // Covers the full size, tail padding included, because the tests compare whole records with
  // memcmp. A single stray byte in a gap between fields makes them fail.
  std::vector<unsigned char> g(sizeof(LoginProps), 0);
  // One credential serves as both user name and password. The terminating NUL is not copied but
  // comes from the zeros, so the text must be shorter than its 32-byte field.
  memcpy(&g[0x000], credential, strlen(credential));
  memcpy(&g[0x020], credential, strlen(credential));
  memcpy(&g[0x040], host, strlen(host));
  g[0x0C0] = 80;
  // The two bytes are 0xFFFE in little-endian order, which is -2 when wWebServer is read as a
  // signed 16-bit value. The fill-in test expects the same -2.
  g[0x0C2] = 0xFE;
  g[0x0C3] = 0xFF;
  g[0x0C7] = 1;
  g[0x0C8] = 2;
  g[0x0C9] = 1;
  // Only the low byte of the 4-byte dwFrameRate needs setting, as 30 fits in it.
  g[0x0D0] = 30;
  return g;
}

// Resets the settings on both sides of a test, so neither an earlier test's host or credential nor
// this one's leaks into another. Tracing is switched on for all of these tests.
class LoginDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ZulResetLoginDefaults();
    g_bDebugTrace = 1;
  }
  void TearDown() override { ZulResetLoginDefaults(); }
};

TEST_F(LoginDefaults, LoginInitOverDirtyRecordEqualsGolden) {
  IIZUL_COM* obj = NewZulObject();
  LoginProps props;
  // Filling with 0xAA first proves that the call writes every byte, since any byte it skipped
  // would differ from the golden record.
  memset(&props, 0xAA, sizeof props);
  EXPECT_EQ(obj->ZUL_LoginInit(0, reinterpret_cast<intptr_t>(&props)), 1);
  std::vector<unsigned char> shipped = Golden("pelvo", ZUL_DEFAULT_HOST);
  EXPECT_EQ(memcmp(&props, shipped.data(), sizeof props), 0) << "shipped settings";

  // A null credential means keep the current one, so only the host differs in the second golden
  // record.
  ASSERT_EQ(ZUL_SetLoginDefaults(nullptr, "127.0.0.1"), 1);
  memset(&props, 0xAA, sizeof props);
  EXPECT_EQ(obj->ZUL_LoginInit(200, reinterpret_cast<intptr_t>(&props)), 1)
      << "the channel is not used";
  std::vector<unsigned char> local = Golden("pelvo", "127.0.0.1");
  EXPECT_EQ(memcmp(&props, local.data(), sizeof props), 0);
  EXPECT_EQ(obj->ZUL_LoginInit(1, 0), 0) << "no record: nothing written";
  obj->Release();
}

// The rows run in order on the same settings, and each one expects what the rows before it left
// behind. Reordering them, or resetting between them, would break the expected values.
TEST_F(LoginDefaults, SettingsRefuseWhatDoesNotFit) {
  // The limits are the field sizes less one for the NUL: 31 characters fit the 32-byte credential
  // and 32 are refused, 127 fit the 128-byte host and 128 are refused. A refusal changes nothing
  // at all: with "ok" and a host of 128, the valid credential is dropped as well. An empty
  // credential is not a null one, as it replaces the old value with empty text.
  struct Case {
    std::string credential;  // "-" = null
    std::string host;
    BOOL result;
    const char* credentialAfter;
    // Null stands for the host of 127 characters, which is built at run time in longHost.
    const char* hostAfter;
  } cases[] = {
      {"-", "10.1.2.3", 1, "pelvo", "10.1.2.3"},
      {std::string(31, 'c'), "-", 1, "ccccccccccccccccccccccccccccccc", "10.1.2.3"},
      {std::string(32, 'c'), "-", 0, "ccccccccccccccccccccccccccccccc", "10.1.2.3"},
      {"ok", std::string(128, 'h'), 0, "ccccccccccccccccccccccccccccccc", "10.1.2.3"},
      {"-", std::string(127, 'h'), 1, "ccccccccccccccccccccccccccccccc", nullptr},
      {"", "-", 1, "", nullptr},
  };
  std::string longHost(127, 'h');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential + " / " + c.host);
    EXPECT_EQ(ZUL_SetLoginDefaults(c.credential == "-" ? nullptr : c.credential.c_str(),
                                   c.host == "-" ? nullptr : c.host.c_str()),
              c.result);
    LoginProps props;
    // The settings are observed through a freshly initialised record, the way a host would receive
    // them.
    ZulLoginInitRecord(&props);
    EXPECT_EQ(ZulRecordText(props.chUsername), c.credentialAfter);
    EXPECT_EQ(ZulRecordText(props.chPassword), c.credentialAfter);
    EXPECT_EQ(ZulRecordText(props.chHost), c.hostAfter ? c.hostAfter : longHost.c_str());
  }
}

// Zero or empty counts as missing, field by field. In the third row the port 81, the type -1 and
// the rate 1 are kept while the empty host is filled in, so a set field does not stop the others
// from being completed.
TEST_F(LoginDefaults, FillInCompletesOnlyEmptyFields) {
  ASSERT_TRUE(ZulSetLoginDefaults(nullptr, "127.0.0.1"));
  struct Case {
    const char* host;
    WORD port;
    SHORT type;
    DWORD fps;
    const char* hostAfter;
    WORD portAfter;
    SHORT typeAfter;
    DWORD fpsAfter;
  } cases[] = {
      {"", 0, 0, 0, "127.0.0.1", 80, -2, 30},
      {"cam.local", 8080, 3, 15, "cam.local", 8080, 3, 15},
      {"", 81, -1, 1, "127.0.0.1", 81, -1, 1},
  };
  for (const auto& c : cases) {
    // Value initialisation zeroes the record, so the fields a row does not set start out empty.
    LoginProps props{};
    ZulSetRecordText(props.chHost, c.host);
    props.wWebPort = c.port;
    props.wWebServer = c.type;
    props.dwFrameRate = c.fps;
    ZulLoginFillIn(&props);
    EXPECT_EQ(ZulRecordText(props.chHost), c.hostAfter);
    EXPECT_EQ(props.wWebPort, c.portAfter);
    EXPECT_EQ(props.wWebServer, c.typeAfter);
    EXPECT_EQ(props.dwFrameRate, c.fpsAfter);
  }
  // A host that fills its field to the end without a NUL is read within it.
  LoginProps full{};
  memset(full.chHost, 'x', sizeof full.chHost);
  // wWebPort follows chHost directly, at 0x0C0, and 0x4141 is the text "AA". A read that ran past
  // the host field would therefore return more than the 128 x characters expected below.
  full.wWebPort = 0x4141;
  ZulLoginFillIn(&full);
  EXPECT_EQ(ZulRecordText(full.chHost), std::string(128, 'x'));
  char small[4];
  // Four bytes hold three characters and the NUL, so "abcdef" is cut to "abc" and still
  // terminated.
  ZulSetRecordText(small, "abcdef");
  EXPECT_STREQ(small, "abc") << "copies truncate";
}

TEST_F(LoginDefaults, CredentialNeverReachesTheDebugOutput) {
  // Capturing starts before the credential is set, so output from the setter is searched too.
  TraceCapture capture;
  ASSERT_EQ(ZUL_SetLoginDefaults("s3cret-Cred", "127.0.0.1"), 1);
  IIZUL_COM* obj = NewZulObject();
  LoginProps props;
  EXPECT_EQ(obj->ZUL_DebugTrace(1), 1);
  EXPECT_EQ(obj->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&props)), 1);
  // DISPPARAMS lists arguments last to first: the record address is args[0] and the channel is
  // args[1], though the direct call takes the channel first.
  VARIANT args[2] = {VarAddr(&props), VarUI1(1)};
  DISPPARAMS params = {args, nullptr, 2, 0};
  // The expected 1 is the return value of Invoke itself, the same number the direct call gives. No
  // result variant is passed.
  EXPECT_EQ(obj->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), 1);
  obj->Release();
  // After the reset the shipped credential is back in use, so the second object's calls check that
  // one as well.
  ZulResetLoginDefaults();
  obj = NewZulObject();
  EXPECT_EQ(obj->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&props)), 1);
  obj->Release();
  std::string text = capture.Text();
  // Without this check the two searches below would also pass on an empty capture.
  EXPECT_NE(text.find("AP_RMT_MAKEFILE"), std::string::npos) << "tracing was on";
  EXPECT_EQ(text.find("s3cret-Cred"), std::string::npos);
  EXPECT_EQ(text.find("pelvo"), std::string::npos);
}

// ---- Identity, aggregation and counts ------------------------------------------------------

TEST(Object, ConstructionTraceAndInstanceLock) {
  // This test has no fixture to switch tracing on, and it must be on before the object is created,
  // because the line it looks for is written during creation.
  g_bDebugTrace = 1;
  TraceCapture capture;
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      DllGetClassObject(CLSID_CIZUL_COM, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  IUnknown* unk = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  // The comparison is exact, so obtaining the factory must print nothing and creating the object
  // must print this line once.
  EXPECT_EQ(capture.Text(), "### ZUL: AP_RMT_MAKEFILE. \n");
  IIZUL_COM* itf = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IIZUL_COM, reinterpret_cast<void**>(&itf)), S_OK);
  // The downcast works because the object is created in this process by this class, so the
  // interface pointer points into a real CIZUL_COM.
  auto* obj = static_cast<CIZUL_COM*>(itf);
  EXPECT_EQ(obj->m_pZul, nullptr) << "no context before ZUL_Initial";
  // The lock is an auto-reset event created signalled.
  EXPECT_EQ(WaitForSingleObject(obj->m_hDllFunLockEvent, 0), WAIT_OBJECT_0);
  // The first wait succeeded and thereby took the signal, so the second finds the event
  // unsignalled. A timeout of 0 makes both return at once.
  EXPECT_EQ(WaitForSingleObject(obj->m_hDllFunLockEvent, 0), WAIT_TIMEOUT);
  // Puts the lock back to free, the state it had after construction.
  EXPECT_TRUE(SetEvent(obj->m_hDllFunLockEvent));
  itf->Release();
  unk->Release();
  factory->Release();
}

// COM requires that asking for IUnknown through any interface of an object gives the same pointer,
// so that pointer is taken once here and compared with the one reached through each supported
// interface.
TEST(Object, QueryInterfaceTable) {
  IIZUL_COM* obj = NewZulObject();
  IUnknown* identity = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  const IID kOther = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  struct Case {
    const char* name;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IDispatch", IID_IDispatch, S_OK},
      {"IIZUL_COM", IID_IIZUL_COM, S_OK},
      {"IProvideClassInfo", IID_IProvideClassInfo, S_OK},
      {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
      {"other", kOther, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a value that is not null, so a refusal passes only if QueryInterface clears the
    // pointer itself.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(c.iid, &p), c.hr);
    if (c.hr == S_OK) {
      ASSERT_NE(p, nullptr);
      // The void pointer can be read as IUnknown whichever interface was asked for, because every
      // COM interface begins with the three IUnknown methods.
      auto* itf = static_cast<IUnknown*>(p);
      IUnknown* back = nullptr;
      ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
      EXPECT_EQ(back, identity) << "one identity";
      // Each successful query hands out a reference, so both pointers are released in each round.
      // Otherwise the object would outlive the final Release and DllCanUnloadNow would report it
      // in later tests.
      back->Release();
      itf->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(obj->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  identity->Release();
  obj->Release();
}

// An outer object that counts its references and the interfaces asked of it.
class COuter final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Refused requests are counted too, so the total shows every query that was passed to the
    // outer object.
    ++queries;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, because the test keeps this object on its stack.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the test's own reference.
  std::atomic<ULONG> refs{1};
  int queries = 0;
};

// An aggregated object has two faces. The IUnknown returned by creation keeps the inner object's
// own count and answers queries itself, while the other interfaces pass AddRef, Release and
// QueryInterface to the outer object.
TEST(Object, AggregationDelegatesToTheOuterObject) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      DllGetClassObject(CLSID_CIZUL_COM, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  COuter outer;
  void* p = reinterpret_cast<void*>(1);
  // With an outer object, only IUnknown may be requested at creation, because the creator needs
  // the inner object's own IUnknown to control its lifetime.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IIZUL_COM, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(outer.refs.load(), 1u) << "creation does not hold the outer object";
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

  IIZUL_COM* itf = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IIZUL_COM, reinterpret_cast<void**>(&itf)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2u) << "the interface's AddRef goes to the outer object";
  IUnknown* viaItf = nullptr;
  ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaItf)), S_OK);
  EXPECT_EQ(viaItf, &outer) << "QueryInterface goes to the outer object";
  // Exactly one: the query through itf arrived here, and the earlier one through inner did not.
  EXPECT_EQ(outer.queries, 1);
  // Takes the outer count from 3 back to 2. Releasing itf below brings it to 1, the test's own
  // reference.
  viaItf->Release();
  LoginProps props;
  EXPECT_EQ(itf->ZUL_LoginInit(1, reinterpret_cast<intptr_t>(&props)), 1) << "works aggregated";
  itf->Release();
  EXPECT_EQ(outer.refs.load(), 1u);
  // Only this pointer holds the inner object's own count, so releasing it ends the object. It
  // comes after itf's release, since itf could not be used once the object is gone.
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->Release();
}

TEST(Object, CountsAndDllCanUnloadNow) {
  // Holds only if the tests that ran before in this process released all their objects.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_CIZUL_COM, IID_IUnknown, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK) << "a factory alone holds nothing";
  IIZUL_COM* a = NewZulObject();
  IIZUL_COM* b = NewZulObject();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "b still lives";
  // Taken while b is alive and kept past b's release, so the next S_FALSE can come only from the
  // lock.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the server lock";
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // Hosts call from any thread: the count stays exact.
  IIZUL_COM* shared = NewZulObject();
  std::vector<std::thread> threads;
  // Eight threads make 20000 pairs each, 160000 in all. The test's own reference keeps the count
  // from reaching zero meanwhile. A count that was not atomic could lose an update and end off 1,
  // or reach zero and destroy the object too early.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) {
        shared->AddRef();
        shared->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Back at exactly 1 after the joins, so this release must return 0 and destroy the object.
  EXPECT_EQ(shared->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->Release();
}

// The class is checked apart from the interface: an unknown class and a known class asked for an
// interface its factory lacks give different error codes.
TEST(Object, ClassObjectRefusalsTable) {
  const CLSID kOther = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  struct Case {
    const char* what;
    CLSID clsid;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"other class", kOther, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"other interface", CLSID_CIZUL_COM, IID_IDispatch, E_NOINTERFACE},
      {"the factory", CLSID_CIZUL_COM, IID_IClassFactory, S_OK},
  };
  for (const auto& c : cases) {
    // Preset to a value that is not null, so the refused rows show that the out pointer is
    // cleared.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &p), c.hr) << c.what;
    if (c.hr == S_OK) {
      // The successful row returns a reference that the caller owns and must give back.
      static_cast<IUnknown*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr) << c.what;
    }
  }
  // With nowhere to store a result, even a valid class and interface must give E_POINTER, not a
  // write through null.
  EXPECT_EQ(DllGetClassObject(CLSID_CIZUL_COM, IID_IClassFactory, nullptr), E_POINTER);
}

}  // namespace
