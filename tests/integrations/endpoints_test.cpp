/*
 * Tests the endpoint helpers: reading a `TransportEndpoint` from JSON text in tagged-object or
 * positional-array form and refusing everything else, its debug text, lookup through an
 * environment variable, splitting host:port strings, recognising IP address literals, and
 * `path_exists` on files, directories and symlinks.
 */
#include "integrations/endpoints.hpp"

#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {

// Defined in the endpoint's own namespace so gtest finds it by argument-dependent lookup and
// prints failing values through `debug()`.
void PrintTo(const TransportEndpoint& e, std::ostream* os) { *os << e.debug(); }

namespace {

using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;

// In the object form the `transport` tag picks the variant and may appear anywhere, while unknown
// members are skipped. In the array form the tag comes first and fields follow in order.
// Surrounding whitespace, an empty host and ports 0 and 65535 are all accepted.
TEST(EndpointJson, ReadsEachVariantInBothForms) {
  const std::pair<std::string_view, TransportEndpoint> cases[] = {
      {R"({"transport":"uds","path":"/run/x.sock"})", TransportEndpoint::uds("/run/x.sock")},
      {R"({"transport":"tcp","host":"127.0.0.1","port":9750})", TransportEndpoint::tcp("127.0.0.1", 9750)},
      // Tag anywhere, unknown members ignored whatever they hold.
      {R"({"port":9750,"host":"h","extra":[1,{"a":null}],"transport":"tcp"})", TransportEndpoint::tcp("h", 9750)},
      {R"({"transport":"tcp","host":"","port":0})", TransportEndpoint::tcp("", 0)},
      {R"({"transport":"tcp","host":"h","port":65535})", TransportEndpoint::tcp("h", 65535)},
      {R"({"transport":"mesh_relay","peer_id":"p","capability":"c"})", TransportEndpoint::mesh_relay("p", "c")},
      {" \t\r\n{\"transport\":\"uds\",\"path\":\"a\"}\n ", TransportEndpoint::uds("a")},
      {R"(["uds","/tmp/x.sock"])", TransportEndpoint::uds("/tmp/x.sock")},
      {R"(["tcp","127.0.0.1",9750])", TransportEndpoint::tcp("127.0.0.1", 9750)},
      {R"(["mesh_relay","p","c"])", TransportEndpoint::mesh_relay("p", "c")},
  };
  for (const auto& [text, expected] : cases) {
    auto got = endpoint_from_json_text(text);
    // The message is streamed only when the assertion fails, which is when `got` holds an error to
    // display.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    EXPECT_EQ(*got, expected) << text;
  }
}

// Ports must be JSON integers in 0..65535 without fraction or exponent. Every member of the
// variant is required and must have the right type. The tag is matched case-sensitively. Repeated
// members, a second value or trailing text, arrays of the wrong length, scalars and empty text are
// refused. The last case puts three bytes before an otherwise valid object and is refused too.
TEST(EndpointJson, RefusesAnythingElse) {
  const std::string_view cases[] = {
      R"({"transport":"tcp","host":"h","port":"9750"})",   // port as a string
      R"({"transport":"tcp","host":"h","port":70000})",    // beyond 16 bits
      R"({"transport":"tcp","host":"h","port":-1})",
      R"({"transport":"tcp","host":"h","port":9750.0})",   // fraction
      R"({"transport":"tcp","host":"h","port":1e3})",      // exponent
      R"({"transport":"tcp","host":"h"})",                 // member missing
      R"({"transport":"tcp","host":null,"port":1})",       // null text
      R"({"transport":"TCP","host":"h","port":1})",        // tag is case-sensitive
      R"({"transport":"pipe","path":"/a"})",
      R"({"transport":1,"path":"/a"})",
      R"({"path":"/a"})",                                  // no tag
      R"({"transport":"uds","path":"/a","path":"/b"})",    // member twice
      R"({"transport":"uds","transport":"uds","path":"/a"})",
      R"({"transport":"uds","path":"/a"} {"transport":"uds","path":"/b"})",
      R"({"transport":"uds","path":"/a"}x)",
      R"(["uds"])",                                        // too few elements
      R"(["uds","/a","/b"])",                              // too many
      R"(["tcp","h","1"])",
      R"([])",
      R"("uds")", "42", "true", "null", "", "\xef\xbb\xbf{\"transport\":\"uds\",\"path\":\"/a\"}",
  };
  // The expectation is only that parsing fails; no particular error is checked.
  for (auto text : cases) EXPECT_FALSE(endpoint_from_json_text(text).has_value()) << text;
}

// Texts are printed in double quotes, with quote, backslash and newline escaped.
TEST(EndpointDebug, NamesTheVariantAndQuotesTexts) {
  EXPECT_EQ(TransportEndpoint::tcp("127.0.0.1", 9750).debug(), R"(Tcp { host: "127.0.0.1", port: 9750 })");
  EXPECT_EQ(TransportEndpoint::uds("/run/a \"b\"\\c\n").debug(), R"(Uds { path: "/run/a \"b\"\\c\n" })");
  EXPECT_EQ(TransportEndpoint::mesh_relay("p", "cap").debug(), R"(MeshRelay { peer_id: "p", capability: "cap" })");
}

