// Mailbox record files are read back at every start, and the server rewrites
// nothing it loaded, so whatever the reader accepts must be a record the writer
// can write again in a form the reader gives back unchanged.
#include <cstdint>
#include <cstdlib>

#include "messenger/mailbox.h"

// Records carry their expiry in local time. A zone with a negative offset that is
// not whole hours exercises the sign and minutes of the offset on both sides,
// unless the run asks for another zone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "<-0930>9:30", 0);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vinu::messenger::queuedPacket;
  auto p = vinu::messenger::DecodeRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  auto again = vinu::messenger::DecodeRecord(vinu::messenger::EncodeRecord(*p));
  if (!again || again->ID != p->ID || again->Sender != p->Sender || again->Recipient != p->Recipient ||
      again->Frame != p->Frame || again->Expires != p->Expires || again->Sequence != p->Sequence)
    std::abort();
  return 0;
}
