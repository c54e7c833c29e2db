// Ed25519 verification for keys that sign again and again.
//
// A plain verification spends most of its time on the multiple [k]A of the
// signer's key: about 250 doublings shared with [S]B. A key table holds the
// multiples j·4096^i·A (j = 1..32, i = 0..21) in affine form, so that [k]A
// costs 43 point additions and six doublings, and [S]B 32 additions from a
// larger table of the base point built once; the final division runs
// variable-time, as the data is public — roughly a quarter of the work in all.
// Building a table costs a few plain verifications and keeps 82.5 KiB, so
// tables are made only for keys that have verified before.
//
// The answer is the same as crypto::ed25519::Verify's for every input: the
// scalar S must be below the group order, the key canonical, on the curve and
// not of small order, R must be exactly the encoding of [S]B - [k]A and not a
// point of small order.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/bytes.h"

namespace vinu::crypto::ed25519 {

class KeyTable;

// The table of a public key, or nothing when the key can verify nothing (wrong
// length, not canonical, not on the curve, of small order).
std::shared_ptr<const KeyTable> BuildKeyTable(ByteView publicKey);

// Verifies a signature by the key the table was built from.
bool VerifyWithTable(const KeyTable& table, ByteView message, ByteView signature);

// Verification that keeps tables for the keys it sees verify repeatedly, at
// most `capacity` keys (least recently used leave first). Safe to share
// between threads; building a table happens outside its lock.
class VerifyCache {
 public:
  explicit VerifyCache(std::size_t capacity = 256) : capacity_(capacity) {}
  // With remember false a key the cache does not know yet is checked plainly
  // and left unknown: signatures of strangers (who may bring a new key with
  // every attempt) must neither push known keys out nor pay for tables.
  bool Verify(ByteView publicKey, ByteView message, ByteView signature, bool remember = true);
  // Makes a key known, so that its next verifications build and use a table.
  void Remember(ByteView publicKey);

  // Keys that have a table now (for tests and diagnostics).
  std::size_t Tables() const;

 private:
  struct Entry {
    std::shared_ptr<const KeyTable> table;
    std::list<std::string>::iterator age;
  };
  void rememberLocked(const std::string& key, std::shared_ptr<const KeyTable> table);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // most recently used first
};

}  // namespace vinu::crypto::ed25519
