#include "store/port_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "store/log_reader.h"
#include "temp_dir.h"

using namespace zarv_store;
using zarv_base::ErrorKind;
using zarv_store_test::slurp;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

namespace {

std::vector<IndexRecord> records_of(const std::filesystem::path& idx) {
  std::string data = slurp(idx);
  std::vector<IndexRecord> out;
  for (size_t i = 0; i + INDEX_RECORD_SIZE <= data.size(); i += INDEX_RECORD_SIZE)
    out.push_back(decode_record(data.data() + i));
  return out;
}

std::vector<uint64_t> cursors_of(const std::filesystem::path& idx) {
  std::vector<uint64_t> out;
  for (auto& r : records_of(idx)) out.push_back(r.cursor);
  return out;
}

PortLog open_log(const std::filesystem::path& dir, uint64_t seg = SEGMENT_LIMIT, uint64_t total = TOTAL_LIMIT) {
  auto log = PortLog::open_with(dir, seg, total);
  EXPECT_TRUE(log) << log.error().display();
  return std::move(*log);
}

}  // namespace

TEST(SegmentNames, RoundTripExactly) {
  EXPECT_EQ(segment_raw_name(0), "seg-00000000000000000000.raw");
  EXPECT_EQ(segment_raw_name(65536), "seg-000000000000000" "65536.raw");
  EXPECT_EQ(segment_idx_name(65536), "seg-000000000000000" "65536.idx");
  EXPECT_EQ(parse_segment_name("seg-00000000000000065536.raw"), 65536u);
  EXPECT_EQ(parse_segment_name(segment_raw_name(UINT64_MAX)), UINT64_MAX);
  for (const char* bad : {"seg-65536.raw", "seg-000000000000000065536.raw", "seg-+0000000000000065536.raw",
                          "seg-00000000000000065536.idx", "seg-0000000000000006553a.raw", "seg-99999999999999999999.raw",
                          "xseg-0000000000000065536.raw", "seg-00000000000000065536.raw~"}) {
    EXPECT_FALSE(parse_segment_name(bad)) << bad;
  }
}

