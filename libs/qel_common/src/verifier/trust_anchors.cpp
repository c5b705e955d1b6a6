/*
 * Turns trust anchors (a subject name, a public key and optional name constraints) into X.509
 * certificates that an OpenSSL store can hold, and extracts anchors from DER certificates. Anchor
 * data comes either from the built-in table or from anchor_from_certificate; both routes end in
 * make_stand_in, which builds a certificate around the name and key and signs it with one key
 * shared by the whole process. Input that cannot be decoded gives an empty result instead of an
 * error, so callers must check for it.
 */
#include "qel_common/src/verifier/trust_anchors.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>

#include "qel_common/src/framing/bytes_codec.h"

namespace qel_common::verifier {

namespace {

using X509Ptr = X509Handle;
using NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;

// i2d_X509_NAME allocates the buffer because out starts as null, so it is copied and then freed
// with OPENSSL_free. An encoding failure gives empty bytes, which anchor_from_certificate takes as
// a reason to reject.
Bytes der_of_name(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    if (length <= 0)
        return {};
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// The key that signs the stand-in certificates; their signatures are never checked, but a
// certificate must carry one to be a well-formed member of the store.
EVP_PKEY* stand_in_key() {
    // Generated on first use and kept for the life of the process. If generation fails, the null
    // is kept too, and make_stand_in then returns null on each call.
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (ctx && EVP_PKEY_keygen_init(ctx) == 1)
            EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        return k;
    }();
    return key;
}

X509Ptr make_stand_in(const X509_NAME* name, EVP_PKEY* key,
                      std::optional<ByteView> name_constraints) {
    X509Ptr cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_set_subject_name(cert.get(), name);
    // Issuer equals subject, but the certificate is not truly self-signed: it carries the anchor's
    // public key while stand_in_key signs it.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // An anchor has no validity period of its own.
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 0);
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z");
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
    // The bytes go in unparsed as the content of a critical extension, so they must already be the
    // DER of the whole NameConstraints value, the form anchor_from_certificate extracts.
    if (name_constraints) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, name_constraints->data(),
                              static_cast<int>(name_constraints->size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_name_constraints, 1, value);
        ASN1_OCTET_STRING_free(value);
        if (!ext)
            return nullptr;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, since the signature covers them.
    // Ed25519 takes no separate digest, hence the null.
    if (!stand_in_key() || X509_sign(cert.get(), stand_in_key(), nullptr) <= 0)
        return nullptr;
    // Extensions are cached on first use; doing it here keeps a shared certificate read-only.
    X509_check_purpose(cert.get(), -1, 0);
    return cert;
}

X509Ptr stand_in_certificate(ByteView subject, ByteView subject_public_key_info,
                             std::optional<ByteView> name_constraints) {
    const unsigned char* p = subject.data();
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
    // The d2i call moved p past the name, so it must be pointed at the key before the second
    // decode.
    p = subject_public_key_info.data();
    KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(subject_public_key_info.size())));
    if (!name || !key)
        return nullptr;
    return make_stand_in(name.get(), key.get(), name_constraints);
}

}  // namespace

void builtin_trust_anchors(RootStore& store, std::span<const TrustAnchorView> table) {
    store.anchors.reserve(store.anchors.size() + table.size());
    for (const TrustAnchorView& view : table) {
        TrustAnchor anchor{to_bytes(view.subject), to_bytes(view.subject_public_key_info),
                           std::nullopt};
        if (view.name_constraints)
            anchor.name_constraints = to_bytes(*view.name_constraints);
        store.anchors.push_back(std::move(anchor));
    }
}

std::optional<TrustAnchor> anchor_from_certificate(ByteView der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 leaves p just after the certificate it read, so trailing bytes also cause a
    // rejection.
    if (!cert || p != der.data() + der.size())
        return std::nullopt;
    TrustAnchor anchor;
    anchor.subject = der_of_name(X509_get_subject_name(cert.get()));
    unsigned char* out = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
    if (length <= 0 || anchor.subject.empty()) {
        OPENSSL_free(out);
        return std::nullopt;
    }
    anchor.subject_public_key_info.assign(out, out + length);
    OPENSSL_free(out);
    // The search starts at -1 to include the first extension; a negative result means there is
    // none, and name_constraints stays unset.
    const int index = X509_get_ext_by_NID(cert.get(), NID_name_constraints, -1);
    if (index >= 0) {
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert.get(), index));
        anchor.name_constraints = Bytes(ASN1_STRING_get0_data(value),
                                        ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    }
    return anchor;
}

const std::vector<X509*>& builtin_stand_ins() {
    // The table never changes, so its certificates are made once per process and shared by
    // every store (a store holds its own reference to each); never destroyed, since stores are
    // made until the process ends.
    static const auto* certificates = [] {
        auto* made = new std::vector<X509*>;
        for (const TrustAnchorView& view : builtin_root_table()) {
            // An entry whose certificate cannot be made is skipped, so the list can be shorter
            // than the table.
            if (X509Ptr cert = stand_in_certificate(view.subject, view.subject_public_key_info,
                                                    view.name_constraints))
                made->push_back(cert.release());
        }
        return made;
    }();
    return *certificates;
}

X509Handle stand_in_certificate(const TrustAnchor& anchor) {
    std::optional<ByteView> constraints;
    if (anchor.name_constraints)
        constraints = ByteView(*anchor.name_constraints);
    return stand_in_certificate(anchor.subject, anchor.subject_public_key_info, constraints);
}

}  // namespace qel_common::verifier
