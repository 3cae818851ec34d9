// The resize front end behind ZUL_ResizeImage.
#include "com/zul.h"
#include "com/zul_seams.h"
#include "imaging/resize_image.h"

// Hands a resize call with its arguments unchanged to the resizeImage entry of the seam record
// when one is installed, and otherwise to ResizeImage. The entry is looked up again on each call,
// and either result is returned as it stands.
INT ZulResizeImage(BYTE bColor, BYTE bLevel, intptr_t pInBuff, SHORT wImageWidth,
                   SHORT wImageHeight, intptr_t pOutBuff, SHORT wScaleWidth, SHORT wScaleHeight,
                   LONG dwSrcLineStep, LONG dwDstLineStep) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.resizeImage) {
    return seams.resizeImage(bColor, bLevel, pInBuff, wImageWidth, wImageHeight, pOutBuff,
                             wScaleWidth, wScaleHeight, dwSrcLineStep, dwDstLineStep);
  }
  return ResizeImage(bColor, bLevel, pInBuff, wImageWidth, wImageHeight, pOutBuff, wScaleWidth,
                     wScaleHeight, dwSrcLineStep, dwDstLineStep);
}
