// Automations through the real binary and the virtual modem: every event
// trigger, time and sun triggers with the conditions on a driven clock
// (libfaketime), the actions and the three modes, the loop guard against the
// simulated house, a bad rule in the file and the routes, and the hub
// triggers against a real broker. A rule's commands are read as the modem
// receives them. "Nothing else" is known from a fence: a raw command sent once
// the stimulus was handled is written behind everything the stimulus caused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "../common/json_check.h"
#include "broker.h"
#include "harness.h"

using namespace e2e;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t PRESS = 0x0f, STATUS_ACK = 0x82, TEMP = 0x10, LED_KIND = 0x0b;

// A written report as its command: "0b0b01=7", "9dae10?", "2c3d10!".
std::string command(const Bytes &w) {
  char id[8];
  snprintf(id, sizeof id, "%02x%02x%02x", w[3], w[4], w[5]);
  if (w[8] == 0x07) return id + ("=" + std::to_string(w[9]));
  return id + std::string(w[8] == 0x02 ? "?" : w[8] == 0x05 ? "!" : "#");
}

// The next `n` commands written, within `ms` each.
Strings take(Gateway &g, size_t n, int ms = 3000) {
  Strings out;
  while (out.size() < n)
    if (auto w = g.modem().next_write(ms)) out.push_back(command(*w)); else break;
  return out;
}

// Every command written before the fence "@0f0f0f?".
Strings fence(Gateway &g) {
  int s = g.connect();
  send_all(s, "@0f0f0f?");
  bool ok = recv_until(s, "\n", 2000) == "@OK\n";
  close(s);
  Strings out;
  while (auto w = ok ? g.modem().next_write(3000) : std::nullopt) {
    if (command(*w) == "0f0f0f?") return out;
    out.push_back(command(*w));
  }
  return {"no fence"};
}

Bytes packet(uint32_t id, uint8_t cmd, const Bytes &data) {
  static uint8_t counter = 0;  // never the last packet's: no duplicate
  return radio_packet(id, cmd, data, 0x50, ++counter & 7);
}
Bytes press(int n, uint32_t id = 0x7a8b90) { return packet(id, PRESS, {(uint8_t)n}); }
Bytes led(int percent) { return packet(0x4a5b60, STATUS_ACK, {LED_KIND, 1, (uint8_t)(percent * 250 / 100)}); }
Bytes temp(double c) { return packet(0x8c9da0, TEMP, {(uint8_t)(int8_t)c, (uint8_t)(c - (int)c ? 0x80 : 0)}); }

// A rule sending "@<dev>=<n>" (when, if and extra members are JSON fragments).
std::string rule(const std::string &id, const std::string &when, const std::string &dev, int n,
                 const std::string &more = "") {
  return R"({"id":")" + id + R"(","when":[)" + when + "]," + more + R"("then":[{"send":"@)" + dev + "=" +
         std::to_string(n) + R"("}]})";
}
const std::string BUTTON = R"({"button":"@7a8b90"})";
const std::string DEVICES = "@7a8b90/btn/Door\n@4a5b60/led/Shelf\n@8c9da0/tmp/Lounge\n@2c3d10/rel/Kitchen\n";

Options with_rules(const std::vector<std::string> &rules, const std::string &settings = "") {
  Options o;
  std::string file = "[";
  for (const auto &r : rules) file += (file.size() > 1 ? ",\n" : "\n") + r;
  o.files = {{"devices", DEVICES}, {"rules", file + "\n]\n"}};
  o.settings = settings;
  return o;
}

// Sends `p` (once the modem is open) and waits until a raw listener heard
// it (other lines, such as the modem's state, are passed over): what it
// caused is done.
void hear(Gateway &g, Listener &l, const Bytes &p) {
  ASSERT_TRUE(g.wait_output("USB Found\n") && g.modem().send_report(p));
  char id[8];
  snprintf(id, sizeof id, "@%02x%02x%02x", p[2], p[3], p[4]);
  for (std::string line = l.line(); line.rfind(id, 0) != 0; line = l.line()) ASSERT_NE(line, "") << g.output();
}

