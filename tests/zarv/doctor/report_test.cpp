/*
 * Builds one report in each of its two modes and checks both what reaches the output callback and
 * what is only returned. In text mode lines go to the callback as they are added, while the
 * closing line comes back from `ending()` and does not appear in `out`. In JSON mode the callback
 * gets nothing and `ending()` returns the whole array.
 */
#include <gtest/gtest.h>

#include "zarv/doctor/report.h"

namespace zd = zarv::doctor;

TEST(DoctorReport, TextLinesAsTheyComeAndTheClosingLine) {
  std::string out;
  zd::Report r(false, [&](std::string_view s) { out += s; });
  r.section("daemon");
  r.ok("running (pid 7, v1.1.2)");
  r.section("devices");
  r.note("ttyUSB0: FTDI");
  r.push("note", "a note with an empty fix", std::string());
  EXPECT_EQ(r.ending(), "\nAll good.\n");
  EXPECT_EQ(r.exit_status(), 0);
  r.warn("ttyUSB0 is held by cat[9]", "zarv unstick");
  r.push("other", "an unknown level is marked as a note");
  EXPECT_EQ(out,
            "daemon\n"
            "  \u2713 running (pid 7, v1.1.2)\n"
            "devices\n"
            "  \u00b7 ttyUSB0: FTDI\n"
            "  \u00b7 a note with an empty fix\n"
            "  ! ttyUSB0 is held by cat[9]\n"
            "    \u2192 zarv unstick\n"
            "  \u00b7 an unknown level is marked as a note\n");
  // A warning pushed as a plain level is not counted: the caller counts.
  r.push("warn", "x", std::string("y"));
  EXPECT_EQ(r.warnings(), 1u);
  EXPECT_EQ(r.ending(), "\n1 thing(s) to look at.\n");
  EXPECT_EQ(r.exit_status(), 1);
  ASSERT_EQ(r.checks().size(), 6u);
  EXPECT_EQ(r.checks()[1].section, "devices");
  // Check 2 is the note pushed with an empty string: it is stored as having no fix, which is why
  // no arrow line follows it in the text.
  EXPECT_FALSE(r.checks()[2].fix);
}

TEST(DoctorReport, JsonPrintsNothingUntilTheArray) {
  std::string out;
  zd::Report r(true, [&](std::string_view s) { out += s; });
  r.section("daemon");
  r.warn("not running", "zarv daemon start (or zarv daemon install)");
  r.section("storage");
  r.ok("recordings: 0.0 MiB in /h/ports \u2014 \"quoted\"");
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.ending(), R"j([
  {
    "section": "daemon",
    "level": "warn",
    "text": "not running",
    "fix": "zarv daemon start (or zarv daemon install)"
  },
  {
    "section": "storage",
    "level": "ok",
    "text": "recordings: 0.0 MiB in /h/ports — \"quoted\""
  }
]
)j");
  // Without checks the array closes on the same line.
  zd::Report empty(true, [](std::string_view) {});
  EXPECT_EQ(empty.ending(), "[]\n");
}
