// What a push's caller text becomes before it is shown anywhere: one bounded line of plain text
// that cannot turn the text around it.
#include "platform/CallerText.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(CallerText, IsOneSafeBoundedLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string sixtyFour(64, 'a');
  // Literals are split where a hex digit follows a hex escape, which would otherwise swallow it.
  // Those holding a NUL give their length, since the text would end there: 12 bytes in the first
  // such case. Only the ESC byte of its color sequence goes, so the printable "[31m" stays.
  const Case cases[] = {
      {"plain text stays", "Alice Smith", "Alice Smith"},
      {"markup is not escaped here", "<b>A & B</b>", "<b>A & B</b>"},
      {"NUL and C0 controls go",
       std::string("Al\0i\x01"
                   "ce\x1b[31m",
                   12),
       "Alice[31m"},
      {"DEL and C1 controls go",
       "Al\x7f"
       "i\xc2\x9b"
       "ce",
       "Alice"},
      {"line breaks and tabs are spaces, collapsed", "Alice\r\n\tSmith  \n", "Alice Smith"},
      {"Unicode line separators too", "Alice\xe2\x80\xa8Smith", "Alice Smith"},
      {"embeddings and overrides go",
       "\xe2\x80\xae"
       "ecilA\xe2\x80\xac Bob\xe2\x80\xaa",
       "ecilA Bob"},
      {"isolates go",
       "\xe2\x81\xa6"
       "Alice\xe2\x81\xa9 \xe2\x81\xa8x\xe2\x81\xa7",
       "Alice x"},
      {"right-to-left letters stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"each broken byte is U+FFFD",
       "A\xff\xc3"
       "(B",
       "A\xef\xbf\xbd\xef\xbf\xbd"
       "(B"},
      {"overlong forms and surrogates are broken", "\xc0\xaf\xed\xa0\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"64 code points stay", sixtyFour, sixtyFour},
      {"past 64 it ends in an ellipsis", sixtyFour + "b", std::string(63, 'a') + "\xe2\x80\xa6"},
      {"cut by code points, never inside one",
       [] {
         // 70 letters of two bytes each are 140 bytes but 70 code points, and the limit counts
         // code points: 63 letters and the ellipsis make 64.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "\xc3\xa9";
         return s + "\xe2\x80\xa6";
       }()},
      {"only controls leave nothing", std::string("\0\x01\xe2\x80\xae", 5), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callerDisplayText(c.in), c.out) << c.name;
  }
}

// Text that was cleaned before must pass unchanged, or a second cleaning would shorten it further.
// Here the first pass gives "Eve <i>", 56 x and the ellipsis: 7 + 56 + 1 = 64 code points, exactly
// the limit, so the second has nothing to cut.
TEST(CallerText, TakingItTwiceChangesNothing) {
  const std::string once = callerDisplayText(
      "\xe2\x80\xae"
      "Eve\n  <i>" +
      std::string(100, 'x'));
  EXPECT_EQ(callerDisplayText(once), once);
}

}  // namespace
}  // namespace platform
