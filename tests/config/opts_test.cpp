/*
 * Checks how Opts::from turns the options of a request, which may be absent or of any JSON kind,
 * into an Opts value. Nothing in these inputs is rejected with an error: what does not fit is
 * ignored, leaving the default or dropping the single list entry. The boolean tests cover keys and
 * accepted values, and the bypass tests cover which entries stay, in what order and how many.
 */
#include "config/opts.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using nlohmann::json;

Opts decode(const json& options) { return Opts::from(&options); }

std::vector<std::string> names(std::size_t n, const std::string& prefix = "app") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Opts, AbsentOrNotAnObjectGivesTheDefaults) {
  // A null pointer stands for a request without options, which is distinct from the JSON null in
  // the list below.
  EXPECT_EQ(Opts::from(nullptr), Opts{});
  for (const json& options : {json(nullptr), json::array({true}), json("cleanweb"), json::object()}) {
    SCOPED_TRACE(options.dump());
    EXPECT_EQ(decode(options), Opts{});
  }
}

TEST(Opts, EachBooleanComesFromItsOwnKey) {
  const struct {
    const char* key;
    bool Opts::*field;
  } fields[] = {{"cleanweb", &Opts::cleanweb},
                {"webblock", &Opts::webblock},
                {"discover_lan", &Opts::discoverLan},
                {"small_packets", &Opts::smallPackets},
                {"killswitch", &Opts::killswitch}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    Opts expected;
    // One field is set and the whole struct compared, so a key that also set some other field
    // would fail here.
    expected.*f.field = true;
    EXPECT_EQ(decode({{f.key, true}}), expected);
  }
}

TEST(Opts, OnlyTrueOrTheNumberOneIsTrue) {
  const struct {
    json value;
    bool expected;
  } cases[] = {
      {true, true},
      {1, true},
      {1.0, true},
      {false, false},
      {0, false},
      {2, false},
      {-1, false},
      {0.5, false},
      {"true", false},
      {"1", false},
      {nullptr, false},
      {json::array({true}), false},
      {{{"a", true}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(decode({{"killswitch", c.value}}).killswitch, c.expected);
    EXPECT_EQ(decode({{"cleanweb", c.value}}).cleanweb, c.expected);
  }
}

TEST(Opts, OtherMembersAreIgnored) {
  // Keys are matched exactly: different case, the C++ field name or a shortened name has no
  // effect.
  EXPECT_EQ(decode({{"cmd", "connect"}, {"Cleanweb", true}, {"discoverLan", true}, {"bypass", {"x"}}}),
            Opts{});
}

TEST(Opts, BypassKeepsValidStringsInRequestOrder) {
  // Seven code points and 25 bytes in UTF-8, so 128 of them take 3200 bytes. Keeping them shows
  // that the limit counts neither bytes nor code points but what a reader sees as one character.
  // An entry over the limit is dropped whole, not shortened.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one character
  const std::string accented = "e\u0301";                                                   // one character
  const struct {
    const char* name;
    json apps;
    std::vector<std::string> expected;
  } cases[] = {
      {"missing member", nullptr, {}},
      {"single string", "Safari", {}},
      {"object", {{"Safari", true}}, {}},
      {"mixed kinds", json::array({"", "a", 5, nullptr, "Mail", json::array({"x"})}), {"a", "Mail"}},
      {"duplicates kept", {"Mail", "Safari", "Mail"}, {"Mail", "Safari", "Mail"}},
      {"unchanged text",
       {" Google Chrome ", "FIREFOX", "ñandú.app"},
       {" Google Chrome ", "FIREFOX", "ñandú.app"}},
      {"128 characters stay, 129 go", {repeat("a", 128), repeat("b", 129)}, {repeat("a", 128)}},
      {"clusters count as one",
       {repeat(family, 128), repeat(family, 129), repeat(accented, 128)},
       {repeat(family, 128), repeat(accented, 128)}},
      {"NUL anywhere",
       {std::string("\0ab", 3), std::string("a\0b", 3), std::string("ab\0", 3), "ok"},
       {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json options = json::object();
    // A null in the table means that the member is left out of the request, not that it is sent as
    // null.
    if (!c.apps.is_null()) options["bypass_apps"] = c.apps;
    EXPECT_EQ(decode(options).bypass, c.expected);
  }
}

TEST(Opts, BypassKeepsTheFirst200ValidEntries) {
  EXPECT_EQ(decode({{"bypass_apps", names(250)}}).bypass, names(200));

  json apps = json::array();
  // Eleven invalid entries come before the 200 valid ones. The limit must count only entries that
  // are kept: applied to the raw list, it would end at app188.
  for (int i = 0; i < 10; ++i) apps.push_back("");
  apps.push_back(repeat("x", 129));
  for (const auto& n : names(200)) apps.push_back(n);
  EXPECT_EQ(decode({{"bypass_apps", apps}}).bypass, names(200));
}

}  // namespace
}  // namespace quillmar
