#pragma once
// Trust anchors: the three parts of a root certificate that verification needs (subject, subject
// public key info, optional name constraints), the built-in table of them, and the root store the
// built-in TLS client verifies against.

#include <openssl/x509.h>

#include <optional>
#include <span>
#include <vector>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"

namespace qel_common::verifier {

struct TrustAnchorView {
    ByteView subject;
    ByteView subject_public_key_info;
    std::optional<ByteView> name_constraints;
};

struct TrustAnchor {
    Bytes subject;
    Bytes subject_public_key_info;
    std::optional<Bytes> name_constraints;
};

struct RootStore {
    std::vector<TrustAnchor> anchors;
};

// The roots of the Mozilla CA program trusted for TLS server authentication (generated table).
std::span<const TrustAnchorView> builtin_root_table();

// Appends an owned copy of every anchor of the table, in table order.
void builtin_trust_anchors(RootStore& store, std::span<const TrustAnchorView> table);

// The anchor of a DER certificate; none when it cannot be parsed as one.
std::optional<TrustAnchor> anchor_from_certificate(ByteView der);

// An OpenSSL store holding one self-issued certificate per anchor, which stands for the anchor:
// OpenSSL verifies a chain up to a certificate in its store and never checks the signature of a
// self-issued root there.
Result<X509_STORE*> openssl_store(const RootStore& store);

}  // namespace qel_common::verifier
