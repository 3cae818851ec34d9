// The capability and configuration replies into their records: one fixture
// reply per URL kind with every key of its group, the head check, ranges,
// the profile sizes and the bounds of every text field.
#include "device/config_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/media_config.h"
#include "tests/support/trace_capture.h"

namespace {

// Must match the traced text byte for byte, including its spelling and the blank before the
// newline.
constexpr char kTrace[] = "ZUL: PasringConfigCgiToRec error. \n";

// Keeps the record's type up to the parser call, since the parser checks that type against the
// kind of URL.
template <typename Rec>
INT Parse(const char* url, const std::string& reply, Rec* rec) {
  return PasringConfigCgiToRec(url, reply.data(), static_cast<DWORD>(reply.size()), rec);
}

// A record filled with a byte that no parsed value has.
template <typename Rec>
Rec Filled(BYTE b = 0x5C) {
  // Every byte is set, so an untouched int reads 0x5C5C5C5C and a text field has no terminator of
  // its own; a string comparison that passes shows that the parser wrote one. This works only for
  // plain records without constructors or pointers to own.
  Rec r;
  memset(&r, b, sizeof r);
  return r;
}

template <typename Rec>
bool Same(const Rec& a, const Rec& b) {
  // Compares raw bytes, padding included, so it is meant for a record and the copy taken of it
  // before the parse.
  return memcmp(&a, &b, sizeof a) == 0;
}

constexpr char kMachineUrl[] = "/cgi-bin/nobody/Machine.cgi?action=get_capability";
constexpr char kCapabilityUrl[] = "/cgi-bin/nobody/Capability.cgi?action=get";
constexpr char kAllUrl[] = "/cgi-bin/user/Config.cgi?action=get&category=*";

// Channels count from 1 in the reply and from 0 in the record: CH1 goes to index 0 and CH16 to
// index 15. CH0 and CH17 lie just outside and must be dropped. CH16 has no ID line, so that field
// shows what happens to a value the reply doesn't name.
const char kDvrLines[] =
    "DVR.Misc.VideoSystem=PAL\n"
    "DVR.Misc.Interface.BaudRate=9600\n"
    "DVR.Misc.Interface.HostID=7\n"
    "DVR.Device.CH1.DeviceType=PTZ\n"
    "DVR.Device.CH1.ID=12\n"
    "DVR.Device.CH1.Protocol=pra284\n"
    "DVR.Device.CH1.Rate=4800\n"
    "DVR.Device.CH16.DeviceType=camera\n"
    "DVR.Device.CH16.Protocol=S-T\n"
    "DVR.Device.CH0.ID=5\n"
    "DVR.Device.CH17.ID=5\n"
    "DVR.Display.FullScrSeqDuration=5\n"
    "DVR.Display.QuadSeqDuration=-10\n"
    "DVR.Display.DisplayCovert=NO\n"
    "DVR.Camera.CH2.Title=Gate West\n"
    "DVR.Camera.CH17.Title=Beyond\n";

const char kVideoLines[] =
    "Video.Number=2\n"
    "Video.I0.StreamFormat=MULTI\n"
    "Video.I0.System=NTSC\n"
    "Video.I0.Framerate=25\n"
    "Video.I0.Jpeg.Resolution=VGA\n"
    "Video.I0.Jpeg.Quality=HIGH\n"
    "Video.I0.Mpeg4.Resolution=CIF\n"
    "Video.I0.Mpeg4.Quality=NORMAL\n"
    "Video.I0.Mpeg4.RateCtrlMode=CBR\n"
    "Video.I0.Mpeg4.MaxBitrate=2048\n"
    "Video.I0.H264.Resolution=1080P\n"
    "Video.I0.H264.Quality=BEST\n";

// The title holds blanks and is kept whole, unlike a DVR camera title, which ends at the first
// blank.
const char kCameraLines[] =
    "Camera.System.ID=3\n"
    "Camera.System.Title=Front Door Cam\n"
    "Camera.System.Baudrate=2400\n"
    "Camera.System.TurboStep=4\n";

// The second word of "on now" doesn't matter; the value still reads as 1.
const char kGeneralLines[] =
    "General.TurboStep=6\n"
    "General.SupervisorCoverUnlock=on now\n";

// One key begins with the other. Matching by prefix would let the GMTOffset line overwrite nGMT
// with -90.
const char kNetworkLines[] =
    "Network.SNTP.GMT=8\n"
    "Network.SNTP.GMTOffset=-90\n"
    "Network.SNTP.Method=MANUAL\n"
    "Network.SNTP.ServerName=pool.ntp.example\n";

const char kNasLines[] =
    "NAS.Connection.Device1.Title=Store\n"
    "NAS.Connection.Device16.Title=Backup\n"
    "NAS.Connection.Device0.Title=Zero\n"
    "NAS.Connection.Device17.Title=Beyond\n";

const char kPropertiesLines[] = "Properties.Options.InitScreenMode=3\n";

// Puts the head before the fields: a result number and an OK line, both of which the parser wants
// to see before it reads any key.
std::string Reply(const std::string& lines) { return "0\nOK\n" + lines; }

// Words become codes here: PAL is 1, PTZ 1 and camera 0, and the protocol names give 2 and 5.
void ExpectDvr(const ConfigDvrRec& r) {
  EXPECT_EQ(r.bVideoSystem, 1);
  EXPECT_EQ(r.nBaudRate, 9600u);
  EXPECT_EQ(r.nHostID, 7u);
  EXPECT_EQ(r.device[0].nDeviceType, 1u);
  EXPECT_EQ(r.device[0].nID, 12);
  EXPECT_EQ(r.device[0].bProtocol, 2);
  EXPECT_EQ(r.device[0].nRate, 4800u);
  EXPECT_EQ(r.device[15].nDeviceType, 0u);
  EXPECT_EQ(r.device[15].bProtocol, 5);
  EXPECT_EQ(r.nFullScrSeqDuration, 5);
  // Durations are signed and a negative one is stored as it comes, without clamping.
  EXPECT_EQ(r.nQuadSeqDuration, -10);
  // NO has to be read from the reply to give 0, because the preset for this field is 1.
  EXPECT_EQ(r.nDisplayCovert, 0u);
  EXPECT_STREQ(r.chTitle[1], "Gate");  // a title is one word
}

// Each codec keeps its own resolution and quality, but the codes come from shared scales: BEST is
// 0, HIGH 1 and NORMAL 2, while VGA is 1, CIF 2 and 1080P 12.
void ExpectVideo(const ConfigVideoRec& r) {
  EXPECT_EQ(r.nVideoNumber, 2);
  EXPECT_EQ(r.nStreamFormat, 3);
  EXPECT_EQ(r.nVideoSystem, 0);
  EXPECT_EQ(r.nFrameRate, 25);
  EXPECT_EQ(r.nJpegResolution, 1);
  EXPECT_EQ(r.nJpegQuality, 1);
  EXPECT_EQ(r.nMpeg4Resolution, 2);
  EXPECT_EQ(r.nMpeg4Quality, 2);
  EXPECT_EQ(r.nH264Resolution, 12);
  EXPECT_EQ(r.nH264Quality, 0);
}

void ExpectCamera(const ConfigCameraRec& r) {
  EXPECT_EQ(r.nCameraID, 3);
  EXPECT_STREQ(r.chCameraTitle, "Front Door Cam");
  EXPECT_EQ(r.nCameraBaudrate, 2400);
  EXPECT_EQ(r.nCameraTurboStep, 4);
}

void ExpectGeneral(const ConfigGeneralRec& r) {
  EXPECT_EQ(r.nTurboStep, 6);
  EXPECT_EQ(r.nSupervisorCoverUnlock, 1u);
}

// ---- One reply per URL kind -----------------------------------------------------------

TEST(ConfigParse, MachineCapabilities) {
  const std::string reply = Reply(
      "Product.Type=NVR\n"
      "Product.ID=436\n"
      "Video.Input.Num=16\n"
      "Video.Stream.Num=2\n"
      "Video.Output.Num=1\n"
      "Video.Format=H264,MJPEG\n"
      "Video.Format.Default=H264\n"
      "Video.Resolution=1080P,D1\n"
      "Video.Quality=BEST,HIGH\n"
      "Audio.Input.Num=4\n"
      "Audio.Output.Num=1\n"
      "Audio.Format=ULAW\n");
  MachineCapsRec r = Filled<MachineCapsRec>();
  ASSERT_EQ(Parse(kMachineUrl, reply, &r), 1);
  EXPECT_STREQ(r.chProductType, "NVR");
  // The reply has a Product.ID, yet this field holds only its preset of -1.
  EXPECT_EQ(r.nReserved, -1);
  EXPECT_EQ(r.nVideoInputNum, 16);
  EXPECT_EQ(r.nVideoStreamNum, 2);
  EXPECT_EQ(r.nVideoOutputNum, 1);
  // Lists stay as the device's text, commas included. Video.Format is also the start of the key
  // Video.Format.Default, so the two must be told apart by the whole key.
  EXPECT_STREQ(r.chVideoFormat, "H264,MJPEG");
  EXPECT_STREQ(r.chVideoFormatDefault, "H264");
  EXPECT_STREQ(r.chVideoResolution, "1080P,D1");
  EXPECT_STREQ(r.chVideoQuality, "BEST,HIGH");
  EXPECT_EQ(r.nAudioInputNum, 4);
  EXPECT_EQ(r.nAudioOutputNum, 1);
  EXPECT_EQ(r.nAudioFormat, 1);
}

TEST(ConfigParse, MachineWithoutAudioKeepsThePresets) {
  MachineCapsRec r = Filled<MachineCapsRec>();
  ASSERT_EQ(Parse(kMachineUrl, Reply("Product.Type=DVR\nVideo.Input.Num=4\n"), &r), 1);
  EXPECT_EQ(r.nVideoInputNum, 4);
  // The -1 replaces the fill byte, so a caller can tell a number the device didn't report from a
  // real zero.
  EXPECT_EQ(r.nVideoStreamNum, -1);
  EXPECT_EQ(r.nAudioInputNum, -1);
  EXPECT_EQ(r.nAudioOutputNum, -1);
  EXPECT_EQ(r.nAudioFormat, -1);
}

TEST(ConfigParse, WholeConfigurationReadsItsFiveGroups) {
  // Network and NAS lines are mixed in, and the five groups checked below must come out right with
  // them present.
  const std::string reply = Reply(std::string(kGeneralLines) + kDvrLines + kVideoLines +
                                  kCameraLines + kPropertiesLines + kNetworkLines + kNasLines);
  ConfigAllRec r = Filled<ConfigAllRec>();
  const ConfigAllRec before = r;
  ASSERT_EQ(Parse(kAllUrl, reply, &r), 1);
  ExpectGeneral(r.general);
  ExpectDvr(r.dvr);
  ExpectVideo(r.video);
  ExpectCamera(r.camera);
  EXPECT_EQ(r.properties.nInitScreenMode, 3);
  // Channels out of range and unnamed fields keep their values.
  EXPECT_EQ(memcmp(&r.dvr.device[1], &before.dvr.device[1], sizeof r.dvr.device[1]), 0);
  EXPECT_EQ(memcmp(r.dvr.chTitle[0], before.dvr.chTitle[0], sizeof r.dvr.chTitle[0]), 0);
  EXPECT_EQ(r.dvr.device[15].nID, before.dvr.device[15].nID);
}

TEST(ConfigParse, EachCategoryFillsItsOwnRecord) {
  {
    ConfigDvrRec r = Filled<ConfigDvrRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR", Reply(kDvrLines), &r), 1);
    ExpectDvr(r);
  }
  {
    ConfigNetworkRec r = Filled<ConfigNetworkRec>();
    // The DVR lines that follow have no place in a network record and must not disturb it.
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Network",
                    Reply(std::string(kNetworkLines) + kDvrLines), &r),
              1);
    EXPECT_EQ(r.nGMT, 8);
    EXPECT_EQ(r.nGMTOffset, -90);
    EXPECT_EQ(r.nSntpMethod, 1u);
    EXPECT_STREQ(r.chSntpServer, "pool.ntp.example");
  }
  {
    ConfigVideoRec r = Filled<ConfigVideoRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Video", Reply(kVideoLines), &r),
              1);
    ExpectVideo(r);
  }
  {
    ConfigCameraRec r = Filled<ConfigCameraRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Camera", Reply(kCameraLines), &r),
              1);
    ExpectCamera(r);
  }
  {
    ConfigGeneralRec r = Filled<ConfigGeneralRec>();
    ASSERT_EQ(
        Parse("/cgi-bin/user/Config.cgi?action=get&category=General", Reply(kGeneralLines), &r), 1);
    ExpectGeneral(r);
  }
  {
    ConfigNasRec r = Filled<ConfigNasRec>();
    const ConfigNasRec before = r;
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=NAS", Reply(kNasLines), &r), 1);
    EXPECT_STREQ(r.chTitle[0], "Store");
    EXPECT_STREQ(r.chTitle[15], "Backup");
    // Covers the entries between the first and the last, so a title for Device0 or Device17 that
    // strayed into one of them would show.
    for (int i = 1; i < 15; ++i) EXPECT_EQ(memcmp(r.chTitle[i], before.chTitle[i], 128), 0);
  }
  {
    ConfigPropertiesRec r = Filled<ConfigPropertiesRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Properties",
                    Reply(kPropertiesLines), &r),
              1);
    EXPECT_EQ(r.nInitScreenMode, 3);
  }
}

