// The fleet as the registry's store, before any etcd is reached: what it admits and issues.
#include "cluster/fleet.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace quarl::cluster {
namespace {

TEST(FleetStore, APortOfItsOwnIsNeededAndNoIdentifierWithoutANodeNumber) {
  boost::asio::io_context io;
  auto [endpoints, error] = ParseEndpoints("http://127.0.0.1:9");
  ASSERT_FALSE(error);
  Fleet fleet(io.get_executor(), std::make_shared<EtcdClient>(endpoints), {},
              management::IDGenerator::NewIDGenerator(1).generator);
  EXPECT_TRUE(fleet.Shared());

  management::WebsocketTunnelServer record;
  record.Local.Port = 0;
  // A port the system would choose here may be taken on another instance.
  EXPECT_EQ(fleet.Admits(record).Message(),
            "a tunnel shared by a fleet needs a port of its own, not 0");
  record.Local.Port = 8080;
  EXPECT_FALSE(fleet.Admits(record));

  auto [id, idError] = fleet.NextID();
  EXPECT_TRUE(management::IsUnavailable(idError)) << idError.Message();
  EXPECT_TRUE(id.empty());
}

}  // namespace
}  // namespace quarl::cluster
