/*
 * Tests the method gate: which method names need auth, how auth modes parse and print, and how
 * TokenVerifier accepts tokens. A verifier holds a list of issued tokens, parsed from a
 * comma-separated string or from CORVELIN_CAPABILITY_TOKENS, and optionally a coroutine that
 * checks session ids. verify is a coroutine driven to completion on a TaskRunner, and it treats a
 * token by where it was presented. A params token must equal an issued token exactly; a connection
 * token passes only in "zarn:<id>" form and only when the session check accepts the id.
 */
#include "server/ipc/front/method_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::testing::ScopedEnv;

TEST(RequiresAuth, PublicNamesAndPrefixesAreExactAndCaseSensitive) {
  // Only the listed names and names under the listed prefixes are public. Near misses all require
  // auth: a different case, no dot ("healthz"), a bare prefix ("zarn"), a trailing space, the
  // empty string, and sibling methods such as security.scan.
  const std::pair<const char*, bool> cases[] = {
      {"health", false},
      {"health.liveness", false},
      {"health.status", false},
      {"zarn.capabilities", false},
      {"zarn.info", false},
      {"identity.get", false},
      {"method_gate.status", false},
      {"baseline.query", false},
      {"security.advisory", false},
      {"auth.peer_info", false},
      {"security.scan", true},
      {"defense.quarantine", true},
      {"baseline.observe", true},
      {"Health.liveness", true},
      {"healthz", true},
      {"zarn", true},
      {"identity.get ", true},
      {"", true},
  };
  for (const auto& [method, expected] : cases) EXPECT_EQ(requires_auth(method), expected) << method;
}

TEST(ParseAuthMode, TheThreeWordsEnforceAndPermissiveIsTheOtherInAnyCase) {
  // enforce, enforced and strict map to Enforced and permissive to Permissive, in any ASCII case.
  // Padded values, other words, the empty string and values carrying non-ASCII bytes give nullopt.
  const std::pair<const char*, std::optional<AuthMode>> cases[] = {
      {"enforce", AuthMode::Enforced},
      {"Enforce", AuthMode::Enforced},
      {"ENFORCED", AuthMode::Enforced},
      {"STRICT", AuthMode::Enforced},
      {"permissive", AuthMode::Permissive},
      {"Permissive", AuthMode::Permissive},
      {"", std::nullopt},
      {" enforced", std::nullopt},
      {"strict ", std::nullopt},
      {"yes", std::nullopt},
      {"\xff", std::nullopt},
      {"STR\xc4\xb0"
       "CT",
       std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_auth_mode(value), expected) << value;
  EXPECT_EQ(auth_mode_name(AuthMode::Enforced), "enforced");
  EXPECT_EQ(auth_mode_name(AuthMode::Permissive), "permissive");
}

TEST(TokenVerifier, ParsesTheIssuedListTrimmedWithoutEmptyPieces) {
  using List = std::vector<std::string>;
  // Splits on commas, trims spaces and tabs at both ends of each piece and drops empty pieces;
  // inner whitespace, as in "gamma delta", stays.
  EXPECT_EQ(TokenVerifier::parse_token_list(""), List{});
  EXPECT_EQ(TokenVerifier::parse_token_list(" , ,"), List{});
  EXPECT_EQ(TokenVerifier::parse_token_list("alpha"), List{"alpha"});
  EXPECT_EQ(TokenVerifier::parse_token_list(" alpha ,, beta\t,gamma delta "), (List{"alpha", "beta", "gamma delta"}));

  // The variable is restored when the test ends; unset, it gives an empty list rather than an
  // error.
  ScopedEnv tokens("CORVELIN_CAPABILITY_TOKENS");
  tokens.unset();
  EXPECT_EQ(TokenVerifier::issued_tokens_from_env(), List{});
  tokens.set("one, two");
  EXPECT_EQ(TokenVerifier::issued_tokens_from_env(), (List{"one", "two"}));
}

TEST(TokenVerifier, AParamsTokenMustEqualAnIssuedTokenExactly) {
  const TokenVerifier verifier({"alpha-123", "beta"});
  EXPECT_TRUE(verifier.is_issued("alpha-123"));
  EXPECT_TRUE(verifier.is_issued("beta"));
  // Prefixes, extensions and case changes of an issued token are all refused.
  for (const char* wrong : {"", "alpha", "alpha-1234", "Alpha-123", "bet", "betaa"}) {
    EXPECT_FALSE(verifier.is_issued(wrong)) << wrong;
  }
  // With nothing issued, even the empty token is refused, so an empty list grants nothing.
  EXPECT_FALSE(TokenVerifier({}).is_issued(""));
}

class TokenVerifyTest : public ::testing::Test {
 protected:
  bool verify(const TokenVerifier& verifier, std::string_view token, TokenSource source) {
    // verify returns a task; the runner drives it to completion and hands back its bool.
    return runner_.run(verifier.verify(PresentedToken(token, source)));
  }

  corvelin::testing::TaskRunner runner_;
};

TEST_F(TokenVerifyTest, AConnectionTokenVerifiesOnlyThroughTheSessionCheck) {
  std::vector<std::string> asked;
  // The session check records each id it is asked about; only "live" is a live session.
  const TokenVerifier with_sessions({"zarn:live"}, [&asked](std::string id) -> Task<bool> {
    asked.push_back(id);
    co_return id == "live";
  });
  EXPECT_TRUE(verify(with_sessions, "zarn:live", TokenSource::Connection));
  EXPECT_FALSE(verify(with_sessions, "zarn:gone", TokenSource::Connection));
  // A connection token without the "zarn:" prefix is refused without consulting the check, as the
  // recorded ids below show.
  EXPECT_FALSE(verify(with_sessions, "live", TokenSource::Connection));
  // A params token is never taken for a session, even in session form.
  EXPECT_FALSE(verify(with_sessions, "zarn:other", TokenSource::Params));
  // "zarn:live" is in the issued list, so as a params token it passes by exact match, and the
  // session check is not called.
  EXPECT_TRUE(verify(with_sessions, "zarn:live", TokenSource::Params));
  // Only the two connection tokens in session form reached the check, and they arrived with the
  // "zarn:" prefix stripped.
  EXPECT_EQ(asked, (std::vector<std::string>{"live", "gone"}));

  // Without a session registry no connection token verifies, issued or not.
  const TokenVerifier without_sessions({"zarn:live"});
  EXPECT_FALSE(verify(without_sessions, "zarn:live", TokenSource::Connection));
}

}  // namespace
}  // namespace corvelin::ipc