TEST(ConfigParse, Capability) {
  const std::string reply = Reply(
      "Device=NVR-16\n"
      "NetworkID=mox163\n"
      "Capability.Video.TimeStamp=YES\n"
      "Capability.Video.Profile.Count=3\n"
      "Capability.Video.Profile1.Format=H.264\n"
      "Capability.Video.Profile1.Resolution=1280x960\n"
      "Capability.Video.Profile1.Quality=HIGH\n"
      "Capability.Video.Profile2.Format=MPEG4\n"
      "Capability.Video.Profile2.Resolution=160x120\n"
      "Capability.Video.Profile3.Format=MJPEG\n"
      "Capability.Video.Profile3.Resolution=1920x1088\n"
      "Capability.Video.Profile33.Format=H264\n"
      "Capability.Video.Profile34.Format=H264\n"
      "Capability.Video.Profile0.Format=H264\n"
      "Capability.Function=PTZ,Profile\n"
      "Capability.Audio.FormatList=G711,AMR\n");
  // Zero is used as the fill here, so that entries the reply doesn't name read as format 0 in the
  // last loop.
  CapabilityRec r = Filled<CapabilityRec>(0);
  ASSERT_EQ(Parse(kCapabilityUrl, reply, &r), 1);
  // The type number comes from looking up the whole NetworkID text: "mox163" gives 63, not the 163
  // in its name.
  EXPECT_EQ(r.wNetworkDeviceType, 63);
  EXPECT_EQ(r.bTimeStamp, 1);
  EXPECT_EQ(r.bProfileCount, 3);
  EXPECT_EQ(r.bProfileFunction, 1);
  EXPECT_EQ(r.bAudioAmr, 0xFF);
  // Profile1 lands at index 0. The size is kept as numbers beside its code, because a code doesn't
  // always give the size back: 160x120 gets 0, the same as 320x240.
  struct Want {
    BYTE format, resolution, quality;
    WORD width, height;
  } want[] = {{2, 6, 1, 1280, 960}, {0, 0, 0, 160, 120}, {1, 12, 0, 1920, 1088}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(r.profile[i].bFormat, want[i].format);
    EXPECT_EQ(r.profile[i].bResolution, want[i].resolution);
    EXPECT_EQ(r.profile[i].bQuality, want[i].quality);
    EXPECT_EQ(r.profile[i].wWidth, want[i].width);
    EXPECT_EQ(r.profile[i].wHeight, want[i].height);
  }
  // Profile33 is the last entry, and "H264" without the dot gives the same code 2 as "H.264".
  // Profile34 would be index 33, past the end, and Profile0 would be index -1.
  EXPECT_EQ(r.profile[32].bFormat, 2);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(r.profile[i].bFormat, 0) << i;
}

