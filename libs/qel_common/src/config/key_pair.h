#pragma once
// The device key pair on its own, for the pieces below the Config record that need it: the
// machine identifier falls back to its public key, and stored secrets sealed under that fallback
// still open. The pair itself lives in the record (config.cpp).

#include <optional>

#include "qel_common/src/config/config_types.h"

namespace qel_common::config {

// The device key pair (secret 64 bytes, public 32 bytes): the cached pair, the stored one, or a
// newly generated one that a short-lived thread then stores into SHARED_CONFIG.
KeyPair key_pair();
void store_generated_key_pair(KeyPair pair);
// The cached pair, else the stored one (cached) when its secret key is not empty; for the
// decryption fallback of stored values.
std::optional<KeyPair> key_pair_for_decryption();
// Empties the key-pair cache (when the whole record is replaced with another pair).
void clear_key_pair_cache();
// Empties the key-pair cache when it holds a pair other than `current`; true when it did.
bool invalidate_key_pair_cache(const KeyPair& current);

}  // namespace qel_common::config