TEST(PortLog, FirstAppendCreatesSegmentZero) {
  TempDir t;
  auto dir = t / "port";
  auto log = open_log(dir);
  auto c = log.append("abc", 42);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 0u);
  EXPECT_EQ(log.cursor(), 3u);
  EXPECT_EQ(slurp(dir / "seg-00000000000000000000.raw"), "abc");
  EXPECT_EQ(records_of(dir / "seg-00000000000000000000.idx"), (std::vector<IndexRecord>{{0, 42}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "events.jsonl"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "seg-00000000000000000000.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PortLog, IndexRecordsAtLineStartsAndChunkStarts) {
  TempDir t;
  auto log = open_log(t.path());
  ASSERT_TRUE(log.append("0123456789", 1));          // record at 0
  ASSERT_TRUE(log.append("a\nb\nc", 2));             // records at 12 and 14
  ASSERT_TRUE(log.append("x\n", 3));                 // none: continues a line, near the last record
  ASSERT_TRUE(log.append("y", 4));                   // record: after a chunk-final newline
  ASSERT_TRUE(log.append(std::string(5000, 'z'), 5)); // none: 1 byte past the last record
  ASSERT_TRUE(log.append("w", 6));                    // 4096+ past the last record: record
  auto recs = records_of(t / "seg-00000000000000000000.idx");
  EXPECT_EQ(recs, (std::vector<IndexRecord>{{0, 1}, {12, 2}, {14, 2}, {17, 4}, {5018, 6}}));
}

TEST(PortLog, EmptyAppendWritesNothing) {
  TempDir t;
  auto log = open_log(t.path(), 4, 100);
  ASSERT_TRUE(log.append("abcdef", 1));
  auto c = log.append("", 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 6u);
  // Over the limit, yet no rotation happened.
  EXPECT_FALSE(std::filesystem::exists(t / segment_raw_name(6)));
}

TEST(PortLog, RotatesBeforeWritingAndNeverSplitsAChunk) {
  TempDir t;
  auto log = open_log(t.path(), 10, 1000);
  ASSERT_EQ(*log.append("aaaaaaaa", 1), 0u);
  ASSERT_EQ(*log.append("bbbbbbbb", 2), 8u);
  ASSERT_EQ(*log.append("c", 3), 16u);
  auto segs = LogReader(t.path()).segments();
  ASSERT_TRUE(segs);
  EXPECT_EQ(*segs, (std::vector<Segment>{{0, 16}, {16, 1}}));
  EXPECT_EQ(records_of(t / segment_idx_name(16)), (std::vector<IndexRecord>{{16, 3}}));
  EXPECT_EQ(log.segment_start(), 16u);

  // The acceptance case with a 16-byte segment: 8 + 8 + 1 gives segments of 16 and 1.
  TempDir u;
  auto log2 = open_log(u.path(), 16, 1000);
  ASSERT_TRUE(log2.append("12345678", 1));
  ASSERT_TRUE(log2.append("12345678", 1));
  ASSERT_TRUE(log2.append("9", 1));
  EXPECT_EQ(*LogReader(u.path()).segments(), (std::vector<Segment>{{0, 16}, {16, 1}}));
}

TEST(PortLog, PrunesOldestButNeverTheCurrent) {
  TempDir t;
  auto log = open_log(t.path(), 16, 20);
  ASSERT_TRUE(log.append(std::string(16, 'a'), 1));
  ASSERT_TRUE(log.append(std::string(16, 'b'), 1));  // rotation: 16 ≤ 20, nothing pruned
  EXPECT_EQ(LogReader(t.path()).segments()->size(), 2u);
  ASSERT_TRUE(log.append(std::string(40, 'c'), 1));  // rotation: 32 > 20 drops the first
  EXPECT_EQ(*LogReader(t.path()).segments(), (std::vector<Segment>{{16, 16}, {32, 40}}));
  EXPECT_FALSE(std::filesystem::exists(t / segment_idx_name(0)));
  ASSERT_TRUE(log.append("d", 1));  // 16 + 40 > 20: drops both closed segments
  EXPECT_EQ(*LogReader(t.path()).segments(), (std::vector<Segment>{{72, 1}}));
}

TEST(PortLog, ZeroLimitsAndOddDirectoriesAreRefused) {
  TempDir t;
  for (auto [s, total] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 0}}) {
    auto r = PortLog::open_with(t / "p", s, total);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "log limits must be nonzero");
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  spit(t / "file", "");
  ASSERT_EQ(::symlink((t / "file").c_str(), (t / "flink").c_str()), 0);
  std::filesystem::create_directory(t / "theirs");
  ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((t / "theirs").c_str(), (t / "tlink").c_str()), 0);
  for (const char* name : {"file", "flink", "tlink"}) {
    auto r = PortLog::open_with(t / name, 10, 10);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().root(), "log directory must not be a symlink");
    EXPECT_FALSE(LogReader(t / name).segments()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(t / "theirs"));
}

// A port directory moved to a bigger disk and linked back is the owner's intent: recorded
// into and read through the link, the link left as it is.
TEST(PortLog, ALinkToADirectoryOfThisUserIsFollowed) {
  TempDir t;
  std::filesystem::create_directory(t / "bigger");
  ::chmod((t / "bigger").c_str(), 0755);
  ASSERT_EQ(::symlink((t / "bigger").c_str(), (t / "port").c_str()), 0);
  {
    auto log = PortLog::open_with(t / "port", 10, 100);
    ASSERT_TRUE(log) << log.error().display();
    ASSERT_TRUE(log->append("moved\n", 1));
    ASSERT_TRUE(log->event("here"));
    ASSERT_TRUE(log->sync());
  }
  EXPECT_TRUE(std::filesystem::is_symlink(t / "port"));
  EXPECT_EQ(slurp(t / "bigger" / segment_raw_name(0)), "moved\n");
  EXPECT_EQ(std::filesystem::status(t / "bigger").permissions(), std::filesystem::perms::owner_all);
  LogReader reader(t / "port");
  auto all = reader.read_range(0, 100);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->bytes, "moved\n");
  auto events = reader.read_events();
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  auto again = PortLog::open_with(t / "port", 10, 100);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->cursor(), 6u);
}

