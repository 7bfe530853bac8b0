// The output worker's memory of peers that did not answer: kinds kept apart,
// names in any case, a cap, a life, and forgetting at the end of a pass.
#include "server/transport/SilentPeers.h"

#include "platform/TimeScale.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using Kind = CSilentPeers::Kind;
using How = CSilentPeers::How;

TEST(SilentPeers, RemembersEachPeerForThePassWithinItsCapAndLife)
{
    CSilentPeers peers;
    peers.Note(Kind::NameServer, "127.0.0.2", How::TimedOut);
    peers.Note(Kind::Domain, "Slow.Test", How::Refused);
    EXPECT_EQ(peers.Find(Kind::NameServer, "127.0.0.2"), How::TimedOut);
    EXPECT_EQ(peers.Find(Kind::Exchanger, "127.0.0.2"), How::None);
    EXPECT_EQ(peers.Find(Kind::Domain, "slow.test"), How::Refused);
    peers.Forget();
    EXPECT_EQ(peers.Find(Kind::Domain, "slow.test"), How::None);

    // The oldest goes when the memory is full.
    for (size_t i = 0; i <= CSilentPeers::kMaxEntries; ++i)
        peers.Note(Kind::Exchanger, "mx" + std::to_string(i) + ".test", How::Refused);
    EXPECT_EQ(peers.Size(), CSilentPeers::kMaxEntries);
    EXPECT_EQ(peers.Find(Kind::Exchanger, "mx0.test"), How::None);
    EXPECT_EQ(peers.Find(Kind::Exchanger, "mx1.test"), How::Refused);

    // A pass that never ends still tries a peer again once its entry is old.
    tw::SetTimeScale(0.0001); // the life is 60 ms
    peers.Note(Kind::Domain, "slow.test", How::Refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peers.Find(Kind::Domain, "slow.test"), How::None);
    tw::SetTimeScale(1);
}

} // namespace
