/*
 * Checks that ConsoleTally lets through only the first lines of each kind of text, up to a budget
 * that defaults to kLinesPerKind. It refuses the rest. summaries() then reports one line per
 * over-budget kind, giving how many lines were refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/console_tally.hpp"

using shared::ConsoleTally;

TEST(ConsoleTally, FirstLinesOfEachKindPassThenOneSummaryPerKind) {
  ConsoleTally tally(2);
  std::vector<bool> errors, results;
  for (int i = 0; i < 5; ++i) errors.push_back(tally.admit("[*]Error log line not stored:"));
  results.push_back(tally.admit("devpost="));
  // The budget is counted per kind across the whole run. The two extra lines are refused although
  // another kind came in between, which is why seven error lines leave five refused.
  for (int i = 0; i < 2; ++i) errors.push_back(tally.admit("[*]Error log line not stored:"));
  results.push_back(tally.admit("devpost="));
  EXPECT_EQ(errors, (std::vector<bool>{true, true, false, false, false, false, false}));
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  // A kind within its budget needs no summary.
  EXPECT_EQ(tally.summaries(),
            (std::vector<std::string>{"[*]... and 5 more lines like \"[*]Error log line not stored:\""}));
}

TEST(ConsoleTally, SummariesFollowTheOrderKindsFirstCameIn) {
  ConsoleTally tally;
  for (std::size_t i = 0; i < ConsoleTally::kLinesPerKind + 3; ++i) {
    // b is seen before a on the first pass, so b's summary comes first. This holds although a ends
    // with one more refused line: 4 against 3.
    tally.admit("b");
    tally.admit("a");
  }
  tally.admit("a");
  EXPECT_EQ(tally.summaries(),
            (std::vector<std::string>{"[*]... and 3 more lines like \"b\"", "[*]... and 4 more lines like \"a\""}));
  // A tally that has admitted nothing has no summary at all.
  EXPECT_TRUE(ConsoleTally().summaries().empty());
}