// The end of the JSON value at `at` (one of an array or object: its ',' or
// closing bracket when it is a number or word).
size_t value_end(const std::string &s, size_t at) {
  int depth = 0;
  for (size_t i = at; i < s.size(); i++) {
    if (s[i] == '"') {
      while (++i < s.size() && s[i] != '"') i += s[i] == '\\';
      if (!depth) return i + 1;
    } else if (s[i] == '[' || s[i] == '{') {
      depth++;
    } else if (s[i] == ']' || s[i] == '}') {
      if (--depth <= 0) return depth ? i : i + 1;
    } else if (!depth && s[i] == ',') {
      return i;
    }
  }
  return s.size();
}

// Member `key` (its JSON text; a text without quotes) of every entry of the
// array at `route` whose "id" (a listing) or "rule" (the trace) is `id`.
Strings members(Gateway &g, const std::string &route, const std::string &id, const std::string &key) {
  std::string list = http_body(g.get(route));
  Strings out;
  for (size_t e = 1; e + 1 < list.size(); e = value_end(list, e) + 1) {
    std::map<std::string, std::string> m;
    for (size_t k = e + 1, v; list[k - 1] != '}'; k = value_end(list, v) + 1) {
      v = value_end(list, k) + 1;
      std::string val = list.substr(v, value_end(list, v) - v);
      m[list.substr(k + 1, v - k - 3)] = val[0] == '"' ? val.substr(1, val.size() - 2) : val;
    }
    if (m[route == "/&rules" ? "id" : "rule"] == id) out.push_back(m[key]);
  }
  return out;
}

// The event stream, read as it comes.
struct Stream {
  explicit Stream(Gateway &g) : fd(g.connect()) {
    send_all(fd, "GET /&events HTTP/1.1\r\n\r\n");
    buf = recv_until(fd, "retry:", 3000);
  }
  ~Stream() { close(fd); }
  bool saw(const std::string &needle, int ms = 5000) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); buf.find(needle) == std::string::npos;)
      if (Clock::now() > end) return false; else buf += recv_until(fd, "\n\n", 200);
    return true;
  }
  int fd;
  std::string buf;
};

}  // namespace

