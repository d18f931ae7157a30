// The parameter lists of module functions, read as Python reads a definition's list.
#include <gtest/gtest.h>

#include "shared/parameters.hpp"

namespace {

using shared::Parameter;
using Kind = Parameter::Kind;

// Each parameter is rendered as name:kind, plus =default when it has one. The kinds table is
// indexed by the enum's integer value, so it must list names in the declared order of Kind.
std::string describe(const std::vector<Parameter>& params) {
  std::string out;
  for (const Parameter& p : params) {
    static const char* kinds[] = {"posonly", "pos", "*", "kwonly", "**"};
    out += p.name + ":" + kinds[static_cast<int>(p.kind)];
    // A default is kept as its source text, with brackets and quotes included.
    if (p.default_text) out += "=" + *p.default_text;
    out += ";";
  }
  return out;
}

TEST(ParseParameters, ReadsEveryKindOfParameter) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"request", "request:pos;"},
      {"pin, Device=None, company_id=None", "pin:pos;Device:pos=None;company_id:pos=None;"},
      {"dObj, /", "dObj:posonly;"},
      {"device, objset, **kw", "device:pos;objset:pos;kw:**;"},
      {"a, *args, b=1, **kw", "a:pos;args:*;b:kwonly=1;kw:**;"},
      {"a, *, b", "a:pos;b:kwonly;"},
      {"dObj, exclude_data=['inoutfun']", "dObj:pos;exclude_data:pos=['inoutfun'];"},
      {"s, key=\"a,b\", n=(1, 2)", "s:pos;key:pos=\"a,b\";n:pos=(1, 2);"},
      {"a, b=[], c=0,", "a:pos;b:pos=[];c:pos=0;"},
  };
  // Commas inside quotes, brackets or parentheses do not split parameters, and a trailing comma is
  // dropped.
  for (const Case& c : cases) {
    auto params = shared::parse_parameters(c.text);
    ASSERT_TRUE(params) << c.text;
    EXPECT_EQ(describe(*params), c.expected) << c.text;
  }
}

// Each of these is refused: a duplicate name, a plain parameter after a default, a slash that
// comes first, twice or after a star, a second star, anything after **kw, a name with a space or a
// leading digit, a missing default, an empty item, and an unclosed bracket or quote.
TEST(ParseParameters, RefusesListsPythonRefuses) {
  for (const char* text : {"a, a", "a=1, b", "/, a", "a, /, /", "*, *", "**kw, a", "a b", "1a",
                           "a=", "a, , b", "x=[1, 2", "x='open", "*a, /"}) {
    EXPECT_FALSE(shared::parse_parameters(text)) << text;
  }
}

}  // namespace
