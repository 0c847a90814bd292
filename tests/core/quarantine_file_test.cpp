/*
 * Tests the quarantine file. quarantine_map_to_text and the member-by-member writer must produce
 * exactly the text an ordered JSON document pretty-prints, and quarantine_map_from_text reads that
 * text and looser forms back but refuses damaged text or repeated fields. replace_file_atomically
 * swaps the file without leaving temporaries or half-written text. Loading sorts a read into
 * missing (empty map), failure (error) or damage (empty map plus a damage note) without touching
 * the disk. move_aside renames a corrupt file to an unused name. claim_data_dir creates the
 * directory and holds a private, read-only lock file for as long as its descriptor stays open.
 */
#include "core/defense/quarantine_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using corvelin::testing::LogCapture;
using corvelin::testing::names_in;
using corvelin::testing::read_file;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

// The target of the defense module's log lines.
constexpr std::string_view kDefense = "corvelin_core::defense";

// Builds a record whose start time is secs and nanos, moving the strings in.
QuarantineRecord record(std::string source, std::int64_t secs, std::uint32_t nanos, std::string reason,
                        std::string id) {
  return QuarantineRecord{std::move(source), WallTime{secs, nanos}, std::move(reason), std::move(id)};
}

TEST(QuarantineFileText, OneRecordHasTheElevenLineLayout) {
  // The reason holds a quote and a newline, so the expected text shows both escaped.
  QuarantineMap map{{"10.0.0.5:443", record("10.0.0.5:443", 1700000000, 5, "Port \"scan\"\n", "IntrusionAttempt-1")}};
  auto text = quarantine_map_to_text(map);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"10.0.0.5:443\": {\n"
            "    \"source\": \"10.0.0.5:443\",\n"
            "    \"started_at\": {\n"
            "      \"secs_since_epoch\": 1700000000,\n"
            "      \"nanos_since_epoch\": 5\n"
            "    },\n"
            "    \"reason\": \"Port \\\"scan\\\"\\n\",\n"
            "    \"threat_id\": \"IntrusionAttempt-1\"\n"
            "  }\n"
            "}");
  // An empty map is just "{}", with no line break inside, unlike the layout of a record.
  EXPECT_EQ(*quarantine_map_to_text({}), "{}");
}

// The file's text as it was produced through an ordered JSON document: the
// reference the direct writer must match byte for byte.
std::string reference_text(const QuarantineMap& map) {
  // OrderedJson keeps insertion order, so members follow the map's iteration order and fields
  // follow the order set here. The direct writer must keep both orders.
  json::OrderedJson doc = json::OrderedJson::object();
  for (const auto& [target, r] : map) {
    json::OrderedJson started = json::OrderedJson::object();
    // The cast is only reached with times at or after zero, since negative ones are refused before
    // any text is compared.
    started["secs_since_epoch"] = static_cast<std::uint64_t>(r.started_at.secs);
    started["nanos_since_epoch"] = r.started_at.nanos;
    json::OrderedJson out = json::OrderedJson::object();
    out["source"] = r.source;
    out["started_at"] = std::move(started);
    out["reason"] = r.reason;
    out["threat_id"] = r.threat_id;
    doc[target] = std::move(out);
  }
  return json::to_pretty(doc);
}

// The same text assembled from members rendered one at a time, into a
// buffer that held an earlier text, as the engine's writer does.
std::string members_text(const QuarantineMap& map) {
  std::vector<std::string> members;
  // Each member is rendered on its own. quarantine_members_to_text then joins them through the
  // append function it hands to the lambda.
  for (const auto& [target, r] : map) members.push_back(*quarantine_member_text(target, r));
  // The buffer starts with stale text. Matching the reference shows the writer replaces the
  // buffer's contents rather than appending to them.
  std::string out = "an earlier, longer text that must not show through";
  quarantine_members_to_text(out, [&](auto&& append) {
    for (const auto& member : members) append(member);
  });
  return out;
}