// What the writer must not write through (a newest segment or a journal that a copy made with
// `cp -al` shares, a journal replaced by a link, a FIFO or a directory) is left as it is: the
// recording goes on in a new segment at the head, the journal in the next journal file, for
// good, and readers still read the old files that are safe to read.
TEST(PortLog, FilesItMustNotWriteAreLeftAndTheRecordingGoesOn) {
  TempDir t;
  spit(t / "elsewhere", "");
  using Spoil = std::function<void(const std::filesystem::path&)>;
  auto share = [&](const std::filesystem::path& p) {
    auto copy = t / (p.parent_path().filename().string() + "-copy-" + p.filename().string());
    ASSERT_EQ(::link(p.c_str(), copy.c_str()), 0) << p;
  };
  auto replace_journal = [](std::function<void(const std::filesystem::path&)> make) {
    return [make](const std::filesystem::path& d) {
      std::filesystem::remove(d / "events.jsonl");
      make(d / "events.jsonl");
    };
  };
  struct Case {
    const char* port;
    Spoil spoil;
    std::string left;        // the file left as it is
    bool old_journal_read;   // "before" is still read
  };
  const std::vector<Case> cases = {
      {"segment", [&](auto& d) { share(d / segment_raw_name(0)), share(d / segment_idx_name(0)); },
       segment_raw_name(0), true},
      {"journal", [&](auto& d) { share(d / "events.jsonl"); }, "events.jsonl", true},
      {"jlink", replace_journal([&](auto& p) { ASSERT_EQ(::symlink((t / "elsewhere").c_str(), p.c_str()), 0); }),
       "events.jsonl", false},
      {"jfifo", replace_journal([](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }), "events.jsonl", false},
      {"jdir", replace_journal([](auto& p) { std::filesystem::create_directory(p); }), "events.jsonl", false},
  };
  auto kinds = [](const std::filesystem::path& dir) {
    std::vector<std::string> out;
    auto events = LogReader(dir).read_events();
    EXPECT_TRUE(events) << events.error().display();
    if (events)
      for (const auto& e : *events) out.push_back(e.kind);
    return out;
  };
  for (const auto& c : cases) {
    auto dir = t / c.port;
    {
      auto log = open_log(dir);
      ASSERT_TRUE(log.append("ab\n", 1));
      ASSERT_TRUE(log.event("before"));
    }
    c.spoil(dir);
    struct stat left{};
    ASSERT_EQ(::lstat((dir / c.left).c_str(), &left), 0);
    const std::string left_content = S_ISREG(left.st_mode) ? slurp(dir / c.left) : "";

    for (const char* kind : {"after", "again"}) {
      auto log = PortLog::open_with(dir, SEGMENT_LIMIT, TOTAL_LIMIT);
      ASSERT_TRUE(log) << c.port << ": " << log.error().display();
      ASSERT_TRUE(log->append(kind, 2)) << c.port;
      ASSERT_TRUE(log->event(kind)) << c.port;
      ASSERT_TRUE(log->sync()) << c.port;
    }

    struct stat now{};
    ASSERT_EQ(::lstat((dir / c.left).c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, left.st_mode) << c.port;
    EXPECT_EQ(now.st_ino, left.st_ino) << c.port;
    if (S_ISREG(left.st_mode)) {
      EXPECT_EQ(slurp(dir / c.left), left_content) << c.port;
    }
    EXPECT_EQ(slurp(t / "elsewhere"), "") << c.port;

    auto all = LogReader(dir).read_range(0, 100);
    ASSERT_TRUE(all) << c.port;
    EXPECT_EQ(all->bytes, "ab\nafteragain") << c.port;
    if (c.left == segment_raw_name(0)) {
      EXPECT_EQ(slurp(dir / segment_raw_name(3)), "afteragain") << c.port;
    } else {
      EXPECT_EQ(slurp(dir / "events-1.jsonl").find("before"), std::string::npos) << c.port;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "events-2.jsonl"))) << c.port;
    }
    auto expect = c.old_journal_read ? std::vector<std::string>{"before", "after", "again"}
                                     : std::vector<std::string>{"after", "again"};
    EXPECT_EQ(kinds(dir), expect) << c.port;
  }
}

