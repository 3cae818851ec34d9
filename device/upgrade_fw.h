// Firmware upgrade job of a context: uploads the host's files to a device
// (or downloads its system file) on a thread of its own and reports the
// progress through the host's callback.
//
// Ending a job. The thread shares ownership of the job (when a
// std::shared_ptr holds it, as the context's slot does) and uses its
// session, which it never deletes: whoever ends the job waits for the
// thread, then deletes the session. The thread handle lives as long as the
// job, so any number of host calls may wait on it at once, and a host call
// still inside the job (Run, Stop) never holds back ZUL_Exit's wait. On the
// job's own thread (inside its progress callback) nothing waits: Stop posts
// the quit, Close posts it and silences the job.
//
// m_StateLock guards m_pSession, m_hThread and m_bClosed. It is one of the
// short locks of com/zul_locks.h (level 4): taken around a copy, a quit post
// or the start of the thread only, never across a wait, I/O or callback,
// and never together with the job-slot lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win_types.h"
#include "zul_com.h"

class CZUL;
class LiveReader;

// The raw path's part-file table: a row's number is its Type.
constexpr DWORD kPartFileRows = 19;

struct PartFileRow {
  const char* pszName;  // null: the row has no file
  BYTE bLoaded;
  DWORD dwSize;
  BYTE* pData;  // malloc'd
};

class CUpgradeFw : public std::enable_shared_from_this<CUpgradeFw> {
 public:
  // Test-only: every wait of the raw path in seconds in place of its 10 and
  // 15; 0 keeps them.
  static std::atomic<int> s_nRawWaitSec;

  explicit CUpgradeFw(CZUL* owner);
  // Waits without limit for the job's thread (not on the thread itself),
  // frees the part files and deletes a remaining session.
  virtual ~CUpgradeFw();
  CUpgradeFw(const CUpgradeFw&) = delete;
  CUpgradeFw& operator=(const CUpgradeFw&) = delete;

  // 1 when the job's thread was started, 0 when refused. A job runs once.
  virtual BOOL Run(FwProps* props);
  // Posts the quit. 0 without a session or once the job ended by itself,
  // else 1 after the thread ended; on the job's own thread 1 at once.
  virtual BOOL Stop();
  // The end of ZUL_Exit and of the next ZUL_UpgradeFwRun: no thread starts
  // afterwards, a running one is waited for (its steps end by their
  // time-outs) and its session deleted. On the job's own thread the quit is
  // posted instead and no report follows.
  void Close();

  // The job whose thread calls this (inside its progress callback); null on
  // every other thread.
  static CUpgradeFw* ThisThreadJob();
  // -1 unless both texts have exactly 4 characters; else, character by
  // character as signed characters, 1 when version is greater, 2 when it is
  // smaller, 0 when equal.
  static INT CompareFwVersion(const char* reference, const char* version);

  static DWORD Fn_ZULUpgradeFW_Thread(LPVOID param);
  static DWORD Fn_ZUL61xUpgradeFW_Thread(LPVOID param);

  LiveReader* m_pSession;  // the upgrade session; null when none
  CZUL* m_pOwner;
  HANDLE m_hEvent;  // auto-reset; created, never signalled
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  LPTHREAD_START_ROUTINE m_pfnThread;
  PartFileRow m_PartFiles[kPartFileRows];

 private:
  struct ThreadStart;

  // The session the thread will use, logged in and filled; null: refused.
  std::unique_ptr<LiveReader> MakeSession(const FwProps& fw, bool nat);
  bool FillJob(LiveReader* session, const FwProps& fw);
  // Puts session and thread in place together; false: closed or run before.
  bool Start(std::unique_ptr<LiveReader>* session, const FwProps& fw, BYTE deviceClass);
  // Waits for the thread, then deletes the session.
  void Join();
  std::unique_ptr<LiveReader> TakeSession();

  static DWORD RunThread(LPVOID param, bool raw);
  void CgiUpload();
  bool RawUpload();
  bool LoadPartFiles();
  void FreePartFiles();
  bool SendPartFile(DWORD row, bool last, ULONGLONG total, ULONGLONG* sent);
  bool QuitPosted();
  int RawWait(int partSec) const;

  // Every report passes here on its way to the host: at most one terminal
  // value (100 or a failure), none once silenced.
  static void Progress(int32_t value, const char* host, intptr_t zero, uintptr_t user);
  // A report of the thread itself, through the session as the request path's.
  void Tell(INT value);

  std::mutex m_StateLock;
  bool m_bClosed = false;
  FwProps m_Fw;  // the host's record as Run copied it; the thread reads only this
  std::atomic<bool> m_bSilenced{false};
  bool m_bToldEnd = false;  // touched on the job's thread only
};
