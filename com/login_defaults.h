// Login property defaults: the settings behind them, the record
// initialisation of ZUL_LoginInit and the fill-in before a connect.
#pragma once

#include <string.h>

#include <string>

#include "zul_com.h"

// Shipped values of the two settings; the address is never connected to
// unless a host leaves it in place.
#define ZUL_DEFAULT_CREDENTIAL "pelvo"
#define ZUL_DEFAULT_HOST "192.168.1.100"

// Replaces the settings (null keeps one); a value that does not fit its
// record field (31 and 127 characters) refuses the call: false, no change.
bool ZulSetLoginDefaults(const char* credential, const char* host);
// Back to the shipped values (tests).
void ZulResetLoginDefaults();

// Clears the whole record and writes the defaults.
void ZulLoginInitRecord(LoginProps* props);
// Fills the empty fields before a connect: host, port 80, device type -2,
// 30 frames per second.
void ZulLoginFillIn(LoginProps* props);

// A host may fill a text field to its end without a NUL: read it within the field.
template <size_t N>
std::string ZulRecordText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}
// Copies text into a record field, truncated to leave room for the NUL.
template <size_t N>
void ZulSetRecordText(char (&field)[N], const char* text) {
  size_t len = text ? strnlen(text, N - 1) : 0;
  memcpy(field, text ? text : "", len);
  field[len] = '\0';
}