// ---- Head check ------------------------------------------------------------------------

TEST(ConfigParse, HeadCheck) {
  // A negative first line is returned as it stands, without a trace, since it is the device's own
  // error code. Text that isn't a number gives 0, also untraced. A trace appears when the reply is
  // empty or the OK line is absent or different. The Video.Number lines show that no field is read
  // after a failed head.
  struct Case {
    std::string reply;
    INT result;
    bool traced;
  } cases[] = {
      {"-8\nERROR: 401 Unauthorized.\n", -8, false},
      {"-3\nVideo.Number=9\n", -3, false},
      {"abc\nVideo.Number=9\n", 0, false},
      {"0\nERR\nVideo.Number=9\n", 0, true},
      {"0\n", 0, true},
      {"0", 0, true},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new capture for each case keeps the trace of one from counting in the next.
    TraceCapture trace;
    ConfigVideoRec r = Filled<ConfigVideoRec>();
    const ConfigVideoRec before = r;
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Video", c.reply, &r), c.result);
    EXPECT_TRUE(Same(r, before));
    EXPECT_EQ(trace.Text().find(kTrace) != std::string::npos, c.traced) << trace.Text();
    if (!c.traced) {
      EXPECT_EQ(trace.Count(), 0);
    }
  }
  // Presets come only after the head passed.
  MachineCapsRec m = Filled<MachineCapsRec>();
  const MachineCapsRec before = m;
  // Writing the -1 presets before the head check would wipe what the caller already holds whenever
  // the device answers with an error.
  EXPECT_EQ(Parse(kMachineUrl, "-8\n", &m), -8);
  EXPECT_TRUE(Same(m, before));
}