// A FIFO, a directory or a link given a segment file's name is no part of the recording: the
// writer opens past it and readers pass it over, whichever file's name it has.
TEST(PortLog, OddEntriesNamedLikeSegmentFilesArePassedOver) {
  TempDir t;
  spit(t / "elsewhere", "");
  ASSERT_EQ(::chown((t / "elsewhere").c_str(), 65534, 65534), 0);
  using Make = std::function<void(const std::filesystem::path&)>;
  const std::vector<std::pair<const char*, Make>> kinds = {
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dir", [](auto& p) { std::filesystem::create_directory(p); }},
      // A link to another user's file (one to a file of this user is a moved segment).
      {"link", [&](auto& p) { ASSERT_EQ(::symlink((t / "elsewhere").c_str(), p.c_str()), 0); }},
  };
  struct Case {
    const char* what;
    bool written_before;  // a first segment holds "ab\n" before the entry is made
    std::string name;     // the entry's name
    std::string expect;   // the recording after "cd\n" is appended, with its first cursor
    uint64_t first;
  };
  const std::vector<Case> cases = {
      {"first data file", false, segment_raw_name(0), "cd\n", 1},
      {"first index", false, segment_idx_name(0), "cd\n", 1},
      {"newest segment's index", true, segment_idx_name(0), "ab\ncd\n", 0},
      // Where the full first segment would rotate to: it grows on instead.
      {"next data file", true, segment_raw_name(3), "ab\ncd\n", 0},
      {"later data file", true, segment_raw_name(100), "ab\ncd\n", 0},
  };
  for (const auto& [kind, make] : kinds) {
    for (const auto& c : cases) {
      const std::string label = std::string(kind) + " as " + c.what;
      auto dir = t / (std::string(kind) + "-" + std::to_string(&c - cases.data()));
      std::filesystem::create_directory(dir);
      if (c.written_before) {
        auto log = PortLog::open_with(dir, 3, 10000);
        ASSERT_TRUE(log) << label;
        ASSERT_TRUE(log->append("ab\n", 5)) << label;
      }
      std::filesystem::remove(dir / c.name);
      make(dir / c.name);
      auto log = PortLog::open_with(dir, 3, 10000);
      ASSERT_TRUE(log) << label << ": " << log.error().display();
      ASSERT_TRUE(log->append("cd\n", 7)) << label;
      ASSERT_TRUE(log->sync()) << label;
      LogReader reader(dir);
      auto segs = reader.segments();
      ASSERT_TRUE(segs) << label << ": " << segs.error().display();
      std::string got;
      uint64_t first = UINT64_MAX;
      for (const auto& s : *segs) {
        auto chunk = reader.read_range(s.start, s.end());
        ASSERT_TRUE(chunk) << label;
        first = std::min(first, chunk->start);
        got += chunk->bytes;
      }
      EXPECT_EQ(got, c.expect) << label;
      EXPECT_EQ(first, c.first) << label;
      auto records = reader.index(0, 1000);
      ASSERT_TRUE(records) << label << ": " << records.error().display();
      auto at = reader.cursor_at(6);
      ASSERT_TRUE(at) << label;
      EXPECT_TRUE(std::filesystem::symlink_status(dir / c.name).type() != std::filesystem::file_type::regular);
    }
  }
}

// A failed open says what it was doing to which file of which port: the bare system text
// ("Too many levels of symbolic links") names nothing.
TEST(PortLog, OpenFailuresNameTheFileAndTheStep) {
  TempDir t;
  spit(t / "plain", "");
  ASSERT_EQ(::symlink((t / "plain").c_str(), (t / "dlink").c_str()), 0);
  auto r = PortLog::open_with(t / "dlink", 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "opening the recording directory of port dlink at " + (t / "dlink").string() +
                ": log directory must not be a symlink");
}

// A port directory made open to others (by hand, or by an older version) is made private.
TEST(PortLog, OpenMakesAnOpenDirectoryPrivate) {
  TempDir t;
  auto dir = t / "board";
  std::filesystem::create_directory(dir);
  for (mode_t loose : {0777, 0755, 0750}) {
    ASSERT_EQ(::chmod(dir.c_str(), loose), 0);
    open_log(dir);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << loose;
  }
}

// Pruning removes a segment's data before its index; a crash in between leaves an index with
// no data, which the next open removes. Indexes with data, and other files, stay.
TEST(PortLog, OpenRemovesIndexesWhoseDataIsGone) {
  TempDir t;
  {
    auto log = open_log(t.path(), 8, 1000);
    ASSERT_TRUE(log.append("0123456789", 1));
    ASSERT_TRUE(log.append("abc", 2));
  }
  ASSERT_TRUE(std::filesystem::exists(t / segment_idx_name(0)));
  ASSERT_TRUE(std::filesystem::exists(t / segment_idx_name(10)));
  // The crash: the oldest data file is gone, its index is not.
  ASSERT_EQ(::unlink((t / segment_raw_name(0)).c_str()), 0);
  spit(t / segment_idx_name(500), std::string(16, '\0'));
  spit(t / "seg-1.idx", "not ours");
  spit(t / "notes.idx", "not ours");
  open_log(t.path(), 8, 1000);
  EXPECT_FALSE(std::filesystem::exists(t / segment_idx_name(0)));
  EXPECT_FALSE(std::filesystem::exists(t / segment_idx_name(500)));
  EXPECT_TRUE(std::filesystem::exists(t / segment_idx_name(10)));
  EXPECT_TRUE(std::filesystem::exists(t / "seg-1.idx"));
  EXPECT_TRUE(std::filesystem::exists(t / "notes.idx"));
}

