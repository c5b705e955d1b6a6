#pragma once
// The machine identifier that keys the encryption of stored secrets: the text of the platform
// UUID that `ioreg` reports, queried with retries once per process and cached once it is known.
// While the query fails, the public key of the device key pair stands in for it.

#include <string>
#include <vector>

#include "qel_common/src/password_security/password_security.h"
#include "qel_common/src/result.h"

namespace qel_common {

// The platform UUID text from `ioreg -rd1 -c IOPlatformExpertDevice`; an error when the command
// cannot run or prints no IOPlatformUUID line.
Result<std::string> query_platform_uuid();

// The identifier bytes: the cached UUID text, a fresh successful query, or (logging the first 30
// failures) the public key of the device key pair. Never fails.
std::vector<uint8_t> machine_uid();

// Runs the start-up retries (16 for root, else 8, 50 ms apart) once per process; machine_uid
// calls it first, and concurrent first callers wait for it.
void machine_uid_retry_init();

}  // namespace qel_common

namespace qel_common::config {

// What the records seal their secrets under: machine_uid(), with the stored device key pair's
// public key as its stand-in.
password_security::MachineKey machine_key();

}  // namespace qel_common::config
