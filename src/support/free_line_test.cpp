/*
 * Checks whole lines from FreeLine character by character, so that a lost or doubled blank between
 * items, or a wrong pad inside a number's field, fails the comparison.
 */
#include "support/free_line.h"

#include <gtest/gtest.h>

#include <cmath>

namespace surfgen {
namespace {

TEST(FreeLine, Blanks) {
  EXPECT_EQ(FreeLine().str(), " ") << "a line with no items is the leading blank alone";
  EXPECT_EQ(FreeLine().text("ERROR! : ").text("nig").text(" not found in ").str(),
            " ERROR! : nig not found in ");
  // An escape sequence given in pieces must come out unbroken, which holds because adjacent texts
  // get no blank.
  EXPECT_EQ(FreeLine().text("\x1b").text("[2J").text("\x1b").text("[1;1H").str(),
            " \x1b[2J\x1b[1;1H");
  // The first item has only the leading blank, whatever its kind.
  EXPECT_EQ(FreeLine().integer(5).str(), "           5");
  EXPECT_EQ(FreeLine().real(1.0f).str(), "   1.00000000    ");
  // gfortran: print *, 'a', 'b', 5, 'c', 1.5, 'd'
  EXPECT_EQ(FreeLine().text("a").text("b").integer(5).text("c").real(1.5f).text("d").str(),
            " ab           5 c   1.50000000     d");
  // Numbers always get the separator on top of their own padding: -2 has nine pad blanks plus one.
  EXPECT_EQ(FreeLine().integer(1).integer(-2).real(-0.0f).real(std::nanf("")).str(),
            "           1          -2  -0.00000000                  NaN");
  EXPECT_EQ(FreeLine().text("Value of '").text("rot").text("' taken to be ").real(30.0f).str(),
            " Value of 'rot' taken to be    30.0000000    ");
}

}  // namespace
}  // namespace surfgen
