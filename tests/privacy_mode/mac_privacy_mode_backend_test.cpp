// Who may switch privacy mode on and off through the macOS backend, and how the current backend
// is chosen and replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/privacy_mode/mac_privacy_mode_backend.h"
#include "src/privacy_mode/privacy_mode.h"
#include "tests/privacy_mode/macos/privacy_fixture.h"
#include "testsupport/config_scope.h"

namespace korvel::privacy_test {
namespace {

using libkorvel::privacy_mode::ConnId;
using libkorvel::privacy_mode::MacPrivacyModeBackend;
using libkorvel::privacy_mode::PrivacyModeState;
using ::testing::IsEmpty;

// The outcome of one call: ok, or the error's text.
struct Outcome {
    bool ok;
    std::string error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << (o.ok ? "ok" : "error \"" + o.error + "\"");
    }
};

// Drops the value of a successful result, so calls with different value types fit one table. A
// success carries an empty text, which makes it equal to OK.
template <typename T>
Outcome outcome_of(const qel_common::Result<T>& result) {
    return result.ok() ? Outcome{true, ""} : Outcome{false, result.error().message()};
}

const Outcome OK{true, ""};

// One row of the ownership table: the call is made on a backend that the owner already holds, and
// the last three fields say what it must return and leave behind.
struct OwnershipCase {
    const char* name;
    ConnId owner;  // enabled for this connection first; 0: nobody owns it
    std::function<Outcome(MacPrivacyModeBackend&)> call;
    Outcome expected;
    ConnId owner_after;
    // Compared with both the recorded state and the blackness of display 1, so the two cannot
    // drift apart.
    bool active_after;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const OwnershipCase& c, std::ostream* out) {
    *out << c.name;
}

class Ownership : public PrivacyMachine, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(Ownership, FollowsTheOwnerRules) {
    const OwnershipCase& c = GetParam();
    add_display(1, UUID_1);
    MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    // Connection 0 stands for nobody, so rows that start without an owner skip the first enable.
    if (c.owner != 0) {
        ASSERT_TRUE(backend.enable_for(c.owner).ok());
    }
    // The backend is still alive for these checks; destroying it switches privacy mode off and
    // would hide what the call left behind.
    EXPECT_EQ(c.call(backend), c.expected);
    EXPECT_EQ(backend.owner_conn_id(), c.owner_after);
    EXPECT_EQ(privacy_state_for_tests().privacy_active, c.active_after);
    EXPECT_EQ(is_black(1), c.active_after);
}

Outcome enable(MacPrivacyModeBackend& b, ConnId c) {
    return outcome_of(b.enable_for(c));
}
// The off state is fixed to OffByPeer because the rows vary only who asks.
Outcome disable(MacPrivacyModeBackend& b, ConnId c) {
    return outcome_of(b.disable_for(c, PrivacyModeState::OffByPeer));
}

// The rules in the rows: an enable succeeds on a free backend or for its present owner, a disable
// for the owner, for connection 0 or when nobody owns it. With owner 7, connection 5 is refused
// either way, 7 stays owner and the display stays black. Connection 0 enabling a free backend
// succeeds but turns nothing on. The two check rows give the same refusals as the real calls and
// leave the state alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ownership,
    ::testing::Values(
        OwnershipCase{"EnableByNewOwner", 0, [](auto& b) { return enable(b, 5); }, OK, 5, true},
        OwnershipCase{"EnableOccupied",
                      7,
                      [](auto& b) { return enable(b, 5); },
                      {false, "Privacy occupied by another one."},
                      7,
                      true},
        OwnershipCase{"EnableAgainBySameOwner", 5, [](auto& b) { return enable(b, 5); }, OK, 5,
                      true},
        OwnershipCase{"EnableByNobodyForNobody", 0, [](auto& b) { return enable(b, 0); }, OK, 0,
                      false},
        OwnershipCase{"DisableSomeoneElses",
                      7,
                      [](auto& b) { return disable(b, 5); },
                      {false, "Failed to turn off privacy mode that belongs to someone else."},
                      7,
                      true},
        OwnershipCase{"DisableByOwner", 7, [](auto& b) { return disable(b, 7); }, OK, 0, false},
        OwnershipCase{"DisableByConnectionZero", 7, [](auto& b) { return disable(b, 0); }, OK, 0,
                      false},
        OwnershipCase{"DisableWhenNobodyOwnsIt", 0, [](auto& b) { return disable(b, 5); }, OK, 0,
                      false},
        OwnershipCase{"ForceOff", 7,
                      [](auto& b) {
                          // force_off returns a bare bool with no error text, so the outcome is
                          // built by hand.
                          return Outcome{b.force_off(), ""};
                      },
                      OK, 0, false},
        OwnershipCase{"CheckEnableOccupied",
                      7,
                      [](auto& b) { return outcome_of(b.check_enable_allowed(5)); },
                      {false, "Privacy occupied by another one."},
                      7,
                      true},
        OwnershipCase{"CheckDisableSomeoneElses",
                      7,
                      [](auto& b) { return outcome_of(b.check_disable_allowed(5)); },
                      {false, "Failed to turn off privacy mode that belongs to someone else."},
                      7,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

class Backend : public PrivacyMachine {};

// The value inside a successful check is not the permission: ok means allowed, and the bool says
// whether the caller owns the mode already, false before the enable and true after it.
TEST_F(Backend, CheckEnableAnswersWhetherTheCallerAlreadyOwnsIt) {
    MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    EXPECT_FALSE(backend.check_enable_allowed(5).value());
    ASSERT_TRUE(backend.enable_for(5).ok());
    EXPECT_TRUE(backend.check_enable_allowed(5).value());
    EXPECT_EQ(backend.backend_key(), "privacy_mode_impl_macos");
    EXPECT_FALSE(backend.is_async());
}

TEST_F(Backend, ASecondEnableByTheOwnerTouchesNoDisplay) {
    add_display(1, UUID_1);
    MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    ASSERT_TRUE(backend.enable_for(5).ok());
    // The first switch-on has touched the display; clearing the record leaves only what the second
    // call does.
    cg::clear_display_calls_for_tests();
    EXPECT_TRUE(backend.enable_for(5).value());
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
}

TEST_F(Backend, AFailedSwitchOnReportsItAndLeavesNoOwner) {
    // A refused event tap makes the whole switch-on fail, even with no display present.
    cg::set_event_tap_creation_fails_for_tests(true);
    MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    auto result = backend.enable_for(5);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to turn on privacy mode");
    // The connection that failed must not be left as owner, or others would be told that the mode
    // is occupied.
    EXPECT_EQ(backend.owner_conn_id(), 0);
}

TEST_F(Backend, AFailedSwitchOffReportsItAndKeepsTheOwner) {
    add_display(1, UUID_1);
    MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    ASSERT_TRUE(backend.enable_for(5).ok());
    // Set only after the enable, which has to write the black table itself; from here on the
    // restoring write fails.
    cg::set_gamma_write_error_for_tests(1, cg::kCgFailure);
    auto result = backend.disable_for(5, PrivacyModeState::OffSucceeded);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to turn off privacy mode");
    // Connection 5 is still the owner, so it is the one that may ask again, besides connection 0.
    EXPECT_EQ(backend.owner_conn_id(), 5);
}

TEST_F(Backend, BuildingTouchesNoDisplayAndDestroyingSwitchesOff) {
    add_display(1, UUID_1);
    {
        // The inner block ends the backend's life while connection 5 still owns the mode, so the
        // checks after it see the destructor's work.
        auto backend = libkorvel::privacy_mode::new_mac_privacy_backend("privacy_mode_impl_macos");
        EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
        EXPECT_EQ(backend->owner_conn_id(), 0);
        ASSERT_TRUE(backend->enable_for(5).ok());
    }
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
}

// The stored value has no influence: an empty, unknown, upper-case or space-padded key gives the
// same answer as the right one.
TEST(InitialPrivacyBackendKey, IsTheMacosBackendForAnyStoredValue) {
    for (const char* stored : {"privacy_mode_impl_macos", "", "privacy_mode_impl_other",
                               "PRIVACY_MODE_IMPL_MACOS", "privacy_mode_impl_macos "})
        EXPECT_EQ(libkorvel::privacy_mode::initial_privacy_backend_key(stored),
                  "privacy_mode_impl_macos")
            << stored;
}

// The process-wide current backend. A second key is registered for these tests only, building
// the same macOS backend under its own key.
class CurrentBackend : public PrivacyMachine {
  protected:
    static constexpr const char* kOther = "privacy_mode_impl_test";

    void SetUp() override {
        PrivacyMachine::SetUp();
        auto& registry = libkorvel::privacy_mode::privacy_backend_registry();
        // The constructor map is shared by the whole process, so it is changed only under its
        // mutex.
        std::lock_guard lock(registry.mutex);
        registry.constructors[kOther] = libkorvel::privacy_mode::new_mac_privacy_backend;
    }
    void TearDown() override {
        // Must come before the erase: it makes the macOS backend current again, so no backend with
        // an unregistered key is left for later tests. When that key is current already, the call
        // changes nothing and does not switch the mode off.
        libkorvel::privacy_mode::switch_privacy_backend("privacy_mode_impl_macos");
        {
            auto& registry = libkorvel::privacy_mode::privacy_backend_registry();
            std::lock_guard lock(registry.mutex);
            registry.constructors.erase(kOther);
        }
        PrivacyMachine::TearDown();
    }

    // Runs the function on the current backend under its lock.
    template <typename F>
    static auto with_current(F f) {
        // The lock lasts until f has returned. A pointer that f passes out is no longer covered by
        // it and serves only for comparison.
        auto& current = libkorvel::privacy_mode::current_privacy_backend();
        std::lock_guard lock(current.mutex);
        return f(current.backend.get());
    }

    testing::ConfigScope config_;
};

TEST_F(CurrentBackend, SwitchOffForConnectionZeroSucceedsWithNothingOn) {
    auto result = libkorvel::privacy_mode::switch_off_privacy_mode(0, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(with_current([](auto* b) { return b->backend_key(); }), "privacy_mode_impl_macos");
    EXPECT_EQ(with_current([](auto* b) { return b->owner_conn_id(); }), 0);
    EXPECT_THAT(system_log(), IsEmpty());
}

TEST_F(CurrentBackend, SameOrUnknownKeyChangesNothing) {
    add_display(1, UUID_1);
    ASSERT_TRUE(with_current([](auto* b) { return b->enable_for(5).ok(); }));
    // Kept only to compare identities: the same address later means that the current backend was
    // not replaced.
    const auto* before = with_current([](auto* b) { return b; });
    for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_unknown", ""}) {
        libkorvel::privacy_mode::switch_privacy_backend(key);
        EXPECT_EQ(with_current([](auto* b) { return b; }), before) << key;
        EXPECT_TRUE(privacy_state_for_tests().privacy_active) << key;
        EXPECT_TRUE(is_black(1)) << key;
    }
    // Someone else may not switch it off; connection 0 may.
    auto refused = libkorvel::privacy_mode::switch_off_privacy_mode(7, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error().message(),
              "Failed to turn off privacy mode that belongs to someone else.");
    // This also leaves the shared backend without an owner for the next test, which TearDown's
    // switch to the key already current would not do.
    auto done = libkorvel::privacy_mode::switch_off_privacy_mode(0, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->ok());
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
}

TEST_F(CurrentBackend, AnotherRegisteredKeySwitchesTheOldBackendOff) {
    add_display(1, UUID_1);
    ASSERT_TRUE(with_current([](auto* b) { return b->enable_for(5).ok(); }));
    // Connection 5 owns the old backend and is not asked: replacing it switches the mode off and
    // gives the display its table back.
    libkorvel::privacy_mode::switch_privacy_backend(kOther);
    EXPECT_EQ(with_current([](auto* b) { return b->backend_key(); }), kOther);
    EXPECT_EQ(with_current([](auto* b) { return b->owner_conn_id(); }), 0);
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
}

}  // namespace
}  // namespace korvel::privacy_test
