#include "control/slots.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace quillmar {
namespace {

using test::NOBODY;
constexpr uid_t MEMBER = 4242;
constexpr uid_t SOMEONE = 4444;
constexpr int NO_PEER = -1;  // a connection whose owner cannot be looked up

// Eight places: crowded from four on, two for each user but root while crowded. Root and MEMBER
// are served first.
struct EightSlots : ::testing::Test {
  std::shared_ptr<Slots> slots =
      std::make_shared<Slots>(8, [](uid_t uid) { return uid == 0 || uid == MEMBER; });
  test::Listening listener{0};
  std::list<Fd> ends;
  std::vector<std::string> closed;  // the connections closed to make room, by name
  int lookups = 0;                  // the places that were taken while crowded

  // The accepted end of a new connection from a socket of `uid`.
  int from(uid_t uid) {
    ends.push_back(test::connectAs(uid, listener.port));
    ends.push_back(listener.accept());
    return ends.back().get();
  }

  std::optional<Slots::Slot> take(int fd, std::string name = "") {
    return slots->take(fd, [this, name] {
      ++lookups;
      return [this, name] { closed.push_back(name); };
    });
  }

  // Takes the places below the crowding, whose owners are never looked up.
  std::list<Slots::Slot> uncrowded() {
    std::list<Slots::Slot> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(*take(NO_PEER));
    return taken;
  }
};

TEST_F(EightSlots, OwnersAreLookedUpFromHalfThePlacesOn) {
  const auto below = uncrowded();
  EXPECT_EQ(lookups, 0);
  // Those that cannot be looked up share the places of one unknown user.
  auto unknown1 = take(NO_PEER), unknown2 = take(NO_PEER);
  EXPECT_TRUE(unknown1 && unknown2);
  EXPECT_EQ(lookups, 2);
  EXPECT_FALSE(take(NO_PEER));
}

TEST_F(EightSlots, NoUserButRootHoldsMoreThanItsShareWhileCrowded) {
  const auto below = uncrowded();
  auto n1 = take(from(NOBODY)), n2 = take(from(NOBODY));
  ASSERT_TRUE(n1 && n2);
  EXPECT_FALSE(take(from(NOBODY)));
  auto m1 = take(from(MEMBER)), m2 = take(from(MEMBER));
  ASSERT_TRUE(m1 && m2);
  EXPECT_FALSE(take(from(MEMBER))) << "a member has a share too";
  n1.reset();
  m1.reset();
  auto r1 = take(from(0)), r2 = take(from(0));
  EXPECT_TRUE(r1 && r2) << "root has none";
  r1.reset();
  EXPECT_TRUE(take(from(NOBODY))) << "a place given back is the user's again";
}

TEST_F(EightSlots, AFullPortMakesRoomForRootAndMembersOnly) {
  const auto below = uncrowded();
  auto n1 = take(from(NOBODY), "n1"), n2 = take(from(NOBODY), "n2");
  auto s1 = take(from(SOMEONE), "s1"), s2 = take(from(SOMEONE), "s2");
  ASSERT_TRUE(n1 && n2 && s1 && s2);
  EXPECT_FALSE(take(from(4545))) << "the port is full for a user not served first";
  EXPECT_TRUE(s2->starts());  // now running, no longer closed for room

  auto root = take(from(0), "root");
  ASSERT_TRUE(root);
  // The longest waiting connection of the user with the most still waiting.
  EXPECT_EQ(closed, (std::vector<std::string>{"n1"}));
  EXPECT_FALSE(n1->starts()) << "its place is root's now";
  n1.reset();
  EXPECT_FALSE(take(from(4545))) << "the evicted connection's end gave back no place";

  auto member = take(from(MEMBER), "member");
  ASSERT_TRUE(member);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_TRUE(closed[1] == "n2" || closed[1] == "s1") << closed[1];
  EXPECT_TRUE(member->starts());

  // Waiting now: one of n2 and s1, and root's first, which is never closed for room.
  auto root2 = take(from(0), "root2");
  ASSERT_TRUE(root2);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_FALSE(take(from(0))) << "nothing is left waiting to make room with";
  EXPECT_EQ(closed.size(), 3u);
}

// A request waits from its accept until it runs, and again from then until its reply is taken.
TEST_F(EightSlots, ARequestWaitsAgainOnceItHasRunBehindItsUsersOthers) {
  const auto below = uncrowded();
  auto n1 = take(from(NOBODY), "n1"), n2 = take(from(NOBODY), "n2");
  auto s1 = take(from(SOMEONE), "s1"), s2 = take(from(SOMEONE), "s2");
  ASSERT_TRUE(n1 && n2 && s1 && s2);
  ASSERT_TRUE(n1->starts());
  ASSERT_TRUE(s1->starts() && s2->starts());
  n1->ran();  // its reply is on its way: n1 waits again, after n2
  auto root = take(from(0), "root");
  ASSERT_TRUE(root);
  EXPECT_EQ(closed, (std::vector<std::string>{"n2"}));
  EXPECT_FALSE(n2->starts()) << "closed before it ran, it never runs";
  auto root2 = take(from(0), "root2");
  ASSERT_TRUE(root2);
  EXPECT_EQ(closed, (std::vector<std::string>{"n2", "n1"})) << "a reply not taken yet is closed for room too";
  EXPECT_FALSE(take(from(0))) << "s1 and s2 run: they keep their places";
}

}  // namespace
}  // namespace quillmar