TEST(ConfigParse, ValuesThatFailTheirFormatAreTracedAndChangeNothing) {
  // The values are a word, a number too large for a 32-bit int, and two empty ones.
  const char* lines[] = {
      "Video.Number=many\n",
      "Video.Number=99999999999\n",
      "Video.I0.Framerate=\n",
      "Video.I0.System=\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TraceCapture trace;
    ConfigVideoRec r = Filled<ConfigVideoRec>();
    const ConfigVideoRec before = r;
    // The result is still 1, because it reports the head; a single bad value costs only its own
    // field.
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Video", Reply(line), &r), 1);
    EXPECT_TRUE(Same(r, before));
    EXPECT_NE(trace.Text().find(kTrace), std::string::npos);
  }
  TraceCapture trace;
  ConfigDvrRec d = Filled<ConfigDvrRec>();
  // Four lines fail in four ways: a rate that is no number, an unknown interface key, a channel
  // that is no number, and an unknown channel key. Each leaves one trace, which the count below
  // relies on.
  EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR",
                  Reply("DVR.Device.CH3.Rate=fast\nDVR.Misc.Interface.Speed=1\n"
                        "DVR.Device.CHx.ID=1\nDVR.Device.CH2.Color=red\n"),
                  &d),
            1);
  EXPECT_EQ(d.device[2].nRate, 0x5C5C5C5Cu);
  EXPECT_EQ(d.nDisplayCovert, 1u);  // the preset
  size_t count = 0;
  // Searching on from one past the last hit finds each occurrence once.
  for (size_t p = trace.Text().find(kTrace); p != std::string::npos;
       p = trace.Text().find(kTrace, p + 1))
    ++count;
  EXPECT_EQ(count, 4u);
}