// An unset variable, text that does not parse, and a value that is not valid UTF-8 all give no
// endpoint rather than an error.
TEST(EndpointFromEnv, ReadsTheVariableAsJsonOrGivesNothing) {
  ScopedEnv var("CORVELIN_TEST_TRANSPORT");
  var.unset();
  EXPECT_EQ(endpoint_from_env("CORVELIN_TEST_TRANSPORT"), std::nullopt);
  var.set(R"({"transport":"tcp","host":"h","port":1})");
  EXPECT_EQ(endpoint_from_env("CORVELIN_TEST_TRANSPORT"), TransportEndpoint::tcp("h", 1));
  var.set(R"({"transport":"tcp","host":"h"})");
  EXPECT_EQ(endpoint_from_env("CORVELIN_TEST_TRANSPORT"), std::nullopt);
  var.set("{\"transport\":\"uds\",\"path\":\"/a\xff\"}");  // not UTF-8: as if unset
  EXPECT_EQ(endpoint_from_env("CORVELIN_TEST_TRANSPORT"), std::nullopt);
}

TEST(ParseHostPort, SplitsAtTheLastColon) {
  const std::pair<std::string_view, std::optional<TransportEndpoint>> cases[] = {
      {"http://10.0.0.5:8080", TransportEndpoint::tcp("10.0.0.5", 8080)},
      {"https://h:443", TransportEndpoint::tcp("h", 443)},
      {"HTTP://h:1", TransportEndpoint::tcp("HTTP://h", 1)},  // the prefix match is case-sensitive
      {"http://https://h:1", TransportEndpoint::tcp("https://h", 1)},  // one prefix only
      {"h:+80", TransportEndpoint::tcp("h", 80)},
      {"h:0080", TransportEndpoint::tcp("h", 80)},
      {"h:65535", TransportEndpoint::tcp("h", 65535)},
      {":80", TransportEndpoint::tcp("", 80)},
      {"h:0", TransportEndpoint::tcp("h", 0)},
      {"[fe80::1]:9000", TransportEndpoint::tcp("fe80::1", 9000)},
      {"[[h]]:1", TransportEndpoint::tcp("h", 1)},
      {"::1", TransportEndpoint::tcp(":", 1)},
      {"h:1/path", std::nullopt},
      {"h:-80", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:++1", std::nullopt},
      {"h: 80", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:80/x", std::nullopt},
      {"h", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_host_port(text), expected) << text;
}

TEST(IpAddressLiteral, TakesAddressesAndLeavesHostNamesToTheResolver) {
  // Accepts dotted IPv4 and IPv6, bare or bracketed, including a zone suffix and a mapped IPv4
  // form; brackets around IPv4 are refused. The last case is a view of nine bytes with an embedded
  // NUL, so the whole view is judged rather than a C-string prefix.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::]", "::"},
      {"[2001:db8::1%2]", "2001:db8::1%2"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"[127.0.0.1]", std::nullopt},  // brackets hold IPv6 only
      {"[::1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4:5", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {std::string_view("1.2.3.4\0x", 9), std::nullopt},
  };
  for (const auto& [host, expected] : cases) {
    const auto literal = ip_address_literal(host);
    // Compares the address's text form, so the expected strings show how each accepted literal
    // prints.
    EXPECT_EQ(literal ? std::optional<std::string>(literal->to_string()) : std::nullopt, expected) << host;
  }
}

// Symlinks are followed, so a link to a file exists and a dangling link does not. The kind of path
// does not matter, and empty text never exists.
TEST(PathExists, FollowsLinksAndIgnoresTheType) {
  TempDir dir;
  const auto file = dir.path() / "file";
  corvelin::testing::write_file(file, "x");
  const auto dangling = dir.path() / "dangling";
  const auto link = dir.path() / "link";
  // The relative target resolves inside the link's directory, where nothing by that name exists.
  ASSERT_EQ(::symlink("missing-target", dangling.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_TRUE(path_exists(file.string()));
  EXPECT_TRUE(path_exists(dir.path().string()));
  EXPECT_TRUE(path_exists(link.string()));
  EXPECT_FALSE(path_exists(dangling.string()));
  EXPECT_FALSE(path_exists((dir.path() / "missing").string()));
  EXPECT_FALSE(path_exists(""));
}

}  // namespace
}  // namespace corvelin::integrations
