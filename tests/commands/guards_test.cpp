#include "commands/guards.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace corvale::commands::guards {
namespace {

using corvale::user_session::UserSession;

// The session is read at each call: a sign-out under way already counts as nobody.
TEST(SignedInGuard, FollowsTheSessionThroughSignInAndSignOut) {
  testing::TestApp t;
  EXPECT_EQ(ensure_signed_in(t.app()), fail("Authentication required: No user logged in"));  // no session at all

  auto session = std::make_shared<UserSession>();
  t.app().manage(session);
  const SessionUser user(*session);
  EXPECT_EQ(signed_in_user_id(user), fail("No user logged in"));
  EXPECT_EQ(ensure_signed_in(t.app()), fail("Authentication required: No user logged in"));

  auto ticket = session->begin_auth_transition();
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(session->commit_login(*ticket, "alice"));
  EXPECT_EQ(signed_in_user_id(user), Result<std::string>("alice"));
  EXPECT_EQ(ensure_signed_in(t.app()), Result<>());

  ASSERT_TRUE(session->begin_logout());
  EXPECT_EQ(signed_in_user_id(user), fail("No user logged in"));
  EXPECT_EQ(ensure_signed_in(t.app()), fail("Authentication required: No user logged in"));
}

}  // namespace
}  // namespace corvale::commands::guards
