// The option parser of the front end.
//
// An option is written with one or two dashes; a value follows as the next
// argument or after "="; a boolean takes no value, or one after "="; parsing
// stops at "--" or at the first argument that is not an option. The names
// "h" and "help", unless declared, ask for the usage listing.
#ifndef DELTAMEND_CMD_ZSYNC_FLAGS_H_
#define DELTAMEND_CMD_ZSYNC_FLAGS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace deltamend::zsync {

// What the parser needs of an option's value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one occurrence's value text.
  virtual Error Set(const std::string& text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // A boolean takes no value of its own.
  virtual bool IsBoolFlag() const { return false; }
  // The kind shown after the name in the usage listing ("" for a boolean).
  virtual std::string KindName() const { return "value"; }
  // How a refused value is shown in the parser's message; a value type that
  // holds secrets hides them here.
  virtual std::string Display(const std::string& text) const { return text; }
};

// Parse's answer to "h" or "help".
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers an option; the returned pointers stay valid as long as the set.
  bool* Bool(const std::string& name, const std::string& usage);
  std::string* String(const std::string& name, const std::string& usage);
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses args (without the program name). Returns ErrHelp for "h"/"help",
  // the parser's message as an error on a failure, and writes nothing.
  Error Parse(const std::vector<std::string>& args);

  // The positional arguments after parsing.
  const std::vector<std::string>& args() const { return args_; }

  // "Usage of <name>:\n" (or "Usage:\n") and the entries, with the
  // control characters of the name escaped.
  std::string Usage() const;
  // One entry per option, in byte order of the names.
  std::string Defaults() const;

  // How the parser's messages show an argument it cannot read (or the name
  // or boolean value taken from one); the front end hides passwords here.
  // Unset, arguments are shown as written.
  void SetShowArgument(std::function<std::string(const std::string&)> show) {
    showArgument_ = std::move(show);
  }

 private:
  struct Flag {
    std::string usage;
    std::unique_ptr<FlagValue> value;
  };
  Error parseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  std::string show(const std::string& text) const {
    return showArgument_ ? showArgument_(text) : text;
  }

  std::string name_;
  std::map<std::string, Flag> formal_;  // byte order of names
  std::vector<std::string> args_;
  std::function<std::string(const std::string&)> showArgument_;
};

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_FLAGS_H_
