/*
 * Resolves numbered texts and delivers message boxes. A text comes from the loaded module when it
 * has the number, else from the caller's built-in text; the string form of load_message builds on
 * the buffer form and then checks that the result still fits as a printf format. A box is printed,
 * logged and handed to the sinks, in that order.
 */
#include "platform/system/messages.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/system/event_log.h"

namespace platform {

// Fills a local map and replaces texts_ at the end, so a file that cannot be opened leaves the
// earlier texts in place. Malformed lines are skipped, and the last of several lines with one
// number wins.
bool LanguageModule::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::map<unsigned, std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    char* end = nullptr;
    unsigned long n = strtoul(line.c_str(), &end, 10);
    // The digits must run right up to the tab: "12x<TAB>text" is skipped.
    if (end != line.c_str() + tab) continue;
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[++i];
        text.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
      } else {
        text.push_back(line[i]);
      }
    }
    texts[static_cast<unsigned>(n)] = text;
  }
  texts_ = std::move(texts);
  loaded_ = true;
  return true;
}

const std::string* LanguageModule::find(unsigned number) const {
  auto it = texts_.find(number);
  return it == texts_.end() ? nullptr : &it->second;
}

size_t load_message(const LanguageModule* module, unsigned number, const char* builtin, char* buf, size_t size) {
  if (size == 0) return 0;
  const char* src = builtin ? builtin : "";
  size_t len = strlen(src);
  if (module) {
    if (const std::string* t = module->find(number)) {
      src = t->c_str();
      len = t->size();
    }
  }
  // One byte is kept for the zero: with size 8, a 10-byte text is cut to 7 bytes and 7 is
  // returned.
  if (len > size - 1) len = size - 1;
  memcpy(buf, src, len);
  buf[len] = 0;
  return len;
}

void MessageBoxes::add_sink(Sink s) {
  MutexLock g(mu_);
  sinks_.push_back(std::move(s));
}

void MessageBoxes::show(const std::string& caption, const std::string& text) {
  fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (log_) log_->report(EVENTLOG_ERROR_TYPE, 0, caption + ": " + text);
  // The sinks are called from a copy with mu_ released, so a sink may itself call add_sink or show
  // without a deadlock.
  std::vector<Sink> sinks;
  {
    MutexLock g(mu_);
    sinks = sinks_;
  }
  for (auto& s : sinks) s(caption, text);
}

std::string find_language_module(const std::string& file_name) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // readlink adds no terminating zero, hence the byte held back in its size argument.
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string p = dir + file_name;
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  if (access(file_name.c_str(), R_OK) == 0) return file_name;
  return "";
}

namespace {

// The printf conversions of a text, in order ("%s%d"); "%%" is none.
std::string conversions(const char* text) {
  // Flags, widths and precisions are left out, so "%-5d of %s%%" gives "%d%s" and a translation
  // may change the padding.
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0123456789.lhz", *p)) ++p;
    if (!*p) break;
    out.push_back('%');
    out.push_back(*p);
  }
  return out;
}

}  // namespace

std::string load_message(const LanguageModule& module, unsigned number, const char* builtin) {
  char buf[1024];
  load_message(module.loaded() ? &module : nullptr, number, builtin, buf, sizeof buf);
  if (conversions(buf) != conversions(builtin)) return builtin;
  return buf;
}

}  // namespace platform