TEST(RulesE2E, EveryEventTriggerFiresOncePerChange) {
  const std::string lamp = R"({"state":{"device":"@4a5b60","to":)";
  Gateway g(with_rules({rule("start", R"({"start":true})", "0b0b0b", 0), rule("any-button", BUTTON, "0b0b0b", 1),
                        rule("button-2", R"({"button":"@7a8b90","number":2})", "0b0b0b", 2),
                        rule("lamp-on", lamp + R"("on"}})", "0b0b0b", 3),
                        rule("lamp-mid", lamp + R"({"above":20,"below":80}}})", "0b0b0b", 4),
                        rule("cold", R"({"temperature":{"device":"@8c9da0","below":19}})", "0b0b0b", 5),
                        rule("hot", R"({"temperature":{"device":"@8c9da0","above":25,"hysteresis":2}})", "0b0b0b", 6),
                        rule("lost", R"({"unreachable":"@5c6d72"})", "0b0b0b", 7),
                        R"({"id":"knock","when":[{"button":"@7a8b90","number":9}],"then":[{"send":"@5c6d72?"}]})"}));
  ASSERT_TRUE(g.wait_output("USB Found\n"));
  EXPECT_EQ(fence(g), Strings{"0b0b0b=0"}) << "the start rule, once the modem is open";
  Listener l(g);
  const struct { const char *what; Bytes packet; std::string http; std::vector<int> fired; } rows[] = {
      {"button 1", press(1), "", {1}},
      {"button 2", press(2), "", {1, 2}},
      {"another device's button", press(2, 0x7a8b91), "", {}},
      {"lamp to 50 %: on and in the range", led(50), "", {3, 4}},
      {"lamp to 60 %: no change into either", led(60), "", {}},
      {"lamp to 90 %: out of the range", led(90), "", {}},
      {"lamp off", led(0), "", {}},
      {"lamp to 90 %: on again", led(90), "", {3}},
      {"19.5 C", temp(19.5), "", {}},
      {"18.5 C: below 19", temp(18.5), "", {5}},
      {"18.5 C again: once per crossing", temp(18.5), "", {}},
      {"19.0 C: not yet back at 19.5", temp(19.0), "", {}},
      {"18.0 C", temp(18.0), "", {}},
      {"19.5 C: armed again", temp(19.5), "", {}},
      {"18.5 C: the next crossing", temp(18.5), "", {5}},
      {"25.5 C: above 25", temp(25.5), "", {6}},
      {"24.0 C: not yet back at 23", temp(24.0), "", {}},
      {"25.5 C again", temp(25.5), "", {}},
      {"23.0 C: armed again", temp(23.0), "", {}},
      {"26.0 C", temp(26.0), "", {6}},
      {"NO REPLY from channel 2, named by its radio 5c6d70", {}, "/@5c6d72?", {7}},
      {"NO REPLY from another device", {}, "/@5c6d80?", {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Strings want;
    if (!r.http.empty()) {
      EXPECT_NE(http_body(g.get(r.http, 4000)).find("NO REPLY"), std::string::npos);
      want.push_back(r.http.substr(2));
    } else {
      hear(g, l, r.packet);
    }
    for (int n : r.fired) want.push_back("0b0b0b=" + std::to_string(n));
    EXPECT_EQ(fence(g), want);
  }
  // A rule's own command that gets no answer is a NO REPLY as well.
  hear(g, l, press(9));
  EXPECT_EQ(take(g, 3, 4000), (Strings{"0b0b0b=1", "5c6d72?", "0b0b0b=7"}));
}

// 2019-12-21, a Saturday, at 60 N 0 E: the almanac's sunrise 09:02 and sunset
// 14:54 UTC (the table tests/unit/sun_test.cpp cites). The day starts 14:00:58.
TEST(RulesE2E, TimeSunAndConditionsOnADrivenClock) {
  const struct { const char *cond; bool holds; } conds[] = {
      {R"({"time":{"after":"13:00","before":"15:00"}})", true},
      {R"({"time":{"after":"13:00","before":"01:00"}})", true},  // across midnight
      {R"({"time":{"after":"22:00","before":"06:00"}})", false},
      {R"({"time":{"after":"sunset-01:00"}})", true},
      {R"({"time":{"before":"sunrise+04:00"}})", false},
      {R"({"sun":"up"})", true},
      {R"({"sun":"down"})", false},
      {R"({"days":"------S"})", true},
      {R"({"days":"-MTWTF-"})", false},
      {R"({"state":{"device":"@4a5b60","is":{"above":40}}})", true},
      {R"({"state":{"device":"@4a5b60","is":"off"}})", false},
      {R"({"temperature":{"device":"@8c9da0","above":20,"below":22}})", true},
      {R"({"hub":"offline"})", true},
      {R"({"hub":"online"})", false},
  };
  std::vector<std::string> rules = {rule("at-1401", R"({"time":{"at":"14:01"}})", "0b0b0b", 1),
                                    rule("dusk", R"({"time":{"at":"sunset-00:30"}})", "0b0b0b", 2),
                                    rule("dusk-weekdays", R"({"time":{"at":"sunset-00:30","days":"-MTWTF-"}})", "0b0b0b", 3)};
  Strings want;
  for (size_t i = 0; i < std::size(conds); i++) {
    rules.push_back(rule("c" + std::to_string(i), BUTTON, "0c0c0c", (int)i, R"("if":[)" + std::string(conds[i].cond) + "],"));
    if (conds[i].holds) want.push_back("0c0c0c=" + std::to_string(i));
  }
  Options o = with_rules(rules, "LAT=60\nLON=0\n");
  o.faketime = "@2019-12-21 14:00:58";
  const time_t sunset = 1576940040;  // 2019-12-21 14:54 UTC
  time_t dusk;
  {
    Gateway g(o);
    auto t0 = Clock::now();
    EXPECT_EQ(take(g, 1, 4000), Strings{"0b0b0b=1"}) << g.output();
    EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(900)) << "sent before its minute";
    Listener l(g);
    hear(g, l, led(50));
    hear(g, l, temp(21.5));
    hear(g, l, press(1));
    EXPECT_EQ(fence(g), want);
    // Every condition is in the trace with what it saw.
    EXPECT_EQ(members(g, "/&rules/trace", "c10", "conditions"), Strings{R"([{"if":"state","ok":false,"saw":"50%"}])"});
    EXPECT_EQ(members(g, "/&rules/trace", "c10", "result"), Strings{"conditions not met"});
    dusk = std::stol(members(g, "/&rules", "dusk", "next").at(0));
    EXPECT_LE(std::labs(dusk - (sunset - 1800)), 60) << "sunset-00:30 within a minute of the almanac";
    long monday = std::stol(members(g, "/&rules", "dusk-weekdays", "next").at(0)) - dusk;
    EXPECT_LE(std::labs(monday - 2 * 86400), 180) << "the weekday rule's next is Monday's";
  }
  char at[32];
  time_t start = dusk - 2;
  strftime(at, sizeof at, "@%Y-%m-%d %H:%M:%S", gmtime(&start));
  o.faketime = at;
  Gateway g(o);
  EXPECT_EQ(take(g, 1, 4000), Strings{"0b0b0b=2"}) << at;
  EXPECT_EQ(fence(g), Strings{}) << "not on a Saturday";
  EXPECT_LE(std::stol(members(g, "/&rules", "dusk", "last_fired").at(0)) - dusk, 1);
}

TEST(RulesE2E, ActionsDelaysStreamEventsAndModes) {
  const std::string two = R"({"button":"@7a8b90","number":2})";
  const struct { const char *mode; Strings writes, results; } modes[] = {
      {"single", {"=1", "=2"}, {"fired", "ignored: still running"}},
      {"restart", {"=1", "=1", "=2"}, {"fired", "restarted"}},
      {"queued", {"=1", "=2", "=1", "=2"}, {"fired", "queued"}},
  };
  std::vector<std::string> rules = {
      R"({"id":"steps","when":[{"button":"@7a8b90","number":1}],)"
      R"("then":[{"send":"@0b0b00=1"},{"delay":2},{"event":"Hall \"done\""},{"send":"@0b0b00=2"}]})",
      R"({"id":"full","mode":"queued","when":[{"button":"@7a8b90","number":3}],"then":[{"delay":60},{"send":"@0b0b09=1"}]})"};
  for (size_t i = 0; i < std::size(modes); i++)
    rules.push_back(R"({"id":")" + std::string(modes[i].mode) + R"(","mode":")" + modes[i].mode + R"(","when":[)" + two +
                    R"(],"then":[{"send":"@0b0b0)" + std::to_string(i + 1) + R"(=1"},{"delay":2},{"send":"@0b0b0)" +
                    std::to_string(i + 1) + R"(=2"}]})");
  Gateway g(with_rules(rules));
  Stream events(g);
  Listener l(g);
  hear(g, l, press(1));
  auto t0 = Clock::now();
  EXPECT_EQ(take(g, 1, 100), Strings{"0b0b00=1"}) << "the first command inside the press";
  EXPECT_TRUE(events.saw("event: rule\ndata: {\"id\":\"steps\",\"text\":\"Hall \\\"done\\\"\"}\n")) << events.buf;
  EXPECT_EQ(take(g, 1), Strings{"0b0b00=2"});
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(waited > 0.9 && waited < 3) << "a delay of 2 s on the one-second tick: " << waited;

  hear(g, l, press(2));
  hear(g, l, press(2));
  std::map<std::string, Strings> by_device;
  for (const auto &c : take(g, 9, 4000)) by_device[c.substr(0, 6)].push_back(c.substr(6));
  EXPECT_EQ(fence(g), Strings{});
  for (size_t i = 0; i < std::size(modes); i++) {
    SCOPED_TRACE(modes[i].mode);
    EXPECT_EQ(by_device["0b0b0" + std::to_string(i + 1)], modes[i].writes);
    EXPECT_EQ(members(g, "/&rules/trace", modes[i].mode, "result"), modes[i].results);
  }
  for (int i = 0; i < 7; i++) hear(g, l, press(3));
  EXPECT_EQ(members(g, "/&rules/trace", "full", "result"),
            (Strings{"fired", "queued", "queued", "queued", "queued", "queued", "dropped: queue full"}));
}

