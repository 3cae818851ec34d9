/*
 * Turns a status into an error code by scanning a fixed table from the top, so 404 gives -11; a
 * status without a row, 418 say, gives -100.
 */
#include "device/http_status.h"

namespace {

struct StatusRow {
  INT status;
  INT code;
};

constexpr StatusRow kStatusTable[] = {
    {203, -1},  {204, -2},  {300, -3},  {301, -4},  {302, -5},  {304, -6},  {400, -7},  {401, -8},
    {402, -9},  {403, -10}, {404, -11}, {405, -12}, {406, -13}, {407, -14}, {408, -15}, {409, -16},
    {410, -17}, {500, -18}, {501, -19}, {502, -20}, {503, -21}, {504, -22}, {505, -23},
};

}  // namespace

INT HttpStatusToError(INT status) {
  for (const StatusRow& row : kStatusTable) {
    if (row.status == status) return row.code;
  }
  return -100;
}
