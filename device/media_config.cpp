/*
 * Answers 1 for operations a family does not override; *size and *replyLen keep the caller's
 * values, so 1 proves no reply.
 */
#include "device/media_config.h"

INT MediaConfig::GetConfig(MediaRecHolder*, DWORD, BYTE*, DWORD*) { return 1; }

INT MediaConfig::SetConfig(MediaRecHolder*, DWORD, BYTE*, DWORD*) { return 1; }

INT MediaConfig::Request(MediaRecHolder*, DWORD, const char*, BYTE*, DWORD*) { return 1; }

INT MediaConfig::PasringConfigCgiToRec(const char*, const char*, DWORD, void*) { return 1; }