// A relay of the simulated house toggled by a rule that its state change fires.
TEST(RulesE2E, TheLoopGuardPausesARuleThatTriggersItself) {
  Options o = with_rules({R"({"id":"echo","when":[{"state":{"device":"@2c3d10","to":"on"}},)"
                          R"({"state":{"device":"@2c3d10","to":"off"}}],"then":[{"send":"@2c3d10!"}]})"});
  o.modem = false;
  Gateway g(o);
  SimHouse sim(g, "rel 2c3d10 3 off Kitchen\n");
  ASSERT_TRUE(sim.wait_ready() && g.wait_output("USB Found\n")) << g.output();
  Stream events(g);
  EXPECT_NE(http_body(g.get("/@2c3d10!")).find("TOGGLE.ACK"), std::string::npos);
  EXPECT_TRUE(events.saw(R"(data: {"id":"echo","text":"paused: fired more than 10 times in 10 s"})", 8000)) << events.buf;
  EXPECT_TRUE(events.saw("event: config\ndata: {\"what\":\"rules\"}\n"));
  EXPECT_TRUE(g.wait_output("rule echo paused: fired more than 10 times in 10 s\n")) << g.output();
  EXPECT_EQ(members(g, "/&rules", "echo", "paused"), Strings{"true"});
  Strings fired(10, "fired");
  fired.push_back("paused by the loop guard");
  EXPECT_EQ(members(g, "/&rules/trace", "echo", "result"), fired);
  // Eleven toggles from off: the relay is on. Switched off by hand, it stays off.
  EXPECT_NE(http_body(g.get("/@2c3d10!")).find("TOGGLE.ACK"), std::string::npos);
  EXPECT_NE(http_body(g.get("/@2c3d10?")).find("\"data\":\"OFF"), std::string::npos);
  fired.push_back("paused");
  EXPECT_EQ(members(g, "/&rules/trace", "echo", "result"), fired);
}

