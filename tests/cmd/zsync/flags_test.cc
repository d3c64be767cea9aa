#include "cmd/zsync/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deltamend::zsync {
namespace {

// A value type that refuses some texts and hides what follows ':' when it
// shows a refused one, like the credential option.
class pickyValue : public FlagValue {
 public:
  Error Set(const std::string& text) override {
    if (text.find('=') == std::string::npos) return Error::New("no equals sign");
    got.push_back(text);
    return Error();
  }
  std::string String() const override { return ""; }
  std::string Display(const std::string& text) const override {
    const size_t colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(0, colon + 1) + "***";
  }
  std::vector<std::string> got;
};

struct Parsed {
  Error err;
  bool b = false;
  bool V = false;
  std::string s;
  std::vector<std::string> picky;
  std::vector<std::string> args;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("prog");
  Parsed p;
  bool* b = fs.Bool("b", "a boolean");
  bool* V = fs.Bool("V", "another boolean");
  std::string* s = fs.String("s", "a text");
  auto picky = std::make_unique<pickyValue>();
  pickyValue* pv = picky.get();
  fs.Var(std::move(picky), "A", "key=value");
  p.err = fs.Parse(args);
  p.b = *b;
  p.V = *V;
  p.s = *s;
  p.picky = pv->got;
  p.args = fs.args();
  return p;
}

using Args = std::vector<std::string>;

TEST(FlagSetTest, ParsingRules) {
  struct Case {
    std::string name;
    Args args;
    bool b;
    std::string s;
    Args positional;
  };
  const Case cases[] = {
      {"empty", {}, false, "", {}},
      {"one dash and two", {"-b", "--s", "x", "pos"}, true, "x", {"pos"}},
      {"value after equals", {"-s=a=b", "pos"}, false, "a=b", {"pos"}},
      {"empty value after equals", {"--s=", "pos"}, false, "", {"pos"}},
      {"next argument taken whatever it is", {"-s", "-b", "pos"}, false, "-b", {"pos"}},
      {"value may be --", {"-s", "--", "pos"}, false, "--", {"pos"}},
      {"last text wins", {"-s", "1", "-s", "2"}, false, "2", {}},
      {"last boolean wins", {"-b", "-b=false"}, false, "", {}},
      {"boolean takes no separate value", {"-b", "false"}, true, "", {"false"}},
      {"lone dash is positional", {"-", "-b"}, false, "", {"-", "-b"}},
      {"first non-option ends options", {"x", "-b"}, false, "", {"x", "-b"}},
      {"double dash dropped", {"-b", "--", "-s", "x"}, true, "", {"-s", "x"}},
      {"only the first double dash dropped", {"--", "--"}, false, "", {"--"}},
      {"empty argument is positional", {"", "-b"}, false, "", {"", "-b"}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.err) << c.name << ": " << p.err.message();
    EXPECT_EQ(p.b, c.b) << c.name;
    EXPECT_EQ(p.s, c.s) << c.name;
    EXPECT_EQ(p.args, c.positional) << c.name;
  }
}

TEST(FlagSetTest, BooleanValues) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    const Parsed p = parse({std::string("-b=") + t});
    EXPECT_FALSE(p.err) << t;
    EXPECT_TRUE(p.b) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    const Parsed p = parse({"-b", std::string("--b=") + f});
    EXPECT_FALSE(p.err) << f;
    EXPECT_FALSE(p.b) << f;
  }
}

TEST(FlagSetTest, RepeatedValuesCollectInOrder) {
  const Parsed p = parse({"-A", "h1=u:p", "--A=h2=v:q", "-A", "h1=w:r"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.picky, (Args{"h1=u:p", "h2=v:q", "h1=w:r"}));
}

TEST(FlagSetTest, Failures) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-B"}, "flag provided but not defined: -B"},  // names are case-sensitive
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-V=\x01"}, "invalid boolean value \"\\x01\" for -V: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--s"}, "flag needs an argument: -s"},
      {{"-A", "nohost"}, "invalid value \"nohost\" for flag -A: no equals sign"},
      // A refused value is shown with everything after ':' hidden.
      {{"-A", "user:secret"}, "invalid value \"user:***\" for flag -A: no equals sign"},
      {{"--A=a\tb:s"}, "invalid value \"a\\tb:***\" for flag -A: no equals sign"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.err.message(), c.want) << c.args[0];
  }
}

TEST(FlagSetTest, HelpUnlessDeclared) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=1", "-help=no"}) {
    EXPECT_EQ(parse({h}).err, ErrHelp) << h;
  }
  // A failure before the help request wins; parsing stops at the first.
  EXPECT_EQ(parse({"-x", "-h"}).err.message(), "flag provided but not defined: -x");
  EXPECT_FALSE(parse({"pos", "-h"}).err);

  FlagSet fs("prog");
  bool* h = fs.Bool("h", "declared");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, UsageListing) {
  FlagSet fs("prog");
  fs.String("long-name", "a text option");
  fs.Bool("b", "short boolean");
  fs.Bool("long", "long boolean");
  fs.String("s", "short text");
  fs.Var(std::make_unique<pickyValue>(), "A", "key=value");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -A value\n    \tkey=value\n"
            "  -b\tshort boolean\n"
            "  -long\n    \tlong boolean\n"
            "  -long-name string\n    \ta text option\n"
            "  -s string\n    \tshort text\n");
  FlagSet unnamed("");
  unnamed.Bool("q", "quiet");
  EXPECT_EQ(unnamed.Usage(), "Usage:\n  -q\tquiet\n");
}

}  // namespace
}  // namespace deltamend::zsync
