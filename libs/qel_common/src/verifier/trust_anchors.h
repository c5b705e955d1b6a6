#pragma once
// Trust anchors: the three parts of a root certificate that verification needs (subject, subject
// public key info, optional name constraints), the built-in table of them, and the root store the
// built-in TLS client verifies against.

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"

namespace qel_common::verifier {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};
using X509Handle = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;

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

// Stand-ins: one self-issued certificate per anchor, which stands for the anchor in an OpenSSL
// store: OpenSSL verifies a chain up to a certificate in its store and never checks the signature
// of a self-issued root there. The stand-ins of the built-in table, made once per process; shared,
// never freed.
const std::vector<X509*>& builtin_stand_ins();

// The stand-in of one anchor; empty when its key is of a kind OpenSSL cannot use.
X509Handle stand_in_certificate(const TrustAnchor& anchor);

}  // namespace qel_common::verifier