// ---- Ranges and lists ------------------------------------------------------------------

TEST(ConfigParse, ProfileCountIsClampedToTheRecord) {
  // The record has 33 profile entries, so a larger count would lead a loop over them past the end.
  // The limits have to be applied before the value is narrowed to a byte: -4 cut to eight bits
  // would read 252.
  struct Case {
    const char* line;
    BYTE count;
  } cases[] = {
      {"Capability.Video.Profile.Count=200\n", 33},
      {"Capability.Video.Profile.Count=33\n", 33},
      {"Capability.Video.Profile.Count=-4\n", 0},
      {"Capability.Video.Profile.Count=5\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapabilityRec r{};
    ASSERT_EQ(Parse(kCapabilityUrl, Reply(c.line), &r), 1);
    EXPECT_EQ(r.bProfileCount, c.count);
  }
}

TEST(ConfigParse, AmrMustBeAWholeItem) {
  // Items are split at ',' and ';' and compared exactly, with upper and lower case distinct. A
  // blank after the comma belongs to the item, so " AMR" doesn't match, and "AMR-WB" or "AMRX"
  // isn't taken for its first three letters.
  struct Case {
    const char* list;
    BYTE amr;
  } cases[] = {
      {"G711,AMR", 0xFF}, {"AMR", 0xFF}, {"G711;AMR;PCM", 0xFF}, {"AMR-WB", 0}, {"G711,AMRX", 0},
      {"G711, AMR", 0},   {"amr", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    CapabilityRec r{};
    // The reply ends without a newline here, so the last line must be read even when nothing
    // closes it.
    ASSERT_EQ(
        Parse(kCapabilityUrl, Reply(std::string("Capability.Audio.FormatList=") + c.list), &r), 1);
    EXPECT_EQ(r.bAudioAmr, c.amr);
  }
}

TEST(ConfigParse, ProfileSizes) {
  // Width and height both decide the code. Width 1280 has codes for heights 720, 800, 960 and
  // 1024, but 768 gives 255, the value for no match. Some sizes share a code: 1920x1080 and
  // 1920x1088 both give 12, and 320x228 counts as 320x240.
  struct Case {
    INT width, height;
    BYTE code;
  } cases[] = {
      {704, 480, 3},     {352, 240, 2},    {640, 400, 9},    {640, 480, 1},    {320, 240, 0},
      {320, 228, 0},     {320, 180, 10},   {160, 120, 0},    {160, 90, 255},   {176, 144, 4},
      {720, 576, 11},    {1280, 720, 5},   {1280, 960, 6},   {1280, 1024, 7},  {1280, 800, 8},
      {1280, 768, 255},  {1600, 1200, 13}, {1600, 900, 255}, {1920, 1088, 12}, {1920, 1080, 12},
      {2560, 1440, 255}, {0, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(ProfileResolutionCode(c.width, c.height), c.code);
  }
}

TEST(ConfigParse, BadProfileSizeLeavesTheEntry) {
  // Both numbers have to be valid before either is stored; otherwise "1280x" would leave a new
  // width beside the old height. 70000 doesn't fit a 16-bit WORD and would turn into 4464 if it
  // were simply cut.
  for (const char* value : {"1280", "1280x", "x960", "1280*960", "70000x10", "-2x5"}) {
    SCOPED_TRACE(value);
    CapabilityRec r = Filled<CapabilityRec>();
    const CapabilityRec before = r;
    ASSERT_EQ(Parse(kCapabilityUrl,
                    Reply(std::string("Capability.Video.Profile4.Resolution=") + value + "\n"), &r),
              1);
    EXPECT_TRUE(Same(r, before));
  }
}

TEST(ConfigParse, NetworkIdUnknownLeavesTheType) {
  CapabilityRec r{};
  r.wNetworkDeviceType = 1234;
  // "87" is only the beginning of the known id "874" and must not match it. An unknown id leaves
  // the type alone instead of setting it to zero.
  ASSERT_EQ(Parse(kCapabilityUrl, Reply("NetworkID=nothing-known\nNetworkID=87\n"), &r), 1);
  EXPECT_EQ(r.wNetworkDeviceType, 1234);
  ASSERT_EQ(Parse(kCapabilityUrl, Reply("NetworkID=874\n"), &r), 1);
  EXPECT_EQ(r.wNetworkDeviceType, 18);
}

// ---- Bounds ----------------------------------------------------------------------------

TEST(ConfigParse, OverLongValuesAreCutAndTheNextFieldStays) {
  // Longer than any text field tested here, so each copy has to be cut by the size of its own
  // field.
  const std::string longText(700, 'T');
  {
    ConfigCameraRec r = Filled<ConfigCameraRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Camera",
                    Reply("Camera.System.Title=" + longText + "\n"), &r),
              1);
    // 63 characters and the terminator make up the field; the number checked next would show 'T'
    // bytes if the copy ran on.
    EXPECT_EQ(std::string(r.chCameraTitle), std::string(63, 'T'));
    EXPECT_EQ(r.nCameraBaudrate, 0x5C5C5C5C);
  }
  {
    MachineCapsRec r = Filled<MachineCapsRec>();
    ASSERT_EQ(Parse(kMachineUrl,
                    Reply("Video.Format=" + longText + "\nVideo.Format.Default=" + longText +
                          "\nProduct.Type=" + longText + "\n"),
                    &r),
              1);
    EXPECT_EQ(std::string(r.chVideoFormat), std::string(31, 'T'));
    EXPECT_EQ(std::string(r.chVideoFormatDefault), std::string(15, 'T'));
    EXPECT_EQ(std::string(r.chProductType), std::string(31, 'T'));
    // The fill byte survives, so the presets of this record don't clear a text field the reply
    // leaves out.
    EXPECT_EQ(r.chVideoResolution[0], 0x5C);
    EXPECT_EQ(r.nReserved, -1);
  }
  {
    ConfigDvrRec r = Filled<ConfigDvrRec>();
    // CH16 is the last title in the array, so a copy that ran over would leave the array
    // altogether rather than reach another title.
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR",
                    Reply("DVR.Camera.CH16.Title=" + longText + "\n"), &r),
              1);
    EXPECT_EQ(std::string(r.chTitle[15]), std::string(127, 'T'));
    EXPECT_EQ(r.nFullScrSeqDuration, 0x5C5C5C5C);
  }
  {
    ConfigNetworkRec r = Filled<ConfigNetworkRec>();
    ASSERT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Network",
                    Reply("Network.SNTP.ServerName=" + longText + "\n"), &r),
              1);
    EXPECT_EQ(std::string(r.chSntpServer), std::string(127, 'T'));
  }
}