TEST(QuarantineFileText, MatchesTheDocumentWriterByteForByte) {
  std::string controls;
  // All 32 bytes from 0x00 to 0x1f, each of which must be escaped.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "",
      controls + "\x7f",
      "quote \" backslash \\ solidus /",
      "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x92",  // two-, three- and four-byte forms
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
      "bad \x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 cut \xe2\x80",  // ill-formed UTF-8
      std::string("nul\0inside", 10),
  };
  // The times cover zero, the last nanosecond of a second, and the largest seconds value, which
  // has the widest digits.
  const WallTime times[] = {{0, 0}, {1, 999999999}, {std::numeric_limits<std::int64_t>::max(), 7}};
  EXPECT_EQ(*quarantine_map_to_text({}), reference_text({}));
  EXPECT_EQ(members_text({}), reference_text({}));
  for (const auto& text : texts) {
    for (const auto& time : times) {
      // Each text is used as a key and in every field, next to a "plain" key that carries it only
      // as a value, so it is tested both as a key and as a value.
      const QuarantineMap map{{text, QuarantineRecord{text + "s", time, text + "r", text + "t"}},
                              {"plain", QuarantineRecord{"plain", time, text, text}}};
      // PrintToString shows a failing text with its bytes escaped.
      EXPECT_EQ(quarantine_map_to_text(map), reference_text(map)) << ::testing::PrintToString(text);
      EXPECT_EQ(members_text(map), reference_text(map)) << ::testing::PrintToString(text);
    }
  }
}

// Random maps of random bytes, biased towards the bytes that need escapes.
TEST(QuarantineFileText, RandomMapsMatchTheDocumentWriter) {
  // A fixed seed, so a failing round comes back with the same maps.
  std::mt19937 rng(20240607);
  static constexpr char kAlphabet[] = "\x00\x01\x1f\"\\/\x7f\x80\xbf\xc3\xa9\xe2\x80\xa8\xf0\x9f aZ9";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);  // the NUL inside counts, the final one not
  auto random_text = [&] {
    // Lengths run from 0 to 11 bytes.
    std::string out(rng() % 12, ' ');
    for (auto& c : out) c = alphabet[rng() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    QuarantineMap map;
    // From zero to five records per round.
    const auto records = rng() % 6;
    for (std::size_t i = 0; i < records; ++i) {
      // Seconds are a random 32-bit value times 0 to 4, so zero comes up often and values reach
      // about four times 2^32. Nanos stay below one second.
      const WallTime time{static_cast<std::int64_t>(rng()) * static_cast<std::int64_t>(rng() % 5),
                          static_cast<std::uint32_t>(rng() % 1000000000)};
      // Random keys can repeat, so a later record replaces an earlier one and the map may hold
      // fewer records than drawn.
      map.insert_or_assign(random_text(), QuarantineRecord{random_text(), time, random_text(), random_text()});
    }
    ASSERT_EQ(quarantine_map_to_text(map), reference_text(map)) << "round " << round;
    ASSERT_EQ(members_text(map), reference_text(map)) << "round " << round;
  }
}

TEST(QuarantineFileText, TimeBeforeEpochCannotBeWritten) {
  // One second before zero is refused with the same message as for the metrics.
  QuarantineMap map{{"a", record("a", -1, 0, "r", "t")}};
  auto text = quarantine_map_to_text(map);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "SystemTime must be later than UNIX_EPOCH");
}

