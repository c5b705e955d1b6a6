#pragma once
// The hardware-codec check: a copy of the service's own executable, started once per process,
// probes the codecs and reports the record back over the local socket.

namespace zarvo::common::hwcodec {

// Starts the check when it is on, no record is present and it has not run yet; returns at once.
void check_hwcodec();

}  // namespace zarvo::common::hwcodec
