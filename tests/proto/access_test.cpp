#include "proto/access.h"

#include <map>

#include <gtest/gtest.h>

#include "every_kind.h"

using namespace zarv_proto;
using zarv_proto::access::check_request;
using zarv_proto::access::filter_reply;
using zarv_proto::access::scoped_port;
using proto_test::every_kind;

namespace {

// The message with every port it names set to `port` (through its JSON form).
template <class T>
T with_port(const T& m, const std::string& port) {
  json::Value v = *json::parse_value(m.to_json());
  for (auto& [k, e] : *v.as_object()) {
    if (k == "port" && e.is_string()) e = json::Value(port);
    if ((k == "port" || k == "ticket") && e.is_object())
      for (auto& [k2, e2] : *e.as_object())
        if (k2 == "name" || k2 == "port") e2 = json::Value(port);
  }
  return *T::from_value(std::move(v));
}

const std::vector<std::string> A = {"a"};

}  // namespace

TEST(Access, ScopedPort) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    bool prefix;
    std::string result;  // the rewritten name or the error
  };
  const Case cases[] = {
      {"a", {"a"}, true, "@zarv:a"},
      {"@zarv:a", {"a"}, true, "@zarv:a"},
      {"@zarv:a", {"a"}, false, "a"},
      {"a", {"b", "a"}, false, "a"},
      {"b", {"a"}, true, "error: This connection is limited to its assigned ports."},
      {"A", {"a"}, true, "error: This connection is limited to its assigned ports."},
      {"a", {}, true, "error: This connection is limited to its assigned ports."},
      {"@zarv:", {""}, true, "@zarv:"},
      {"@zarv:", {"a"}, true, "error: This connection is limited to its assigned ports."},
      {"@zar", {"@zar"}, false, "@zar"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    auto r = scoped_port(name, c.allowed, c.prefix);
    EXPECT_EQ(r ? name : "error: " + r.error(), c.result) << c.name;
    if (!r) {
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST(Access, CheckRequestForEveryKind) {
  // What becomes of a request naming port a (allowed) and port b (not allowed).
  const std::map<std::string, std::string> rule = {
      {"hello", "pass"},          {"ports", "pass"},          {"detach", "pass"},        {"approvals", "pass"},
      {"attach", "prefix"},       {"tail", "prefix"},         {"read", "prefix"},        {"search", "prefix"},
      {"wait", "prefix"},         {"exec", "prefix"},         {"send", "prefix"},        {"reset", "prefix"},
      {"request_floor", "prefix"}, {"release_floor", "prefix"}, {"request_secret", "prefix"}, {"delegate", "prefix"},
      {"take_back", "prefix"},    {"observe", "prefix"},      {"share", "prefix"},       {"let_go", "prefix"},
      {"yield", "prefix"},        {"who", "prefix"},          {"read_skill", "bare"},    {"propose_skill", "bare"},
      {"timeline", "timeline"},
  };
  size_t seen = 0;
  for (const Request& kind : every_kind<Request>()) {
    ++seen;
    std::string tag(kind.tag());
    auto it = rule.find(tag);
    std::string r = it == rule.end() ? "refuse" : it->second;
    Request in = with_port(kind, "a"), out = with_port(kind, "b");
    auto got_in = check_request(in, A);
    auto got_out = check_request(out, A);
    if (r == "refuse") {
      ASSERT_FALSE(got_in.has_value()) << tag;
      EXPECT_EQ(got_in.error(), "This connection is limited to its assigned ports.") << tag;
      EXPECT_FALSE(got_out.has_value()) << tag;
      continue;
    }
    ASSERT_TRUE(got_in.has_value()) << tag << ": " << got_in.error();
    if (r == "pass") {
      EXPECT_EQ(*got_in, in) << tag;
      EXPECT_TRUE(check_request(in, {}).has_value()) << tag;
    } else if (r == "prefix" || r == "bare") {
      std::string want = r == "prefix" ? "\"port\":\"@zarv:a\"" : "\"port\":\"a\"";
      EXPECT_NE(got_in->to_json().find(want), std::string::npos) << tag << ": " << got_in->to_json();
      ASSERT_FALSE(got_out.has_value()) << tag;
      EXPECT_EQ(got_out.error(), "This connection is limited to its assigned ports.");
    }
  }
  EXPECT_EQ(seen, 55u);

  // Timeline: an empty list stands for every allowed port.
  Request::Timeline t{{}, Since::Head{}, std::nullopt, 10};
  const std::vector<std::string> ab = {"a", "b"};
  auto all = check_request(Request(t), ab);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::get<Request::Timeline>(all->value).ports, (std::vector<std::string>{"@zarv:a", "@zarv:b"}));
  EXPECT_EQ(check_request(Request(t), {}).error(), "This connection has no assigned ports.");
  t.ports = {"a", "c"};
  EXPECT_EQ(check_request(Request(t), ab).error(), "This connection is limited to its assigned ports.");
  t.ports = {"@zarv:b", "a"};
  EXPECT_EQ(std::get<Request::Timeline>(check_request(Request(t), ab)->value).ports,
            (std::vector<std::string>{"@zarv:b", "@zarv:a"}));
}

TEST(Access, FilterReplyForEveryKind) {
  const std::map<std::string, std::string> rule = {
      {"welcome", "pass"},        {"skipped", "pass"},      {"ok", "pass"},          {"timeline", "pass"},
      {"ports", "pass"},          {"tickets", "pass"},      {"error", "pass"},       {"attached", "port"},
      {"port_state", "port"},     {"text", "port"},         {"matches", "port"},     {"waited", "port"},
      {"floor", "port"},          {"agent_activity", "port"}, {"skill_text", "port"}, {"skill_proposed", "port"},
      {"txn", "port"},            {"ticket", "port"},       {"who", "who"},
  };
  size_t seen = 0;
  for (const Reply& kind : every_kind<Reply>()) {
    ++seen;
    std::string tag(kind.tag());
    auto it = rule.find(tag);
    std::string r = it == rule.end() ? "drop" : it->second;
    Reply in = with_port(kind, "a"), out = with_port(kind, "b");
    if (std::holds_alternative<Reply::Who>(in.value)) std::get<Reply::Who>(in.value).agents = {"claude"};
    auto got_in = filter_reply(in, A);
    auto got_out = filter_reply(out, A);
    if (r == "drop") {
      EXPECT_FALSE(got_in.has_value()) << tag;
      EXPECT_FALSE(got_out.has_value()) << tag;
    } else if (r == "pass") {
      ASSERT_TRUE(got_in.has_value()) << tag;
      EXPECT_EQ(*got_in, in) << tag;
      EXPECT_TRUE(filter_reply(in, {}).has_value()) << tag;
    } else if (r == "port") {
      ASSERT_TRUE(got_in.has_value()) << tag;
      EXPECT_EQ(*got_in, in) << tag;
      EXPECT_FALSE(got_out.has_value()) << tag;
    } else {
      ASSERT_TRUE(got_in.has_value()) << tag;
      EXPECT_TRUE(std::get<Reply::Who>(got_in->value).agents.empty());
      EXPECT_FALSE(got_out.has_value()) << tag;
    }
  }
  EXPECT_EQ(seen, 31u);
}

TEST(Access, FilterReplyTrimsAndRewords) {
  Reply::Ports ports;
  for (const char* n : {"a", "b", "c"}) {
    PortInfo p;
    p.name = n;
    ports.ports.push_back(p);
  }
  const std::vector<std::string> b = {"b"};
  auto trimmed = filter_reply(Reply(ports), b);
  ASSERT_TRUE(trimmed.has_value());
  ASSERT_EQ(std::get<Reply::Ports>(trimmed->value).ports.size(), 1u);
  EXPECT_EQ(std::get<Reply::Ports>(trimmed->value).ports[0].name, "b");
  EXPECT_TRUE(std::get<Reply::Ports>(filter_reply(Reply(ports), {})->value).ports.empty());

  Reply::Tickets tickets;
  tickets.tickets = {control::Ticket{1, "a", "x", "", "", "", 0, 0, std::nullopt},
                     control::Ticket{2, "b", "x", "", "", "", 0, 0, std::nullopt}};
  auto kept = filter_reply(Reply(tickets), b);
  ASSERT_EQ(std::get<Reply::Tickets>(kept->value).tickets.size(), 1u);
  EXPECT_EQ(std::get<Reply::Tickets>(kept->value).tickets[0].id, 2u);

  auto message = [&](std::string text) {
    return std::get<Reply::Error>(filter_reply(Reply(Reply::Error{std::move(text)}), b)->value).message;
  };
  EXPECT_EQ(message("No port `x`; ports: a, b"), "The request could not be completed for this connection.");
  EXPECT_EQ(message("NO PORT named x"), "The request could not be completed for this connection.");
  EXPECT_EQ(message("known PORTS: a"), "The request could not be completed for this connection.");
  EXPECT_EQ(message("Timed out waiting"), "Timed out waiting");
}