TEST(QuarantineFileText, ReadsBackWhatItWritesAndTheLooserForms) {
  QuarantineMap map{{"a", record("a", 1, 999999999, "r1", "t1")}, {"B ", record("B ", 2, 0, "r2", "t2")}};
  // What the writer produces reads back to an equal map.
  EXPECT_EQ(quarantine_map_from_text(*quarantine_map_to_text(map)), map);

  // Compact layout, a record as an array, a time as an array, extra members.
  auto loose = quarantine_map_from_text(
      R"({"a":["a",[1,999999999],"r1","t1"],)"
      R"("B ":{"extra":[1],"threat_id":"t2","reason":"r2",)"
      R"("started_at":{"nanos_since_epoch":0,"secs_since_epoch":2},"source":"B "}})");
  // A record may be an array of source, [secs, nanos], reason and threat_id. An object's fields
  // may come in any order, and unknown members are skipped.
  ASSERT_TRUE(loose.has_value()) << loose.error().display();
  EXPECT_EQ(*loose, map);

  // A later entry for the same target replaces the earlier one.
  auto repeated = quarantine_map_from_text(R"({"a":["a",[9,0],"old","t0"],"a":["a",[1,999999999],"r1","t1"]})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().display();
  EXPECT_EQ(*repeated, (QuarantineMap{{"a", record("a", 1, 999999999, "r1", "t1")}}));
}

TEST(QuarantineFileText, RefusesDamagedText) {
  const char* cases[] = {
      "",                                                              // empty file
      "garbage",                                                       //
      R"({"a": {"source": "a", "started_at": {"secs_since_ep)",        // truncated
      "[]",                                                            // not a map
      R"({"a": {"source": "a", "started_at": [1, 0], "reason": "r"}})",  // missing threat_id
      R"({"a": {"source": 5, "started_at": [1, 0], "reason": "r", "threat_id": "t"}})",
      R"({"a": ["a", [1, 0], "r"]})",                                  // short array
      R"({"a": "not a record"})",
      R"({} {})",                                                      // trailing content
      R"({"a": ["a", [-1, 0], "r", "t"]})",                            // time out of range
      // Each field of a record once, in either form and at any depth.
      R"({"a": {"source": "a", "started_at": [1, 0], "reason": "r", "threat_id": "t", "reason": "s"}})",
      R"({"a": {"source": "a", "source": "a", "started_at": [1, 0], "reason": "r", "threat_id": "t"}})",
      R"({"a": {"source": "a", "started_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0,)"
      R"( "secs_since_epoch": 2}, "reason": "r", "threat_id": "t"}})",
      R"({"a": ["a", {"secs_since_epoch": 1, "secs_since_epoch": 2, "nanos_since_epoch": 0}, "r", "t"]})",
      R"({"a": {"source": "a", "started_at": [1, 0], "reason": "r", "threat_id": "t", "x": 1, "x": 2}})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(quarantine_map_from_text(text).has_value()) << text;
  }
}

TEST(QuarantineFilePath, JoinsDataDirWithTheFileName) {
  // An empty data directory is refused. A trailing slash is not doubled in the joined path.
  EXPECT_FALSE(quarantine_file_path("").has_value());
  EXPECT_EQ(quarantine_file_path("./data")->string(), "./data/quarantine.json");
  EXPECT_EQ(quarantine_file_path("/var/lib/x/")->string(), "/var/lib/x/quarantine.json");
}

TEST(ReplaceFileAtomically, WritesTheTextAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  // The second write replaces an existing file, and only the final name remains afterwards.
  ASSERT_TRUE(replace_file_atomically(path, "first").has_value());
  ASSERT_TRUE(replace_file_atomically(path, "second").has_value());
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
}