TEST(RulesE2E, ABadRuleIsSkippedAndTheRoutesChangeNothingWhenTheyRefuse) {
  const std::string kept = rule("good", BUTTON, "0b0b0b", 3);
  Gateway g(with_rules({rule("good", BUTTON, "0b0b0b", 1), rule("porch", R"({"button":"@zz"})", "0b0b0b", 2), kept}));
  EXPECT_TRUE(g.wait_output("rules: rule 2 (porch) skipped: when[0].button: not a device id\n")) << g.output();
  EXPECT_TRUE(g.wait_output("rules: rule 3 (good) skipped: id: good is used by an earlier rule\n"));
  EXPECT_EQ(members(g, "/&rules", "porch", "error"), Strings{"when[0].button: not a device id"});
  Listener l(g);
  hear(g, l, press(1));
  EXPECT_EQ(fence(g), Strings{"0b0b0b=1"}) << "only the good rule runs";

  Stream events(g);
  const std::string ok = R"({"ok":true})", refused = R"({"ok":false,"error":")";
  const struct { std::string method, target, body; int status; std::string reply; int sent; } rows[] = {
      {"POST", "/&rule/hall", rule("hall", BUTTON, "0b0b0b", 4), 200, ok, -1},
      {"POST", "/&rule/hall", rule("hall", BUTTON, "0b0b0b", 101), 400, refused + "then[0].send: a level is 0-100\"}", -1},
      {"POST", "/&rule/hall", rule("hall", BUTTON, "0b0b0b", 1, R"("colour":"red",)"), 400, refused + "colour: unknown member\"}", -1},
      {"POST", "/&rule/hall", rule("other", BUTTON, "0b0b0b", 1), 400, refused + "id: differs from the id in the address\"}", -1},
      {"POST", "/&rule/hall", R"({"id":"hall",)", 400, refused + "rule: line 1 col ", -1},
      {"POST", "/&rule/Hall", rule("Hall", BUTTON, "0b0b0b", 1), 400, refused + "id: 1-32 characters a-z, 0-9, - or _\"}", -1},
      {"GET", "/&rule/hall/run", "", 200, ok, 4},
      {"GET", "/&rule/nope/run", "", 404, refused + "id: no such rule\"}", -1},
      {"POST", "/&rule/nope", "", 404, refused + "id: no such rule\"}", -1},
      {"POST", "/&rule/porch", rule("porch", BUTTON, "0b0b0b", 2), 200, ok, -1},
      {"POST", "/&rule/hall", "", 200, ok, -1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    std::string file = g.read_file("rules"), list = http_body(g.get("/&rules"));
    std::string reply = g.request(r.method + " " + r.target + " HTTP/1.1\r\nContent-Length: " +
                                  std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status));
    EXPECT_EQ(http_body(reply).substr(0, r.reply.size()), r.reply);
    EXPECT_EQ(fence(g), r.sent < 0 ? Strings{} : Strings{"0b0b0b=" + std::to_string(r.sent)});
    if (r.status != 200) {
      EXPECT_TRUE(g.read_file("rules") == file && http_body(g.get("/&rules")) == list);
    }
  }
  EXPECT_TRUE(events.saw("event: config\ndata: {\"what\":\"rules\"}\n")) << events.buf;
  EXPECT_EQ(members(g, "/&rules/trace", "hall", "trigger"), Strings{"run now"});
  std::vector<json_check::Object> file;
  ASSERT_TRUE(json_check::parse(g.read_file("rules"), '[', &file)) << g.read_file("rules");
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[1].str("when"), R"([{"button": "@7a8b90"}])") << "the fixed rule";
  EXPECT_NE(g.read_file("rules").find(kept), std::string::npos) << "the skipped rule is kept as written";
  Gateway locked(with_rules({}, "TOKEN=0123456789abcdef0123\n"));
  EXPECT_EQ(locked.get("/&rules").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(http_body(locked.request("GET /&rules HTTP/1.1\r\nAuthorization: Bearer 0123456789abcdef0123\r\n\r\n")), "[]");
}