TEST(PortLog, ReopenRestoresTheHead) {
  TempDir t;
  {
    auto log = open_log(t.path(), 8, 1000);
    ASSERT_TRUE(log.append("line one\n", 1));
    ASSERT_TRUE(log.append("two\n", 2));
  }
  {
    auto log = open_log(t.path(), 8, 1000);
    EXPECT_EQ(log.cursor(), 13u);
    EXPECT_EQ(log.segment_start(), 9u);
    EXPECT_TRUE(log.at_line_start());
    ASSERT_EQ(*log.append("abc", 3), 13u);
  }
  auto log = open_log(t.path(), 8, 1000);
  EXPECT_FALSE(log.at_line_start());
  EXPECT_EQ(log.cursor(), 16u);
  // Writing continues in the newest segment; the first chunk after a reopen gets a record.
  ASSERT_TRUE(log.append("d", 4));
  EXPECT_EQ(records_of(t / segment_idx_name(9)),
            (std::vector<IndexRecord>{{9, 2}, {13, 3}, {16, 4}}));
}

TEST(PortLog, ReopenCutsPartialAndDanglingIndexRecords) {
  TempDir t;
  {
    auto log = open_log(t.path());
    ASSERT_TRUE(log.append("a\nb\n", 1));
  }
  auto idx = t / segment_idx_name(0);
  // Two whole records (0 and 2) plus 3 stray bytes: 35 bytes are cut to 32.
  std::string data = slurp(idx);
  ASSERT_EQ(data.size(), 32u);
  spit(idx, data + "xyz");
  {
    auto log = open_log(t.path());
    EXPECT_EQ(std::filesystem::file_size(idx), 32u);
  }
  // A record for a byte that never reached the data file is cut as well.
  char rec[INDEX_RECORD_SIZE];
  encode_record({9, 5}, rec);
  spit(idx, data + std::string(rec, sizeof rec));
  auto log = open_log(t.path());
  EXPECT_EQ(cursors_of(idx), (std::vector<uint64_t>{0, 2}));
}

TEST(PortLog, NowIsAfterTheEpoch) {
  EXPECT_GT(now_ns(), 1'600'000'000'000'000'000);
}

// A data write that fails half way poisons the writer. The chunk keeps the cursors it was
// given (what did not reach the disk is a hole readers pass over), so do chunks refused
// afterwards, and a writer reopened past them records on from there. Runs in a child so the
// file size limit touches nothing else.
TEST(PortLog, FailedWritePoisonsUntilReopened) {
  TempDir t;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto log = PortLog::open_with(t.path(), 1000, 10000);
    if (!log || !log->append(std::string(100, 'a'), 1)) ::_exit(10);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_rl;
    ::getrlimit(RLIMIT_FSIZE, &old_rl);
    struct rlimit rl{150, old_rl.rlim_max};  // the soft limit only, so it can be lifted again
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto failed = log->append(std::string(100, 'b'), 2);
    if (failed) ::_exit(11);
    // The error says what was being written, and where.
    if (failed.error().display().find("writing the recording") == std::string::npos ||
        failed.error().display().find(segment_raw_name(0)) == std::string::npos)
      ::_exit(20);
    if (!log->poisoned()) ::_exit(12);
    if (log->cursor() != 200) ::_exit(13);  // the whole chunk has its cursors, 50 bytes on the disk
    auto refused = log->append("c", 3);
    if (refused || refused.error().message() != "log append failed; reopen it before writing again") ::_exit(14);
    if (log->cursor() != 201) ::_exit(21);
    if (!log->event("still", "works")) ::_exit(15);
    if (!log->sync()) ::_exit(16);
    if (::setrlimit(RLIMIT_FSIZE, &old_rl) != 0) ::_exit(19);
    auto again = PortLog::open_with(t.path(), 1000, 10000, log->cursor());
    if (!again || again->cursor() != 201 || again->poisoned()) ::_exit(17);
    auto c = again->append("d", 4);
    if (!c || *c != 201) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(t / segment_raw_name(0)), std::string(100, 'a') + std::string(50, 'b'));
  EXPECT_EQ(slurp(t / segment_raw_name(201)), "d");
  EXPECT_EQ(cursors_of(t / segment_idx_name(201)), (std::vector<uint64_t>{201}));
  LogReader reader(t.path());
  auto head = reader.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 202u);
  auto after = reader.read(150, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->start, 201u);
  EXPECT_EQ(after->bytes, "d");
  auto events = reader.read_events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].cursor, 201u);
}

