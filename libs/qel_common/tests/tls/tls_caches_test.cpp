// TLS choice per host, the built-in client's configuration and NoVerifier.
#include <gtest/gtest.h>

#include <map>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/tls/tls_caches.h"
#include "qel_common/src/verifier/client_tls_config.h"
#include "qel_common/src/verifier/trust_anchors.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"
#include "testsupport/option_layer_fixture.h"

namespace {

using namespace qel_common::tls;
using qel_common::verifier::LoadedRoots;

TEST(UrlDomain, KeyIsTheHostTextAsWritten) {
    struct Case {
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {"wss://server:443/ws/id", "server:443"},
        {"server", "server"},
        {"wss://server?x=1", "server"},
        {"wss://user:pass@server/ws", "server"},
        {"wss://server/a@b/c", "b"},
        {"WSS://Server/x", "Server"},
        {"https://127.0.0.1:8443", "127.0.0.1:8443"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_domain(c.url), c.key) << c.url;
}

class TlsCaches : public ::testing::Test {
  protected:
    TlsCaches() { clear_tls_caches(); }
    ~TlsCaches() override { clear_tls_caches(); }
    void fallback_option(const std::string& value) {
        korvel::testing::set_layer(qel_common::config::override_settings_map(),
                                   {{"allow-insecure-tls-fallback", value}});
    }
    korvel::testing::ConfigScope scope_;
};

TEST_F(TlsCaches, PlainUrlsAreNeverCached) {
    fallback_option("Y");
    record_tls_choice("ws://server:21118", TlsType::NativeTls, true);
    record_tls_choice("http://server:3128", TlsType::NativeTls, true);
    EXPECT_EQ(cached_tls_type("ws://server:21118"), TlsType::Plain);
    EXPECT_EQ(cached_accept_invalid_cert("ws://server:21118"), false);
    EXPECT_EQ(cached_tls_type("http://server:3128"), TlsType::Plain);
    EXPECT_EQ(cached_tls_type("wss://server:21118"), std::nullopt);
    EXPECT_TRUE(tls_type_cache().map.empty());
    // Capital letters are no plain scheme: looked up under the key "server".
    EXPECT_EQ(cached_tls_type("WS://server"), std::nullopt);
    record_tls_choice("wss://server/ws/id", TlsType::BuiltinTls, false);
    EXPECT_EQ(cached_tls_type("WS://server"), TlsType::BuiltinTls);
}

TEST_F(TlsCaches, AcceptInvalidReadsTrueOnlyWithTheOptionExactlyY) {
    record_tls_choice("wss://server/ws/id", TlsType::NativeTls, true);
    for (const char* value : {"Y", "y", "N", "", "YES"}) {
        fallback_option(value);
        EXPECT_EQ(cached_tls_type("wss://server/ws/relay"), TlsType::NativeTls) << value;
        const bool on = std::string(value) == "Y";
        EXPECT_EQ(cached_accept_invalid_cert("wss://server/ws/relay"), on ? true : false) << value;
    }
    fallback_option("Y");
    EXPECT_EQ(cached_accept_invalid_cert("wss://other/ws/relay"), std::nullopt);
}

TEST_F(TlsCaches, ClearEmptiesBothMaps) {
    fallback_option("Y");
    record_tls_choice("wss://server/ws/id", TlsType::BuiltinTls, true);
    record_tls_choice("https://proxy:443", TlsType::NativeTls, false);
    clear_tls_caches();
    EXPECT_EQ(cached_tls_type("wss://server/ws/id"), std::nullopt);
    EXPECT_EQ(cached_accept_invalid_cert("wss://server/ws/id"), std::nullopt);
    EXPECT_EQ(cached_tls_type("https://proxy:443"), std::nullopt);
}

TEST(TlsTypeNames, TextForms) {
    EXPECT_EQ(tls_type_name(TlsType::Plain), "Plain");
    EXPECT_EQ(tls_type_name(TlsType::NativeTls), "NativeTls");
    EXPECT_EQ(tls_type_name(TlsType::BuiltinTls), "BuiltinTls");
}

class RootLoaderScope {
  public:
    explicit RootLoaderScope(qel_common::verifier::RootLoader loader)
        : previous_(qel_common::verifier::replace_native_root_loader(std::move(loader))) {}
    ~RootLoaderScope() { qel_common::verifier::replace_native_root_loader(previous_); }

  private:
    qel_common::verifier::RootLoader previous_;
};

TEST(BuiltinRoots, TableHoldsTheServerAuthenticationRoots) {
    const auto table = qel_common::verifier::builtin_root_table();
    EXPECT_EQ(table.size(), 142u);
    qel_common::verifier::RootStore store;
    qel_common::verifier::builtin_trust_anchors(store, table);
    ASSERT_EQ(store.anchors.size(), table.size());
    // Owned copies, in table order.
    EXPECT_NE(store.anchors.front().subject.data(), table.front().subject.data());
    EXPECT_TRUE(std::equal(table.back().subject_public_key_info.begin(),
                           table.back().subject_public_key_info.end(),
                           store.anchors.back().subject_public_key_info.begin()));
}

TEST(ClientTlsConfig, VerifyingConfigurationSurvivesAFailingLoader) {
    RootLoaderScope loader([] { return LoadedRoots{{}, {"no system store"}}; });
    korvel::testing::LogCapture logs;
    auto config = qel_common::verifier::client_tls_config(false);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_TRUE((*config)->verifies());
    EXPECT_EQ((*config)->root_count(), 142u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "qel_common::verifier");
    EXPECT_EQ(logs.records()[0].level, qel_common::log::Level::Warn);
    EXPECT_EQ(logs.records()[0].message,
              "native root CA certificate loading errors: [\"no system store\"]");
}

TEST(ClientTlsConfig, LoadedRootsFollowTheBuiltInOnesAndUnparsableOnesAreSkipped) {
    RootLoaderScope loader([] { return LoadedRoots{{qel_common::Bytes{1, 2, 3}}, {}}; });
    korvel::testing::LogCapture logs;
    auto config = qel_common::verifier::client_tls_config(false);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ((*config)->root_count(), 142u);
    EXPECT_TRUE(logs.records().empty());
    // The system's bundle itself parses into anchors.
    const LoadedRoots system = qel_common::verifier::load_native_roots();
    size_t parsed = 0;
    for (const auto& der : system.certificates)
        parsed += qel_common::verifier::anchor_from_certificate(der).has_value();
    EXPECT_GT(parsed, 100u);
}

// The system's roots count as anchors as they parse, the first time and again when their
// stand-ins come from what an earlier configuration made.
TEST(ClientTlsConfig, SystemRootsCountTheSameWhetherMadeOrTakenFromEarlierConfigurations) {
    const LoadedRoots system = qel_common::verifier::load_native_roots();
    size_t parsed = 0;
    for (const auto& der : system.certificates)
        parsed += qel_common::verifier::anchor_from_certificate(der).has_value();
    for (int round = 0; round < 2; ++round) {
        auto config = qel_common::verifier::client_tls_config(false);
        ASSERT_TRUE(config.ok());
        EXPECT_EQ((*config)->root_count(), 142u + parsed) << "round " << round;
    }
}

TEST(ClientTlsConfig, AcceptingInvalidCertificatesUsesNoVerifierAndNoRoots) {
    RootLoaderScope loader([] {
        ADD_FAILURE() << "no roots are loaded for NoVerifier";
        return LoadedRoots{};
    });
    auto config = qel_common::verifier::client_tls_config(true);
    ASSERT_TRUE(config.ok());
    EXPECT_FALSE((*config)->verifies());
    EXPECT_EQ((*config)->verifier_name(), "NoVerifier");
    EXPECT_EQ((*config)->root_count(), 0u);
    // A new configuration on each call.
    EXPECT_NE(config->get(), qel_common::verifier::client_tls_config(true)->get());
    const qel_common::verifier::NoVerifier verifier;
    EXPECT_EQ(verifier.text(), "NoVerifier");
    EXPECT_FALSE(verifier.requires_raw_public_keys());
    EXPECT_EQ(qel_common::verifier::NoVerifier::kSchemes.front(), 0x0201);
    EXPECT_EQ(qel_common::verifier::NoVerifier::kSchemes.back(), 0x0808);
}

}  // namespace