TEST(RulesE2E, HubTriggersAndTheBackupRuleFollowTheBroker) {
  Broker broker;
  Gateway g(with_rules({rule("hub-lost", R"({"hub":"offline"})", "0b0b0b", 1), rule("hub-back", R"({"hub":"online"})", "0b0b0b", 2),
                        rule("backup", BUTTON, "0b0b0b", 3, R"("if":[{"hub":"offline"}],)")},
                       "MQTT_HOST=127.0.0.1:" + std::to_string(broker.port) + "\n"));
  Listener l(g);
  const struct { const char *what; int connected, lost; std::vector<int> fired; } rows[] = {
      // what happens, "MQTT connected" / "MQTT disconnected" lines by then (0: a press), the rules fired
      {"the first connection", 1, 0, {2}},   {"a press with the hub there", 0, 0, {}},
      {"the broker stops", 1, 1, {1}},       {"a press with the hub away", 0, 0, {3}},
      {"the broker is back", 2, 1, {2}},     {"a press with the hub back", 0, 0, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.connected == 0) {
      hear(g, l, press(1));
    } else {
      if (r.lost > (int)g.count_output("MQTT disconnected")) broker.stop();
      if (r.connected > (int)g.count_output("MQTT connected")) {
        ASSERT_TRUE(broker.pid > 0 || broker.start());
      }
      ASSERT_TRUE(g.wait_output("MQTT connected", 10000, r.connected) && g.wait_output("MQTT disconnected", 5000, r.lost))
          << g.output();
    }
    Strings want;
    for (int n : r.fired) want.push_back("0b0b0b=" + std::to_string(n));
    EXPECT_EQ(fence(g), want);
  }
}
