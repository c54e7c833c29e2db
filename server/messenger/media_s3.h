// The media store on a real S3-compatible object store: links signed for the
// public endpoint that devices reach, stat, remove and list through the
// internal one, and the opening rules of the messenger's start.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "messenger/media.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// Opens the store from the settings: both clients, the ledger (with the
// import of objects already in the bucket when an access key is set and the
// import is not turned off).
Result<std::unique_ptr<mediaStore>> OpenMediaStore(const settings& s, const Clock& clock);

}  // namespace vinu::messenger
