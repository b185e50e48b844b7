#pragma once
// Installing a new certificate pair over the host's installed one. Each file is replaced whole
// (a reader finds the old file or the new one, never a mix), and the key goes first: whoever
// finds the new chain finds the new key beside it. Between the two renames a reader may find
// the old chain with the new key; the loader refuses such a pair, and the server keeps serving
// the pair it loaded before.
#include <string>

namespace vorna::certs {

enum class PairInstall {
  installed,
  keyFailed,    // the key could not be staged or put in place; the old pair is untouched
  chainFailed,  // the chain could not be staged or put in place; the old pair is untouched
};

// Installs the chain file `newChain` and the key file `newKey` as `chainPath` and `keyPath`.
// Both are first copied beside their destinations under temporary names and flushed; only then
// the key is renamed into place, then the chain, and the directory is flushed. When the chain's
// rename fails after the key's, the old key (kept under a second name meanwhile) is put back.
// The key gets mode 0600, the chain the mode of
// `newChain`. On success the two source files are removed, as a move would. Temporary files
// that an earlier crash left beside the destinations are removed first: one request runs at a
// time, so no one else is staging there.
PairInstall installCertificatePair(const std::string& newChain, const std::string& newKey,
                                   const std::string& chainPath, const std::string& keyPath);

}  // namespace vorna::certs
