// QR code images: a text becomes a QR symbol at error-correction level M (about
// 15 % of the symbol may be damaged and still read) drawn as a square PNG. Equal
// input gives identical bytes, so a caller can compare an image with the one on
// disk and leave an unchanged file alone.
#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::qr {

// The symbol with its four-module quiet zone is scaled by the largest whole
// number of pixels per module that fits and centred on a white square of
// sizePixels by sizePixels. Fails for empty text, for text beyond the capacity of
// the largest QR version, and when the symbol does not fit the size.
Result<Bytes> EncodePng(std::string_view text, int sizePixels);

}  // namespace vinu::qr
