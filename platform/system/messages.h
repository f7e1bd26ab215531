// Message texts and message boxes.
//
// Every user-visible text has a number and a built-in text. The optional
// language module "zrwinsvn.nls" (looked for beside the executable, then in
// the current directory) replaces built-in texts; it is a UTF-8 text file of
// lines "NUMBER<TAB>TEXT", where "\n" in TEXT stands for a line break and
// "\\" for a backslash; lines starting with ';' are comments.
//
// A message box on this platform has no desktop to appear on: its caption and
// text go to standard error and to the event log (as an error event, id 0),
// and, once the status page exists, to the page.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/system/sync.h"

namespace platform {

class EventLog;

class LanguageModule {
 public:
  // Loads `path`; false when it is missing or unreadable (texts stay built in).
  bool load(const std::string& path);
  bool loaded() const { return loaded_; }
  // The module's text for `number`, or nullptr.
  const std::string* find(unsigned number) const;

 private:
  bool loaded_ = false;
  std::map<unsigned, std::string> texts_;
};

// LoadString with fallback: copies the module's text for `number`, else
// `builtin`, into buf (at most size-1 bytes and a zero). Returns the length.
size_t load_message(const LanguageModule* module, unsigned number, const char* builtin, char* buf, size_t size);
// The text shown for message `number`: the module's (when one is loaded)
// or `builtin`. Texts are used as formats, so a translation whose printf
// conversions differ from the built-in text's gives the built-in text.
std::string load_message(const LanguageModule& module, unsigned number, const char* builtin);

// Where message boxes go. Each box is delivered to every sink.
class MessageBoxes {
 public:
  using Sink = std::function<void(const std::string& caption, const std::string& text)>;
  explicit MessageBoxes(EventLog* log) : log_(log) {}
  void add_sink(Sink s);
  // MessageBox with the error icon.
  void show(const std::string& caption, const std::string& text);

 private:
  EventLog* log_;
  Mutex mu_;
  std::vector<Sink> sinks_ GUARDED_BY(mu_);
};

// Finds the language module file: beside the executable, then in the
// current directory. Empty when neither exists.
std::string find_language_module(const std::string& file_name);

}  // namespace platform
