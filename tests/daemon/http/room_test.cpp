#include "daemon/http/room.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zarv_daemon::http::Room;

TEST(Room, EveryoneButOwnersSharesItsPlacesAndOwnersAlwaysFindOne) {
  auto room = std::make_shared<Room>(3, 2);
  std::vector<Room::Seat> held;
  for (int i = 0; i < 3; ++i) {
    auto seat = room->enter(false, std::nullopt);
    ASSERT_TRUE(seat) << i;
    held.push_back(std::move(*seat));
  }
  EXPECT_EQ(room->enter(false, std::nullopt).error(), Room::Refusal::Busy);
  EXPECT_EQ(room->enter(false, "token v").error(), Room::Refusal::Busy);
  // Owners don't count against the shared places, and none is left for the others after them.
  auto owner = room->enter(true, "token o");
  ASSERT_TRUE(owner);
  EXPECT_EQ(room->others(), 3u);
  held.pop_back();
  EXPECT_TRUE(room->enter(false, std::nullopt));
}

TEST(Room, OneSignInHasAtMostItsShareWhateverItsRole) {
  struct Case {
    const char* name;
    bool owner;
  };
  for (auto c : {Case{"viewer or agent", false}, Case{"owner", true}}) {
    auto room = std::make_shared<Room>(100, 2);
    auto a = room->enter(c.owner, "token x");
    auto b = room->enter(c.owner, "token x");
    ASSERT_TRUE(a && b) << c.name;
    size_t others = room->others();
    EXPECT_EQ(room->enter(c.owner, "token x").error(), Room::Refusal::TooManyForSignIn) << c.name;
    EXPECT_EQ(room->others(), others) << c.name;  // a refusal takes no shared place
    // Another sign-in, or none, is not held back by it; an ended request gives its place back.
    EXPECT_TRUE(room->enter(c.owner, "token y")) << c.name;
    EXPECT_TRUE(room->enter(c.owner, std::nullopt)) << c.name;
    { auto gone = std::move(*a); }
    EXPECT_TRUE(room->enter(c.owner, "token x")) << c.name;
  }
}

}  // namespace
