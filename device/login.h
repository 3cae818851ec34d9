// The login reply: key=value parsing, the device type from the Product-ID
// texts, and the source-count defaults that follow. LiveReader::Login (in
// login.cpp) sends the request and runs these over the answer.
#pragma once

#include "device/media_data_rec.h"
#include "device/media_rec_holder.h"
#include "platform/win_types.h"

// Reads a reply of key=value tokens (separated by ';' and '\n') into the
// holder's record. 1 parsed; 0 when a device of the "0\nOK\n" dialect sent
// another head, or when memory runs out. The reply itself is not changed.
BOOL ParserReq1Data(const char* reply, DWORD length, MediaRecHolder* holder);

// Sets wWebServer from chProductID and chProductIDMinor.
void ResolveDeviceType(MediaDataRec* rec);

// Fills source counts the reply left at -1 with the type's defaults and drops
// audio from bStreamMode where the device has none.
void ApplySourceDefaults(MediaDataRec* rec);

// The device type that the streaming family's model table gives a model code
// (the whole text, case ignored); false, with *type untouched, for none.
bool LookupStreamingModel(const char* code, WORD* type);