TEST(ConfigParse, OnlyTheGivenLengthIsRead) {
  const std::string reply = Reply("Video.Number=2\nVideo.I0.Framerate=25\n");
  ConfigVideoRec r = Filled<ConfigVideoRec>();
  // The length ends the reply inside the second line's key.
  const DWORD length = static_cast<DWORD>(reply.find("Framerate"));
  ASSERT_EQ(PasringConfigCgiToRec("/cgi-bin/user/Config.cgi?action=get&category=Video",
                                  reply.data(), length, &r),
            1);
  EXPECT_EQ(r.nVideoNumber, 2);
  EXPECT_EQ(r.nFrameRate, 0x5C5C5C5C);
}

// ---- Record kinds ----------------------------------------------------------------------

TEST(ConfigParse, RecordOfAnotherKindIsLeftAlone) {
  // Holds camera lines as well as DVR lines, so a parser that went by keys alone would find
  // something to write into the camera record below.
  const std::string reply = Reply(std::string(kDvrLines) + kCameraLines);
  {
    // Before, a DVR.Display reply was parsed into whatever record came.
    ConfigCameraRec r = Filled<ConfigCameraRec>();
    const ConfigCameraRec before = r;
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR.Display", reply, &r), 0);
    EXPECT_TRUE(Same(r, before));
  }
  {
    ConfigAllRec r = Filled<ConfigAllRec>();
    const ConfigAllRec before = r;
    // Refused although ConfigAllRec contains a DVR group: the record has to be the one for the
    // URL's kind, not merely one with room for the values.
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR.Display", reply, &r), 0);
    EXPECT_TRUE(Same(r, before));
  }
  {
    ConfigDvrRec r = Filled<ConfigDvrRec>();
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=DVR.Display", reply, &r), 1);
    // The URL asks for DVR.Display only, but every DVR key in the reply is taken, not just the
    // display ones.
    ExpectDvr(r);
  }
  {
    MachineCapsRec r = Filled<MachineCapsRec>();
    const MachineCapsRec before = r;
    EXPECT_EQ(Parse(kCapabilityUrl, reply, &r), 0);
    EXPECT_EQ(Parse("/cgi-bin/user/Config.cgi?action=get&category=Unknown", reply, &r), 0);
    // A refusal also comes before the presets, so the machine record doesn't even get its -1
    // values.
    EXPECT_TRUE(Same(r, before));
  }
}

