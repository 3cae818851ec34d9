// The remote-control key table of a context: the key codes of the supported
// device kinds (loaded from the built-in "CtrlFile.INI" text), the 28 device
// types bound to them, and per host channel the remote-control device list
// that the connect writes and the PTZ settings that host requests change.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/win_types.h"
#include "zul_com.h"

class CZUL;

constexpr DWORD kCtrlKeySections = 80;
constexpr DWORD kCtrlSectionCount = 86;
constexpr DWORD kCtrlTypeRows = 28;
constexpr DWORD kCtrlParamBytes = 16;
constexpr DWORD kCtrlNameSize = 80;  // 79 characters and the NUL
constexpr INT kCtrlMaxDevices = 1024;
constexpr DWORD kCtrlHostChannels = 32;   // channels 1..32
constexpr DWORD kCtrlAttachedUnits = 17;  // cameras 1..17
constexpr DWORD kCtrlMaskBits = 32;

// The section names in index order; 2..81 are the key sections. Null
// outside 0..85.
const char* CtrlSectionName(DWORD index);
enum : DWORD {
  kCtrlSecDeviceNumber = 0,
  kCtrlSecDeviceName = 1,
  kCtrlSecFirstKey = 2,
  kCtrlSecParameter = 82,
  kCtrlSecPower = 83,
  kCtrlSecEof = 84,
  kCtrlSecDisplay = 85,
};

// The name the built-in text goes by; no file of that name is read.
extern const char kCtrlFileName[];
// The built-in key table text, made once; *length is its size.
const char* CtrlFileBuiltInText(size_t* length);

struct CtrlDeviceRec;

struct CtrlKeyEntry {
  CtrlDeviceRec* pDevice = nullptr;  // the owning device
  DWORD dwMask = 0;                  // bit i: byte i is a placeholder
  BYTE bCount = 0;                   // 0: the key is not defined
  std::unique_ptr<BYTE[]> pbBytes;   // bCount bytes
};

struct CtrlDeviceRec {
  BYTE baParam[kCtrlParamBytes] = {};
  CtrlKeyEntry power;
  char chName[kCtrlNameSize] = {};
  CtrlKeyEntry keys[kCtrlKeySections];  // in section order
  BYTE bDisplay = 0;
};

struct CtrlTypeRow {
  const char* pszName;
  BYTE bKind;
  BYTE bCode;                    // the row number
  const CtrlDeviceRec* pDevice;  // null until bound
};

// A host channel's remote-control device list, as the connect hands it to
// the host in LoginProps, with the two counts the table keeps for all
// channels.
struct CtrlDeviceList {
  DeviceEntryRec host;
  DeviceEntryRec attached[kCtrlAttachedUnits];
  DWORD dwHostCount;
  DWORD dwAttachedCount;
};

class CCtrlFile {
 public:
  explicit CCtrlFile(CZUL* owner);
  ~CCtrlFile();
  CCtrlFile(const CCtrlFile&) = delete;
  CCtrlFile& operator=(const CCtrlFile&) = delete;

  // Loads the built-in text.
  BOOL LoadCtrlFile();
  // Loads a key table text of `length` bytes in place of what was loaded.
  // 1 once "END" is reached under "[EOF]"; 0 without it, or for a device
  // count outside 0..1024.
  BOOL LoadCtrlFile(const char* text, size_t length);
  // Binds each type row to the first loaded device of its name (case
  // ignored); rows without one stay unbound. 1.
  BOOL BindDeviceTypes();

  // Keeps the PTZ settings that a successful request text (length bytes at
  // most) set on host channel 1..32. 1 for a text that sets none of them or
  // a setting that was read; 0 for a camera outside 1..17 or a camera text
  // without a known key. Another channel stores nothing but gets the text's
  // result.
  INT CachePtzSettings(DWORD channel, const char* request, DWORD length);

  // The connect's device list. Channel 1..32, attached index 1..17, host
  // count 0..1, attached count 0..17; anything else stores nothing and
  // gives 0.
  BOOL SetHostEntry(DWORD channel, const DeviceEntryRec& entry);
  BOOL SetAttachedEntry(DWORD channel, DWORD index, const DeviceEntryRec& entry);
  BOOL SetHostCount(DWORD count);
  BOOL SetAttachedCount(DWORD count);
  // A copy of a channel's list with the counts; 0 for a channel outside 1..32.
  BOOL GetDeviceList(DWORD channel, CtrlDeviceList* out) const;

  const CtrlDeviceRec* Device(INT index) const;  // null outside 0..count-1
  const CtrlTypeRow* TypeRow(DWORD row) const {  // null outside 0..27
    return row < kCtrlTypeRows ? &m_TypeTable[row] : nullptr;
  }

  CZUL* m_pOwner;
  INT m_nDeviceCount;

 private:
  struct ChannelUnits {
    DeviceEntryRec host;
    DeviceEntryRec attached[kCtrlAttachedUnits];
  };

  void Clear();

  std::unique_ptr<CtrlDeviceRec[]> m_pDevices;
  CtrlTypeRow m_TypeTable[kCtrlTypeRows];
  // Host requests write the PTZ settings from any host thread while a
  // connect writes the lists: one lock guards both.
  mutable std::mutex m_UnitsLock;
  ChannelUnits m_Channels[kCtrlHostChannels];
  DWORD m_dwHostCount;
  DWORD m_dwAttachedCount;
};
