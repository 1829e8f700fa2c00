// Link rules without a broker: broker address, topics, will, host ids, device changes, notices, and the
// publisher's size limit and outstanding cap.
#include "mqtt_server/device_scanner.h"
#include "mqtt_server/mqtt_client.h"
#include "mqtt_server/mqtt_server.h"
#include "mqtt_server/notices.h"

#include <gtest/gtest.h>

namespace bm = brisvane::mqtt_server;

namespace {

TEST(MqttLinkRules, BrokerAddress) {
  struct Case {
    const char* addr;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"broker.example", "broker.example", 1883}, {"h:8883", "h", 8883},   {"h:", "h", 1883},
      {"h:+8883", "h", 8883},                     {"h:++1", "h", 1883},    {"h:-1", "h", 1883},
      {"h:65535", "h", 65535},                    {"h:65536", "h", 1883},  {"h:0", "h", 0},
      {":1884", "", 1884},                        {"h:1:2", "h", 1883},    {"h: 1", "h", 1883},
      {"h:0000001883", "h", 1883},
  };
  for (const auto& c : cases) {
    auto a = bm::parse_broker_address(c.addr);
    EXPECT_EQ(a.host, c.host) << c.addr;
    EXPECT_EQ(a.port, c.port) << c.addr;
  }
}

TEST(MqttLinkRules, TopicsWillAndHostIds) {
  EXPECT_EQ(bm::topic_from_template("qorn/{}/up", "42"), "qorn/42/up");
  EXPECT_EQ(bm::topic_from_template("a/{}/{}", "h"), "a/h/h");
  EXPECT_EQ(bm::topic_from_template("fixed/topic", "h"), "fixed/topic");
  EXPECT_EQ(bm::last_will_payload("42"), R"({"accountNo":"42","cmd":"offline"})");
  EXPECT_EQ(bm::last_will_payload("a\"b"), R"({"accountNo":"a\"b","cmd":"offline"})");
  for (const std::string& bad : std::vector<std::string>{"a+b", "#", "a/b", std::string("a\0b", 3)}) EXPECT_FALSE(bm::is_valid_host_id(bad)) << bad;
  EXPECT_TRUE(bm::is_valid_host_id("1234567890123456789"));
}

TEST(MqttLinkRules, NoticesAndDeviceChanges) {
  EXPECT_EQ(bm::upgrade_completed_notice("h\\1", 1700000000),
            R"({"cmd":"upgrade_completed","host_id":"h\\1","timestamp":1700000000,"version":"0.2.1"})");
  EXPECT_EQ(bm::device_change_notice("S1", "connected", "authorized", 1700000000123),
            R"({"cmd":"device_change","device_id":"S1","event_type":"connected","status":"authorized","timestamp":1700000000123})");
  bm::DeviceStates before{{"A", "authorized"}, {"B", "unauthorized"}};
  bm::DeviceStates after{{"B", "authorized"}, {"C", "offline"}};
  auto changes = bm::device_changes(before, after);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].event_type, "connected");
  EXPECT_EQ(changes[0].device_id, "C");
  EXPECT_EQ(changes[0].status, "offline");
  EXPECT_EQ(changes[1].event_type, "disconnected");
  EXPECT_EQ(changes[1].device_id, "A");
  EXPECT_EQ(changes[1].status, "authorized");
  EXPECT_TRUE(bm::device_changes(after, after).empty());
}

TEST(MqttLinkRules, PublisherRefusesOversizeAndPastTheCapButNeverReplies) {
  bm::MqttClientOptions o;
  o.client_id = "bv-rules";
  o.host = "127.0.0.1";
  o.will_topic = "qorn/x/up";
  o.will_payload = bm::last_will_payload("x");
  o.max_outstanding = 3;
  auto created = bm::MqttClient::create(o);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<bm::MqttClient>>(created));
  auto client = std::get<std::shared_ptr<bm::MqttClient>>(created);
  const std::string topic = "qorn/x/up";
  // Not connected: publishes wait in the client, counted as outstanding.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->publish(topic, "{}", 2, false), std::nullopt);
  auto refused = client->publish(topic, "{}", 2, false);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("上限"), std::string::npos);
  EXPECT_EQ(client->publish_reply(topic, "{\"ret\":0}"), std::nullopt);
  EXPECT_EQ(client->outstanding(), 4u);

  // Fixed header 1 + 2 length bytes, topic length 2, topic, packet id 2: 10240 in all at the limit.
  const std::size_t fits = bm::MQTT_MAX_PACKET - 7 - topic.size();
  EXPECT_EQ(bm::publish_packet_size(topic.size(), fits, 2), bm::MQTT_MAX_PACKET);
  EXPECT_EQ(bm::publish_packet_size(topic.size(), 100, 0), 1u + 1u + 2u + topic.size() + 100u);
  EXPECT_EQ(client->publish_reply(topic, std::string(fits, 'x')), std::nullopt);
  EXPECT_TRUE(client->publish_reply(topic, std::string(fits + 1, 'x')));
}

TEST(MqttLinkRules, TlsSetUpRefusesAnUnreadableCaFile) {
  bm::MqttClientOptions o;
  o.client_id = "bv-tls";
  o.host = "localhost";
  o.will_topic = "t";
  o.use_tls = true;
  o.ca_file = "/nonexistent/ca.pem";
  auto created = bm::MqttClient::create(o);
  ASSERT_TRUE(std::holds_alternative<std::string>(created));
  EXPECT_NE(std::get<std::string>(created).find("No such file or directory"), std::string::npos);
}

}  // namespace
