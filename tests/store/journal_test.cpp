/*
 * Checks the event journal from both ends: the JSON lines PortLog::event writes beside a port's
 * bytes, and the events LogReader::read_events gives back. Data goes from an Event through the
 * writer into a journal file in a temporary directory, and from there through the reader to be
 * compared. Tests of the reader's tolerance put hand-written files in that directory instead. Two
 * rules run through them: a line that is no valid event is passed over without failing the read,
 * and limits on count or size keep the newest events.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "store/log_reader.h"
#include "store/port_log.h"
#include "temp_dir.h"
#include "test_paths.h"

using namespace zarv_store;
using zarv_store_test::slurp;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

TEST(Journal, LinesAreCompactObjectsInKeyOrder) {
  EXPECT_EQ(encode_event_line({5, 52311, "state", "open"}),
            R"({"t":5,"cursor":52311,"kind":"state","detail":"open"})"
            "\n");
  EXPECT_EQ(encode_event_line({-5, 0, "x", std::nullopt}), R"({"t":-5,"cursor":0,"kind":"x"})"
                                                            "\n");
  // An empty detail is not a missing one: it keeps its key with "", while nullopt above leaves the
  // key out.
  EXPECT_EQ(encode_event_line({1, 2, "k", ""}), R"({"t":1,"cursor":2,"kind":"k","detail":""})"
                                                "\n");
}

TEST(Journal, WriterStampsTimeAndHead) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 100, 1000);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("hello\n", 1));
  // Taken after the append, whose own time is 1, so the check on e->t proves that event() reads
  // the clock itself and does not reuse the last chunk's time.
  int64_t before = now_ns();
  auto e = log->event("state", "open");
  ASSERT_TRUE(e);
  // "hello\n" is 6 bytes, so the head stamped on the event is 6.
  EXPECT_EQ(e->cursor, 6u);
  EXPECT_GE(e->t, before);
  ASSERT_TRUE(log->event("floor"));
  auto events = LogReader(t.path()).read_events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], *e);
  EXPECT_EQ((*events)[1].kind, "floor");
  EXPECT_EQ((*events)[1].detail, std::nullopt);
}

// Another JSON implementation reads every line back to the same values.
TEST(Journal, PythonReadsTheLines) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  TempDir t;
  auto log = PortLog::open_with(t.path(), 100, 1000);
  ASSERT_TRUE(log);
  // The details cover plain text, nested JSON with escaped quotes, control characters beside
  // multi-byte text, a byte that is not valid UTF-8, and no detail. The literal "a\xff" "b" is
  // split because b is a hex digit and would be taken into the escape.
  const std::vector<std::pair<std::string, std::optional<std::string>>> events = {
      {"state", "open"},
      {"txn", R"({"principal":"agent#1","payload":"ls \"-la\""})"},
      {"odd", std::string("tab\tnl\ncr\rbs\\ bell\x07 del\x7f é ☃ 😀")},
      {"bad utf8", std::string("a\xff" "b")},
      {"none", std::nullopt},
  };
  for (auto& [k, d] : events) {
    if (d) ASSERT_TRUE(log->event(k, *d));
    else ASSERT_TRUE(log->event(k));
  }
  auto out = t / "py.txt";
  // A failed assert makes Python exit non-zero, which the check on std::system catches. Spaces are
  // looked for only before "kind", because a value such as "bad utf8" may hold one.
  std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    o = json.loads(line)\n"
      "    assert list(o)[:3] == ['t','cursor','kind'], o\n"
      "    assert line.endswith('\\n') and ' ' not in line.split('\"kind\"')[0], line\n"
      "    print(json.dumps([o['kind'], o.get('detail')]))\n";
  spit(t / "check.py", script);
  std::string cmd = "'" ZARV_PYTHON "' " + (t / "check.py").string() + " " + (t / "events.jsonl").string() + " > " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string got = slurp(out);
  // Python escapes non-ASCII with ensure_ascii; compare through our own reader instead.
  auto back = LogReader(t.path()).read_events();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), events.size());
  EXPECT_EQ((*back)[2].detail, events[2].second);
  // The invalid byte 0xff comes back as U+FFFD, the three bytes EF BF BD, so this detail alone
  // differs from what was given to event().
  EXPECT_EQ((*back)[3].detail, std::string("a\xEF\xBF\xBD" "b"));
  // One line per event: json.dumps escapes the newline inside the "odd" detail, so it adds none of
  // its own.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5);
  EXPECT_NE(got.find(R"(["none", null])"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(["bad utf8", "a\ufffdb"])"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(["state", "open"])"), std::string::npos) << got;
}

TEST(Journal, ReaderSkipsWhatItCannotRead) {
  TempDir t;
  // Five lines survive. Blanks around an object, a null detail and an unknown key are accepted,
  // and so is a list of three or four items read as t, cursor, kind, detail. Among those refused
  // are a repeated key, a fractional time, a detail that is a number, lists of two or five items,
  // and a t of 2^63, one more than int64_t holds. The last line counts although no newline ends
  // it.
  std::string lines =
      R"({"t":-5,"cursor":1,"kind":"a"})" "\n"
      R"({"t":1,"cursor":-1,"kind":"bad cursor"})" "\n"
      R"({"t":1,"cursor":2,"kind":7})" "\n"
      R"({"t":1,"cursor":2,"kind":"x","kind":"y"})" "\n"
      R"({"t":1,"cursor":2})" "\n"
      R"({"t":1.5,"cursor":2,"kind":"float time"})" "\n"
      "\n"
      "not json\n"
      R"(  {"t":2,"cursor":3,"kind":"b","detail":null,"extra":[1,2]}  )" "\n"
      R"([3,4,"c","list"])" "\n"
      R"([4,5,"d"])" "\n"
      R"([4,5])" "\n"
      R"([4,5,"e","f","g"])" "\n"
      R"({"t":5,"cursor":6,"kind":"f","detail":3})" "\n"
      R"({"t":9223372036854775808,"cursor":6,"kind":"big t"})" "\n"
      R"({"t":6,"cursor":7,"kind":"last","detail":"no newline"})";
  spit(t / "events.jsonl", lines);
  auto events = LogReader(t.path()).read_events();
  ASSERT_TRUE(events);
  std::vector<Event> want = {
      {-5, 1, "a", std::nullopt}, {2, 3, "b", std::nullopt}, {3, 4, "c", "list"},
      {4, 5, "d", std::nullopt}, {6, 7, "last", "no newline"},
  };
  EXPECT_EQ(*events, want);
}

TEST(Journal, LinesOverOneMebibyteAreSkipped) {
  TempDir t;
  // Pads the detail so that the whole line, newline included, is total bytes. For "fits" the head
  // is 42 bytes and the tail 3, leaving 1,048,531 of filler; a total below head plus tail would
  // wrap around.
  auto line_of = [](size_t total, const std::string& kind) {
    std::string head = R"({"t":1,"cursor":1,"kind":")" + kind + R"(","detail":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  std::string fits = line_of(1 << 20, "fits");
  std::string over = line_of((1 << 20) + 1, "over");
  ASSERT_EQ(fits.size(), 1u << 20);
  // The line after the long one shows that the reader finds the next line start again once it has
  // skipped a line.
  spit(t / "events.jsonl", fits + over + R"({"t":1,"cursor":2,"kind":"after"})" "\n");
  auto events = LogReader(t.path()).read_events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "fits");
  EXPECT_EQ((*events)[1].kind, "after");
}

TEST(Journal, LimitedReadsKeepTheNewest) {
  TempDir t;
  {
    auto log = PortLog::open_with(t.path(), 100, 1000);
    ASSERT_TRUE(log);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->event("e" + std::to_string(i)));
  }
  LogReader r(t.path());
  auto two = r.read_events(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].kind, "e3");
  EXPECT_EQ((*two)[1].kind, "e4");
  // A limit of 0 means no events, not no limit; leaving the argument out reads all five.
  EXPECT_TRUE(r.read_events(0)->empty());
  EXPECT_EQ(r.read_events()->size(), 5u);
  EXPECT_EQ(r.read_events(100)->size(), 5u);
}

TEST(Journal, LimitedReadsStayWithinSixteenMebibytes) {
  TempDir t;
  std::string big(900'000, 'x');
  std::string text;
  // Built in place: the 36 MB text grown by temporaries cost more than reading it.
  text.reserve(40 * (big.size() + 64));
  for (int i = 0; i < 40; ++i) {
    text += R"({"t":1,"cursor":)";
    text += std::to_string(i);
    text += R"(,"kind":"k","detail":")";
    text += big;
    text += "\"}\n";
  }
  spit(t / "events.jsonl", text);
  auto events = LogReader(t.path()).read_events(1000);
  ASSERT_TRUE(events);
  // Each line is a little over 900,000 bytes: 18 fit in 16 MiB.
  ASSERT_EQ(events->size(), 18u);
  // With a two-digit cursor a line is 900,043 bytes: 18 make 16,200,774, and a 19th would pass
  // 16,777,216. Counting back from the newest, 39, the eighteenth is 22.
  EXPECT_EQ(events->back().cursor, 39u);
  EXPECT_EQ(events->front().cursor, 22u);
}

TEST(Journal, MissingOrWrongFiles) {
  TempDir t;
  // A directory that does not exist and one without a journal both give an empty list, not an
  // error.
  EXPECT_TRUE(LogReader(t / "none").read_events()->empty());
  EXPECT_TRUE(LogReader(t.path()).read_events()->empty());
  // Something that is no regular file in a journal's place holds no journal: passed over, and
  // the journal files after it are read in their order.
  std::filesystem::create_directory(t / "events.jsonl");
  // A plain open of a FIFO for reading waits for a writer, so a reader that did not pass it over
  // could hang here.
  ASSERT_EQ(::mkfifo((t / "events-1.jsonl").c_str(), 0600), 0);
  spit(t / "events-2.jsonl", R"({"t":1,"cursor":0,"kind":"second"})" "\n");
  // As text "events-10" sorts before "events-2", so the expected order shows that files are
  // ordered by number.
  spit(t / "events-10.jsonl", R"({"t":2,"cursor":0,"kind":"tenth"})" "\n");
  spit(t / "events-03.jsonl", R"({"t":3,"cursor":0,"kind":"not a journal name"})" "\n");
  auto events = LogReader(t.path()).read_events();
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "second");
  EXPECT_EQ((*events)[1].kind, "tenth");
}

// Every journal name the writer can give reads back, the twenty-digit ones included: a
// journal numbered past nineteen digits is read, and written on.
TEST(Journal, EveryNumberTheWriterNamesReadsBack) {
  // The values cross the digit counts: 18 digits, the smallest number of 20 digits, and the top of
  // uint64_t.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{999999999999999999}, uint64_t{10000000000000000000u},
                     UINT64_MAX - 1, UINT64_MAX})
    EXPECT_EQ(parse_journal_name(journal_name(n)), n) << n;
  // The first is UINT64_MAX + 1, and the second has twenty digits but overflows as well. A leading
  // zero is refused, so a number has one spelling; "events-0.jsonl" is refused too, as zero is
  // named another way.
  for (const char* bad : {"events-18446744073709551616.jsonl", "events-99999999999999999999.jsonl",
                          "events-010000000000000000000.jsonl", "events-0.jsonl", "events-.jsonl"})
    EXPECT_FALSE(parse_journal_name(bad)) << bad;

  TempDir t;
  spit(t / "events.jsonl", R"({"t":1,"cursor":0,"kind":"first"})" "\n");
  spit(t / journal_name(10000000000000000000u), R"({"t":2,"cursor":0,"kind":"twenty digits"})" "\n");
  {
    auto log = PortLog::open_with(t.path(), SEGMENT_LIMIT, TOTAL_LIMIT);
    ASSERT_TRUE(log) << log.error().display();
    ASSERT_TRUE(log->event("written on"));
  }
  auto events = LogReader(t.path()).read_events();
  ASSERT_TRUE(events) << events.error().display();
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.push_back(e.kind);
  // "written on" comes last, so the writer went on at or after the highest-numbered journal and
  // did not go back to the first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"first", "twenty digits", "written on"}));
}
