/*
 * Parses command-line flags. Each flag is registered once under a name with a FlagValue that owns
 * its storage. parseOne consumes one flag and its value at a time, and Parse keeps whatever
 * follows the last flag as the remaining arguments. Bool and String hand back a pointer into the
 * owned value, which parsing later writes through Set.
 */
#include "cmd/zsync/flags.h"

#include "internal/base/quote.h"

namespace deltamend::zsync {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

class boolValue : public FlagValue {
 public:
  // Twelve spellings are accepted, six for each value. Anything else, such as "yes", returns the
  // shared parse error and leaves the value unchanged.
  Error Set(const std::string& text) override {
    static const Error kParseError = Error::New("parse error");
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
        text == "True") {
      v_ = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
               text == "False") {
      v_ = false;
    } else {
      return kParseError;
    }
    return Error();
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  // Returning true makes parseOne take no following argument for this flag, so a false value must
  // be written as -name=false.
  bool IsBoolFlag() const override { return true; }
  std::string KindName() const override { return ""; }
  bool* ptr() { return &v_; }

 private:
  bool v_ = false;
};

class stringValue : public FlagValue {
 public:
  Error Set(const std::string& text) override {
    v_ = text;
    return Error();
  }
  std::string String() const override { return v_; }
  std::string KindName() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

}  // namespace

bool* FlagSet::Bool(const std::string& name, const std::string& usage) {
  auto v = std::make_unique<boolValue>();
  // The pointer goes into the heap object that formal_ then owns. Moving the unique_ptr does not
  // move that object, so the pointer stays valid while the FlagSet holds the flag.
  bool* p = v->ptr();
  Var(std::move(v), name, usage);
  return p;
}

std::string* FlagSet::String(const std::string& name, const std::string& usage) {
  auto v = std::make_unique<stringValue>();
  std::string* p = v->ptr();
  Var(std::move(v), name, usage);
  return p;
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name,
                  const std::string& usage) {
  if (formal_.count(name)) Panic("flag redefined: " + name);
  formal_[name] = Flag{usage, std::move(value)};
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  // A bare "-" or any word not starting with a dash ends the options and is left among the
  // arguments.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      i++;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  // Rejects "---x" and "-=x". Since the name cannot start with '=', the search below may begin at
  // index 1.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::Format("bad flag syntax: %s", show(s).c_str());
  }
  i++;
  bool hasValue = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "h" || name == "help") return ErrHelp;
    return Error::Format("flag provided but not defined: %s", show("-" + name).c_str());
  }
  FlagValue& fv = *it->second.value;
  if (fv.IsBoolFlag()) {
    if (!hasValue) value = "true";
    if (Error err = fv.Set(value)) {
      return Error::Format("invalid boolean value %s for -%s: %s", Quote(show(value)).c_str(),
                           name.c_str(), err.message().c_str());
    }
    return Error();
  }
  // A value flag takes the next argument whatever it looks like: "-k -u" sets k to "-u".
  if (!hasValue && i < args.size()) {
    value = args[i++];
    hasValue = true;
  }
  if (!hasValue) return Error::Format("flag needs an argument: -%s", name.c_str());
  if (Error err = fv.Set(value)) {
    return Error::Format("invalid value %s for flag -%s: %s", Quote(fv.Display(value)).c_str(),
                         name.c_str(), err.message().c_str());
  }
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (Error err = parseOne(args, i, done)) return err;
  }
  // Example: ["-k", "out", "file", "-x"] sets k to "out", stops at "file" and keeps ["file",
  // "-x"]. On an error, args_ is left as it was.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Usage() const {
  // The name is the caller's argv[0], shown on a terminal.
  std::string out = name_.empty() ? "Usage:\n" : SprintfEscaped("Usage of %s:\n", name_.c_str());
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string entry = "  -" + name;
    const std::string kind = flag.value->KindName();
    if (!kind.empty()) entry += " " + kind;
    // A short entry (a one-letter boolean) keeps its text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    out += entry + flag.usage + "\n";
  }
  return out;
}

}  // namespace deltamend::zsync