TEST(ReplaceFileAtomically, NewFileFollowsTheUmaskAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  // Under umask 022 the new file comes out 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file_atomically(path, "x").has_value());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // After a chmod to 0600 the rewrite keeps 0600, so the mode of an existing file wins over the
  // umask.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(replace_file_atomically(path, "y").has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReplaceFileAtomically, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  // The text can be written to a temporary file, but the final rename onto a non-empty directory
  // fails, and that temporary must not be left behind.
  fs::create_directories(path / "occupied");  // a non-empty directory cannot be replaced
  auto written = replace_file_atomically(path, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().display(), HasSubstr("os error"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
}

// A full disk in the middle of the write must leave the previous file whole.
TEST(ReplaceFileAtomically, ShortWriteKeepsThePreviousFileWhole) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  const std::string old_text(200, 'a');
  ASSERT_TRUE(replace_file_atomically(path, old_text).has_value());

  // Lowering RLIMIT_FSIZE to 100 bytes makes the 300-byte write fail partway through.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ turns going over the limit into a failed write instead of killing the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = replace_file_atomically(path, std::string(300, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.has_value());
  // The earlier 200 bytes are untouched. The limit only stops writes past offset 100 and does not
  // affect reading.
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
}

// Missing is empty, a failure to read is an error, text that does not read is
// damage. The read failures that root cannot cause with permissions are fed in.
TEST(QuarantineLoadFrom, SortsEachOutcomeOfTheRead) {
  using Read = std::expected<std::string, IoError>;
  // ENOENT and ENOTDIR both count as a missing file: an empty map with no damage.
  const Read missing[] = {std::unexpected(IoError::from_errno(ENOENT)), std::unexpected(IoError::from_errno(ENOTDIR))};
  for (const auto& read : missing) {
    auto loaded = quarantine_load_from(read);
    ASSERT_TRUE(loaded.has_value()) << read.error().display();
    EXPECT_TRUE(loaded->map.empty());
    EXPECT_FALSE(loaded->damage.has_value());
  }
  // Every other errno, EISDIR included, is returned as an error carrying that errno.
  for (int code : {EACCES, EIO, EMFILE, ENOMEM, EISDIR}) {
    auto loaded = quarantine_load_from(std::unexpected(IoError::from_errno(code)));
    ASSERT_FALSE(loaded.has_value()) << code;
    EXPECT_EQ(loaded.error().os_error(), code);
  }
  // Text that does not read, even the empty string, is damage: an empty map plus a note, not an
  // error.
  for (const char* text : {"", "garbage", "[]", R"({"a": ["a", [1, 0], "r"]})"}) {
    auto loaded = quarantine_load_from(Read(text));
    ASSERT_TRUE(loaded.has_value()) << text;
    EXPECT_TRUE(loaded->map.empty()) << text;
    EXPECT_TRUE(loaded->damage.has_value()) << text;
  }
  auto good = quarantine_load_from(Read(R"({"a": ["a", [1, 2], "r", "t"]})"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->map, (QuarantineMap{{"a", record("a", 1, 2, "r", "t")}}));
  EXPECT_FALSE(good->damage.has_value());
}

TEST(LoadQuarantineFile, ChangesNothingOnDiskAndLogsNothing) {
  TempDir dir;
  // Capturing at trace shows that loading logs nothing at any level.
  LogCapture logs("trace");
  const auto path = dir.path() / "quarantine.json";
  EXPECT_TRUE(load_quarantine_file(path)->map.empty());
  // A missing parent directory also counts as missing, and is not created.
  EXPECT_TRUE(load_quarantine_file(dir.path() / "absent" / "quarantine.json")->map.empty());
  EXPECT_TRUE(names_in(dir.path()).empty());

  write_file(path, "garbage");
  EXPECT_TRUE(load_quarantine_file(path)->damage.has_value());
  // A damaged file is neither moved nor rewritten by loading.
  EXPECT_EQ(read_file(path), "garbage");

  fs::remove(path);
  fs::create_directories(path);  // reading a directory fails
  auto unread = load_quarantine_file(path);
  ASSERT_FALSE(unread.has_value());
  // Displays the OS message followed by its errno in parentheses.
  EXPECT_EQ(unread.error().display(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LoadQuarantineFile, AFifoAtThePathIsARefusalNotAHang) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  // Opening a FIFO for reading would wait for a writer. Loading refuses it as not a regular file
  // instead, and leaves it in place.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto unread = load_quarantine_file(path);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().display(), "not a regular file");
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST(MoveAside, NeverReplacesAnEarlierCorruptCopy) {
  TempDir dir;
  const auto path = dir.path() / "quarantine.json";
  // The copies taken in advance are named from this second and the next, which covers a tick of
  // the clock between here and the move.
  const auto secs = WallTime::now().secs;
  // Both names of this second and the next are taken already.
  for (auto s : {secs, secs + 1}) write_file(corrupt_file_path(path, s), "earlier");
  write_file(path, "garbage");
  auto moved = move_aside(path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(read_file(*moved), "garbage");
  EXPECT_EQ(read_file(corrupt_file_path(path, secs)), "earlier");
  EXPECT_EQ(read_file(corrupt_file_path(path, secs + 1)), "earlier");
  // The two earlier copies plus the newly moved one, with the original name gone.
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
  EXPECT_FALSE(fs::exists(path));
}

// The serving process creates its data directory, holds the lock beside the
// file for as long as it keeps the descriptor, and refuses a directory it
// could not write; the error always names the directory.
TEST(ClaimDataDir, CreatesTheDirectoryAndHoldsTheLockWhileTheDescriptorIsOpen) {
  TempDir dir;
  // Neither level exists yet, so both are created.
  const auto data = dir.path() / "nested" / "data";
  const auto file = data / "quarantine.json";
  {
    auto held = claim_data_dir(file);
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_EQ(names_in(data), std::vector<std::string>{"quarantine.json.lock"});  // no probe left behind
    // The error names the directory from the root, however it was given,
    // and the setting that moves it.
    const auto absolute = fs::weakly_canonical(data);
    // A relative spelling with a "." segment must give the same absolute directory in the error as
    // the plain one.
    const auto relative = fs::relative(data, fs::current_path()) / "." / "quarantine.json";
    for (const auto& given : {file, relative}) {
      // A second claim from this same process is refused while held lives, so the lock conflicts
      // between descriptors, not only between processes.
      const auto second = claim_data_dir(given);
      ASSERT_FALSE(second.has_value()) << given;
      EXPECT_EQ(second.error().display(),
                fmt::format("defense error: data directory {} is in use by another process (it holds the lock on "
                            "{}); stop that process or set CORVELIN_DATA_DIR to another directory",
                            absolute.string(), (absolute / "quarantine.json.lock").string()));
    }
  }
  // Once held is closed at the end of the block, the lock can be claimed again.
  EXPECT_TRUE(claim_data_dir(file).has_value());  // released with the descriptor
}

TEST(ClaimDataDir, ADirectoryThatCannotBeUsedIsRefusedByName) {
  TempDir dir;
  // A regular file sits where the directory should be, so neither it nor a path below it can be
  // created.
  write_file(dir.path() / "plain", "x");
  struct Case {
    fs::path data;
    std::string problem;
  };
  const Case cases[] = {
      {dir.path() / "plain", "cannot create it: "},
      {dir.path() / "plain" / "below", "cannot create it: "},
  };
  for (const auto& c : cases) {
    const auto claimed = claim_data_dir(c.data / "quarantine.json");
    ASSERT_FALSE(claimed.has_value()) << c.data;
    EXPECT_THAT(claimed.error().display(),
                ::testing::StartsWith(fmt::format("defense error: cannot use data directory {}: {}", c.data.string(),
                                                  c.problem)));
  }
  // The refused claim leaves the file's contents as they were.
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat reports the link itself, not its target. A missing path gives 0.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Anyone who could open the lock file could hold its lock and keep the
// server from starting; a descriptor open for writing would keep its file
// system from being remounted read-only.
TEST(ClaimDataDir, TheLockFileIsPrivateWhateverTheUmaskAndHeldReadOnly) {
  // Even 0277, which would strip the owner's write bit, must give 0600, so the mode is set
  // explicitly and not left to the umask.
  for (const mode_t mask : {022, 0, 077, 0277}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const mode_t saved = ::umask(mask);
    auto held = claim_data_dir(dir.path() / "quarantine.json");
    ::umask(saved);
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_EQ(mode_of(dir.path() / "quarantine.json.lock"), 0600u);
    // The lock descriptor is open for reading only.
    EXPECT_EQ(::fcntl(held->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
}

TEST(ClaimDataDir, AnExistingLockFileOfOursIsNarrowedAndAnotherUsersIsLeftWithAWarning) {
  struct Case {
    mode_t mode;
    bool other_owner;
    mode_t after;
  };
  // Another user can hold the lock of a file it owns whatever the mode.
  const Case cases[] = {{0644, false, 0600}, {0666, false, 0600}, {0600, false, 0600}, {0400, false, 0600},
                        {0644, true, 0644},  {0600, true, 0600},  {0400, true, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}", c.mode, c.other_owner));
    // Cases with another owner need root to chown, so they are skipped otherwise.
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    const auto lock = dir.path() / "quarantine.json.lock";
    write_file(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    if (c.other_owner) {
      // Hands the file to a uid and gid other than the test's own.
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    LogCapture logs("info");
    auto held = claim_data_dir(dir.path() / "quarantine.json");
    ASSERT_TRUE(held.has_value()) << held.error().display();
    // A lock file of our own is set to 0600, even from 0400. One owned by another user keeps its
    // mode and causes exactly one WARN.
    EXPECT_EQ(mode_of(lock), c.after);
    if (c.other_owner) {
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_THAT(logs.lines()[0],
                  HasSubstr(fmt::format("WARN corvelin_core::defense: {} belongs to another user (uid 65534), who can "
                                        "hold its lock and keep the server from starting",
                                        lock.string())));
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

// A link or any other file that is not a regular one at the lock path stops
// the start, names the path, and creates or changes nothing elsewhere. A
// FIFO must not make the start wait for a writer: the alarm ends a test that
// hangs.
TEST(ClaimDataDir, AnythingButARegularFileAtTheLockPathIsRefusedByName) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "kept", "kept");
  ASSERT_EQ(::chmod((outside / "kept").c_str(), 0644), 0);
  // Returns a maker that puts a symbolic link to target at the lock path.
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& lock) { fs::create_symlink(target, lock); };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string problem;
  };
  const Case cases[] = {
      {"link to a missing file", link_to(outside / "made"), "a symbolic link, not a regular file"},
      {"link to a file", link_to(outside / "kept"), "a symbolic link, not a regular file"},
      {"link to a directory", link_to(outside), "a symbolic link, not a regular file"},
      {"directory", [](const fs::path& lock) { fs::create_directory(lock); }, "not a regular file"},
      {"fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {"socket",
       [](const fs::path& lock) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The socket path must fit in sun_path with its terminating NUL.
         ASSERT_LT(lock.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, lock.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = dir.path() / c.name;
    fs::create_directories(data);
    const auto lock = data / "quarantine.json.lock";
    c.make(lock);
    ::alarm(20);
    // If the claim blocked on the FIFO, the default action of SIGALRM would end the test process
    // after 20 seconds.
    const auto claimed = claim_data_dir(data / "quarantine.json");
    ::alarm(0);
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().display(), fmt::format("defense error: cannot use data directory {}: cannot open {}: {}",
                                                     data.string(), lock.string(), c.problem));
    // Only the odd file made by the case is there; the claim created nothing beside it.
    EXPECT_EQ(names_in(data), std::vector<std::string>{"quarantine.json.lock"});
  }
  // No link was followed: no file was created at the missing target, and the kept file's contents
  // and mode are unchanged.
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(outside / "kept"), "kept");
  EXPECT_EQ(mode_of(outside / "kept"), 0644u);
}

}  // namespace
}  // namespace corvelin::core