TEST(ConfigParse, UrlKinds) {
  // The kind follows from the action and category, while the directories before Config.cgi may be
  // left out. A category below DVR still counts as DVR, and "set" gives kNone because its reply
  // carries no configuration to parse.
  struct Case {
    const char* url;
    ConfigUrlKind kind;
  } cases[] = {
      {kMachineUrl, ConfigUrlKind::kMachine},
      {"/cgi-bin/user/Config.cgi?action=get&category=DVR.Display", ConfigUrlKind::kDvr},
      {kAllUrl, ConfigUrlKind::kAll},
      {"/Config.cgi?action=get&category=Network", ConfigUrlKind::kNetwork},
      {"/Config.cgi?action=get&category=Video", ConfigUrlKind::kVideo},
      {"/Config.cgi?action=get&category=Camera", ConfigUrlKind::kCamera},
      {"/Config.cgi?action=get&category=General", ConfigUrlKind::kGeneral},
      {"/Config.cgi?action=get&category=NAS", ConfigUrlKind::kNas},
      {"/Config.cgi?action=get&category=Properties", ConfigUrlKind::kProperties},
      {kCapabilityUrl, ConfigUrlKind::kCapability},
      {"/Config.cgi?action=set&category=DVR", ConfigUrlKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetConfigUrlKind(c.url), c.kind);
  }
}

TEST(ConfigParse, CompanionEntries) {
  ZUL436MediaConfig config;
  ConfigGeneralRec r = Filled<ConfigGeneralRec>();
  const std::string reply = Reply(kGeneralLines);
  // The member call has to give the same result as the free function, with the record type taken
  // from the pointer passed.
  EXPECT_EQ(config.PasringConfigCgiToRec("/Config.cgi?action=get&category=General", reply.data(),
                                         static_cast<DWORD>(reply.size()), &r),
            1);
  ExpectGeneral(r);
  // An untyped record cannot be checked against its URL.
  void* untyped = &r;
  // URL and reply are the same as in the call that succeeded, so the pointer's type alone causes
  // the 0.
  EXPECT_EQ(config.PasringConfigCgiToRec("/Config.cgi?action=get&category=General", reply.data(),
                                         static_cast<DWORD>(reply.size()), untyped),
            0);
}

}  // namespace