// A port whose recording cannot be opened still numbers its output; nothing is written until
// a writer opened later records on past those cursors.
TEST(PortLog, WithoutFilesCountsCursorsAndWritesNothing) {
  TempDir t;
  auto log = PortLog::without_files(t / "p", "why it stopped", 7);
  EXPECT_FALSE(log.has_files());
  EXPECT_EQ(log.why(), "why it stopped");
  auto r = log.append("abc", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "why it stopped");
  EXPECT_EQ(log.cursor(), 10u);
  EXPECT_FALSE(log.event("lost"));
  EXPECT_TRUE(log.sync());
  EXPECT_TRUE(log.sync_later());
  EXPECT_TRUE(log.settled());
  EXPECT_FALSE(std::filesystem::exists(t / "p"));
  auto again = PortLog::open_with(t / "p", 100, 1000, log.cursor());
  ASSERT_TRUE(again) << again.error().display();
  auto c = again->append("x", 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 10u);
  EXPECT_EQ(slurp(t / "p" / segment_raw_name(10)), "x");
}

// A segment file or journal replaced under the writer (copied and renamed over, removed) is
// noticed before the next write: the recording goes on in a new file, past whatever the
// replacement holds, and every byte written afterwards reads back.
TEST(PortLog, FilesReplacedUnderTheWriterAreNoticedAndTheRecordingGoesOn) {
  TempDir t;
  auto copy_over = [](const std::filesystem::path& p, const std::string& extra) {
    auto tmp = p.string() + ".tmp";
    spit(tmp, slurp(p) + extra);
    ASSERT_EQ(::rename(tmp.c_str(), p.c_str()), 0);
  };
  struct Case {
    const char* port;
    std::function<void(const std::filesystem::path&)> replace;
    std::string expect;  // the recording read back
    uint64_t next;       // where the new segment begins
  };
  const std::vector<Case> cases = {
      {"copied", [&](auto& d) { copy_over(d / segment_raw_name(0), ""); }, "one\ntwo\n", 4},
      {"longer", [&](auto& d) { copy_over(d / segment_raw_name(0), "more\n"); }, "one\nmore\ntwo\n", 9},
      {"removed", [&](auto& d) { std::filesystem::remove(d / segment_raw_name(0)); }, "two\n", 4},
      {"index", [&](auto& d) { copy_over(d / segment_idx_name(0), ""); }, "one\ntwo\n", 4},
  };
  for (const auto& c : cases) {
    auto dir = t / c.port;
    auto log = open_log(dir, 1000, 10000);
    ASSERT_TRUE(log.append("one\n", 1));
    c.replace(dir);
    auto two = log.append("two\n", 2);
    ASSERT_TRUE(two) << c.port << ": " << two.error().display();
    EXPECT_EQ(*two, c.next) << c.port;
    ASSERT_TRUE(log.sync());
    EXPECT_EQ(slurp(dir / segment_raw_name(c.next)), "two\n") << c.port;
    LogReader reader(dir);
    auto segs = reader.segments();
    ASSERT_TRUE(segs) << c.port << ": " << segs.error().display();
    std::string got;
    for (const auto& s : *segs) got += reader.read_range(s.start, s.end())->bytes;
    EXPECT_EQ(got, c.expect) << c.port;
    auto at = reader.cursor_at(2);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.next) << c.port;
  }

  // The journal goes on in the next journal file.
  auto dir = t / "journal";
  auto log = open_log(dir);
  ASSERT_TRUE(log.event("before"));
  copy_over(dir / "events.jsonl", "");
  ASSERT_TRUE(log.event("after"));
  ASSERT_TRUE(log.sync());
  EXPECT_EQ(slurp(dir / "events-1.jsonl").find("after") != std::string::npos, true);
  auto events = LogReader(dir).read_events();
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"before", "after"}));
}
